// The bridge script (the shell's app::BRIDGE_SCRIPT, whose one source the shell embeds), run in a
// bare global with a fake shell page API.
import { readFileSync } from "node:fs";
import path from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, test } from "vitest";

const source = readFileSync(path.resolve(__dirname, "../../../../src/app/bridge/bridge.js"), "utf8");

function install(withShell = true) {
  const listeners = new Map<string, Set<(e: unknown) => void>>();
  const invoked: { command: string; args: unknown }[] = [];
  let resolveListen: (() => void) | null = null;
  const shell = {
    invoke: (command: string, args: unknown) => {
      invoked.push({ command, args });
      return Promise.resolve(null);
    },
    listen: (name: string, handler: (e: unknown) => void) => {
      const set = listeners.get(name) ?? new Set();
      listeners.set(name, set);
      set.add(handler);
      return new Promise<() => void>((resolve) => {
        resolveListen = () => resolve(() => set.delete(handler));
      });
    },
  };
  const events = new Map<string, (e: unknown) => void>();
  const win: Record<string, unknown> = { addEventListener: (name: string, fn: (e: unknown) => void) => events.set(name, fn) };
  win.window = win;
  runInNewContext(source, { window: win, Element: FakeElement, Promise });
  // Injected after the bridge: looked up only at call time. A foreign document has none.
  if (withShell) win.__velmorShell = shell;
  const api = win.quintavel as Record<string, (...a: unknown[]) => unknown>;
  const count = () => listeners.get("state")?.size ?? 0;
  const emit = (payload: unknown) => listeners.get("state")?.forEach((h) => h(payload));
  return { api, invoked, count, emit, events, resolveListen: () => resolveListen!() };
}

/** An element inside the window's drag strip and outside every control. */
class FakeElement {
  closest(selector: string) {
    return selector === ".drag" ? this : null;
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("onState", () => {
  test("unsubscribing before the listen resolves leaves no listener behind", async () => {
    const b = install();
    const seen: unknown[] = [];
    const unsubscribe = b.api.onState((s: unknown) => seen.push(s)) as () => void;
    expect(b.count()).toBe(1);
    unsubscribe();
    b.resolveListen();
    await flush();
    expect(b.count()).toBe(0);
  });

  test("delivers payloads until unsubscribed", async () => {
    const b = install();
    const seen: unknown[] = [];
    const unsubscribe = b.api.onState((s: unknown) => seen.push(s)) as () => void;
    b.resolveListen();
    await flush();
    b.emit({ version: "1" });
    unsubscribe();
    b.emit({ version: "2" });
    expect(seen).toEqual([{ version: "1" }]);
    expect(b.count()).toBe(0);
  });
});

test("commands and actions reach the shell with the values as passed", () => {
  const b = install();
  b.api.getState();
  b.api.installUpdate();
  b.api.discover();
  b.api.discover("extra", 2);
  b.api.connectDesk("  10.0.0.9 ");
  b.api.setConfig({ buses: [3, 4], strips: [] });
  b.api.setPassword(null);
  b.api.setOpenAtLogin(true);
  expect(JSON.parse(JSON.stringify(b.invoked))).toEqual([
    { command: "get_state" },
    { command: "install_update" },
    { command: "action", args: { action: "discover", args: [] } },
    { command: "action", args: { action: "discover", args: ["extra", 2] } },
    { command: "action", args: { action: "connectDesk", args: ["  10.0.0.9 "] } },
    { command: "action", args: { action: "setConfig", args: [{ buses: [3, 4], strips: [] }] } },
    { command: "action", args: { action: "setPassword", args: [null] } },
    { command: "action", args: { action: "setOpenAtLogin", args: [true] } },
  ]);
  expect(Object.keys(b.api)).toEqual([
    "getState", "installUpdate", "onState", "discover", "connectDesk", "connectTestDesk", "disconnectDesk",
    "setConfig", "setPassword", "setRoomName", "newRoom", "copyLink", "setOpenAtLogin",
  ]);
});

test("in a document without the shell's page API, commands and actions reject instead of throwing", async () => {
  const b = install(false);
  for (const call of [() => b.api.getState(), () => b.api.installUpdate(), () => b.api.setOpenAtLogin(true)]) {
    let result: unknown;
    expect(() => (result = call())).not.toThrow();
    await expect(result).rejects.toBe("the host app cannot be reached from this page");
  }
});

test("in a document without the shell's page API, onState and a press on the drag strip do nothing", () => {
  const b = install(false);
  let unsubscribe: unknown;
  expect(() => (unsubscribe = b.api.onState(() => {}))).not.toThrow();
  expect(() => (unsubscribe as () => void)()).not.toThrow();
  for (const detail of [1, 2]) {
    const press = { button: 0, detail, target: new FakeElement(), preventDefault: () => {} };
    expect(() => b.events.get("mousedown")!(press)).not.toThrow();
  }
});

