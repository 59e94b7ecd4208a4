// Every control is reachable by Tab alone, and each shows a visible focus indicator.
import type { Page } from "playwright-core";
import { expect, test } from "vitest";
import { baseState, state, testDeskOnline } from "../fixtures";
import { useHarness } from "./harness";

const h = useHarness();

interface Stop {
  key: string;
  visible: boolean;
}

/** Tabs through the page until focus comes back round, noting each stop and whether it shows focus. */
async function tabAround(page: Page): Promise<{ stops: Stop[]; controls: string[] }> {
  const controls = await page.evaluate(() => {
    const w = window as unknown as { __key: (el: Element) => string };
    w.__key = (el: Element) =>
      `${el.tagName.toLowerCase()}:${el.getAttribute("aria-label") ?? el.getAttribute("role") ?? ""}:${(el.textContent ?? "").trim().slice(0, 40)}`;
    return [...document.querySelectorAll("button:not([disabled]), input:not([tabindex='-1']), a[href]")].map(w.__key);
  });
  const stops: Stop[] = [];
  for (let i = 0; i < controls.length + 5; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const s = getComputedStyle(el);
      const outline = s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2;
      const ring = s.boxShadow !== "none";
      const input = el.tagName === "INPUT" && s.borderTopColor !== "oklch(0.269 0 0)" && s.borderTopColor !== "oklch(0.269 0 none)";
      return { key: (window as unknown as { __key: (el: Element) => string }).__key(el), visible: el.matches(":focus-visible") && (outline || ring || input) };
    });
    if (!stop) continue;
    if (stops.length > 0 && stop.key === stops[0].key) break;
    stops.push(stop);
  }
  return { stops, controls };
}

test.each([
  ["no desk", baseState()],
  ["test desk online with a room", testDeskOnline()],
  ["an update ready", state((s) => (s.update = { status: "ready", version: "0.2.0" }))],
])("%s: every enabled control is a Tab stop with a visible focus ring", async (_, fixture) => {
  const page = await h.open(fixture);
  const { stops, controls } = await tabAround(page);
  expect(stops.map((s) => s.key).sort()).toEqual([...controls].sort());
  expect(stops.filter((s) => !s.visible)).toEqual([]);
  await page.context().close();
});
