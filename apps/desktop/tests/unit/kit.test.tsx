// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { announce } from "../../ra-dad/announce";
import { Button } from "../../ra-dad/button";
import { mergeProps } from "../../ra-dad/props";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("announce", () => {
  test("one region per priority; of two announcements within 100 ms only the second shows", () => {
    vi.useFakeTimers();
    announce("first");
    vi.advanceTimersByTime(50);
    announce("second");
    const region = document.querySelector('[data-ra-dad-announcer=""]')!;
    expect(region.textContent).toBe("");
    vi.advanceTimersByTime(100);
    expect(region.textContent).toBe("second");
    expect([region.getAttribute("role"), region.getAttribute("aria-live"), region.getAttribute("aria-atomic")]).toEqual([
      "status", "polite", "true",
    ]);
    announce("now", { priority: "assertive" });
    vi.advanceTimersByTime(100);
    const alert = document.querySelector('[data-ra-dad-announcer="assertive"]')!;
    expect([alert.getAttribute("role"), alert.textContent]).toEqual(["alert", "now"]);
    expect(region.textContent).toBe("second");
  });

  test("an empty message does nothing; a removed region is made again", () => {
    vi.useFakeTimers();
    announce("");
    expect(document.querySelectorAll("[data-ra-dad-announcer]")).toHaveLength(0);
    announce("a");
    vi.advanceTimersByTime(100);
    document.querySelector("[data-ra-dad-announcer]")!.remove();
    announce("b");
    vi.advanceTimersByTime(100);
    expect([...document.querySelectorAll("[data-ra-dad-announcer]")].map((r) => r.textContent)).toEqual(["b"]);
  });
});

describe("button", () => {
  test("a returned promise keeps it pending: presses ignored, Loading announced after 1 s", async () => {
    vi.useFakeTimers();
    let settle!: () => void;
    const press = vi.fn(() => new Promise<void>((r) => (settle = r)));
    act(() => root.render(<Button onClick={press}>Go</Button>));
    const button = host.querySelector("button")!;
    expect(button.getAttribute("type")).toBe("button");
    act(() => button.click());
    expect(button.getAttribute("aria-disabled")).toBe("true");
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.hasAttribute("data-pending")).toBe(true);
    act(() => button.click());
    expect(press).toHaveBeenCalledTimes(1);
    await act(async () => {
      vi.advanceTimersByTime(1000);
      await vi.dynamicImportSettled();
    });
    await act(async () => {
      vi.advanceTimersByTime(100);
    });
    expect(document.querySelector('[data-ra-dad-announcer=""]')?.textContent).toBe("Loading");
    await act(async () => settle());
    expect(button.hasAttribute("data-pending")).toBe(false);
    expect(button.hasAttribute("aria-disabled")).toBe(false);
  });

  test("disabled, or inside a disabled field set: native disabled and data-disabled", () => {
    act(() =>
      root.render(
        <>
          <Button disabled>A</Button>
          <fieldset disabled>
            <Button>B</Button>
          </fieldset>
        </>,
      ),
    );
    const [a, b] = [...host.querySelectorAll("button")];
    expect([a.disabled, a.hasAttribute("data-disabled")]).toEqual([true, true]);
    expect([b.disabled, b.hasAttribute("data-disabled")]).toEqual([true, true]);
  });
});

test("props: the page names and hints win, the kit's other attributes win, handlers chain", () => {
  const calls: string[] = [];
  const merged = mergeProps<Record<string, unknown>>(
    { "aria-label": "page", type: "submit", spellCheck: false, className: "p", onClick: (e: Event) => (calls.push("page"), e.preventDefault()) },
    { "aria-label": "kit", type: "button", spellCheck: true, className: "k", onClick: () => calls.push("kit") },
  );
  expect([merged["aria-label"], merged.type, merged.spellCheck, merged.className]).toEqual(["page", "button", false, "k p"]);
  const e = { defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
  (merged.onClick as (e: unknown) => void)(e);
  expect(calls).toEqual(["page"]);
  const chained = mergeProps<Record<string, unknown>>({ onClick: () => calls.push("page2") }, { onClick: () => calls.push("kit2") });
  (chained.onClick as (e: unknown) => void)({ defaultPrevented: false });
  expect(calls).toEqual(["page", "page2", "kit2"]);
});
