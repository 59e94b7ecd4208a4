// The live-region announcer: one visually hidden region per document and priority.
export type Priority = "polite" | "assertive";

export interface AnnounceOptions {
  priority?: Priority;
  document?: Document;
}

const regions = new WeakMap<Document, Partial<Record<Priority, HTMLElement>>>();
const timers = new WeakMap<Document, Partial<Record<Priority, ReturnType<typeof setTimeout>>>>();

const HIDDEN =
  "position:fixed;width:1px;height:1px;margin:-1px;padding:0;border:0;overflow:hidden;" +
  "clip:rect(0 0 0 0);clip-path:inset(50%);white-space:nowrap;";

function region(doc: Document, priority: Priority): HTMLElement {
  const known = regions.get(doc) ?? {};
  regions.set(doc, known);
  const existing = known[priority];
  if (existing && existing.isConnected) return existing;
  const el = doc.createElement("div");
  el.setAttribute("role", priority === "assertive" ? "alert" : "status");
  el.setAttribute("aria-live", priority);
  el.setAttribute("aria-atomic", "true");
  el.setAttribute("data-ra-dad-announcer", priority === "assertive" ? "assertive" : "");
  el.setAttribute("style", HIDDEN);
  doc.body.appendChild(el);
  known[priority] = el;
  return el;
}

export function announce(message: string, options: AnnounceOptions = {}): void {
  const doc = options.document ?? (typeof document === "undefined" ? undefined : document);
  const priority = options.priority ?? "polite";
  if (!message || !doc || !doc.body) return;
  const el = region(doc, priority);
  el.textContent = "";
  const waiting = timers.get(doc) ?? {};
  timers.set(doc, waiting);
  if (waiting[priority] !== undefined) clearTimeout(waiting[priority]);
  waiting[priority] = setTimeout(() => {
    waiting[priority] = undefined;
    el.textContent = message;
  }, 100);
}
