import { useId, useLayoutEffect, useState, type RefObject } from "react";

/** A unique id per part instance: "ra-dad-" and a suffix safe in selectors. */
export function useKitId(): string {
  return "ra-dad-" + useId().replace(/[^A-Za-z0-9_-]/g, "");
}

/** Attributes where the page's value wins over the kit's. */
const PAGE_WINS = new Set([
  "aria-label", "aria-labelledby", "aria-description", "title",
  "autoComplete", "autoCapitalize", "autoCorrect", "spellCheck", "inputMode", "enterKeyHint",
]);

type AnyProps = Record<string, unknown>;

/**
 * Merges the page's props with the kit's: class lists are joined, event handlers chained (the
 * page's first, the kit's only when the page's did not cancel the event), the page's naming and
 * text-entry hints win, and for every other attribute the kit's own value wins.
 */
export function mergeProps<T extends object>(page: object, kit: AnyProps): T {
  const out: AnyProps = { ...(page as AnyProps) };
  for (const [key, kitValue] of Object.entries(kit)) {
    const pageValue = (page as AnyProps)[key];
    if (key === "className") {
      out.className = [kitValue, pageValue].filter(Boolean).join(" ") || undefined;
    } else if (/^on[A-Z]/.test(key) && typeof kitValue === "function") {
      if (typeof pageValue === "function") {
        out[key] = (event: { defaultPrevented?: boolean }, ...rest: unknown[]) => {
          (pageValue as (...a: unknown[]) => void)(event, ...rest);
          if (!event?.defaultPrevented) (kitValue as (...a: unknown[]) => void)(event, ...rest);
        };
      } else {
        out[key] = kitValue;
      }
    } else if (PAGE_WINS.has(key) && pageValue !== undefined) {
      // the page's value stays
    } else if (kitValue !== undefined) {
      out[key] = kitValue;
    }
  }
  return out as T;
}

export const flag = (on: boolean | undefined): "" | undefined => (on ? "" : undefined);

/** True while the element stands inside a disabled field set. */
export function useFieldsetDisabled(ref: RefObject<Element | null>): boolean {
  const [inside, setInside] = useState(false);
  useLayoutEffect(() => {
    const now = !!ref.current?.closest("fieldset:disabled");
    if (now !== inside) setInside(now);
  });
  return inside;
}
