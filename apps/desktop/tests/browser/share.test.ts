import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { baseState, state, testDeskOnline } from "../fixtures";
import { actions, useHarness } from "./harness";

const h = useHarness();

const mixes = (page: Page) => page.getByRole("region", { name: "Mixes musicians can pick" });
const channels = (page: Page) => page.getByRole("region", { name: "Channels musicians see" });
const configured = (buses: number[], strips: number[] = []) =>
  state((s) => {
    const full = testDeskOnline();
    s.host = full.host;
    s.host.config = { buses, strips };
    s.host.relay.watching = [4, 2];
  });

test("without an inventory: one panel with the hint", async () => {
  const page = await h.open(baseState());
  const share = page.getByRole("region", { name: "Share" });
  expect(await share.innerText()).toBe("Share\nConnect a desk to choose which mixes and channels musicians can see.");
  expect(await share.locator("div.h-40").evaluate((el) => el.getBoundingClientRect().height)).toBe(160);
  await page.context().close();
});

describe("mixes", () => {
  test("tiles: pairs on wide Stereo tiles, pressed from any id, in use by the bus's own id only", async () => {
    const page = await h.open(configured([3, 40]));
    const m = mixes(page);
    expect(await m.locator("h2 + span").innerText()).toBe("2 of 16 buses");
    const tiles = m.locator("[data-slot=toggle]");
    expect(await tiles.count()).toBe(15);
    const pair = m.getByRole("button", { name: "Keys (03+04)" });
    expect(await pair.getAttribute("aria-pressed")).toBe("true");
    expect(await pair.innerText()).toBe("03+04\nStereo\nKeys");
    expect(await pair.evaluate((el) => getComputedStyle(el).gridColumnEnd)).toBe("span 2");
    expect(await m.getByRole("button", { name: "Bass (02), in use" }).getAttribute("aria-pressed")).toBe("false");
    expect(await m.getByRole("button", { name: "Drums (01)" }).getAttribute("aria-pressed")).toBe("false");
    expect(await pair.evaluate((el) => (el as HTMLElement).offsetHeight)).toBe(52);
    await page.context().close();
  });

  test("pressing sends the whole configuration: the pair removed together, appended in order, unknown ids kept", async () => {
    const page = await h.open(configured([3, 40], [1, 2]));
    const m = mixes(page);
    await m.getByRole("button", { name: "Keys (03+04)" }).click();
    await m.getByRole("button", { name: "Vocals (05)" }).click();
    expect(await actions(page)).toEqual([
      { action: "setConfig", args: [{ buses: [40], strips: [1, 2] }] },
      { action: "setConfig", args: [{ buses: [3, 40, 5], strips: [1, 2] }] },
    ]);
    // The tile follows the state only: still pressed until the host answers.
    expect(await m.getByRole("button", { name: "Keys (03+04)" }).getAttribute("aria-pressed")).toBe("true");
    await page.context().close();
  });

  test("no bus shared reads None yet; pressing the pair appends 3 then 4", async () => {
    const page = await h.open(configured([]));
    expect(await mixes(page).locator("h2 + span").innerText()).toBe("None yet");
    await mixes(page).getByRole("button", { name: "Keys (03+04)" }).click();
    expect(await actions(page)).toEqual([{ action: "setConfig", args: [{ buses: [3, 4], strips: [] }] }]);
    await page.context().close();
  });
});

test("at the smallest window a long name is cut with an ellipsis and the tile keeps to its column", async () => {
  const s = configured([]);
  s.host.inventory!.buses[0].name = "Monitor Wedg";
  s.host.inventory!.strips[0].name = "Kick Drum In";
  s.host.inventory!.strips[4].name = "Keyboard L 1";
  s.host.inventory!.strips[5].name = "Keyboard R 1";
  const page = await h.open(s);
  await page.setViewportSize({ width: 980, height: 660 });
  const layout = async (tile: ReturnType<Page["getByRole"]>, next: ReturnType<Page["getByRole"]>) =>
    tile.evaluate((el, nextEl) => {
      const name = el.lastElementChild as HTMLElement;
      return {
        clear: el.getBoundingClientRect().right <= nextEl!.getBoundingClientRect().left,
        cut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === "ellipsis",
      };
    }, await next.elementHandle());
  const m = mixes(page);
  const c = channels(page);
  expect(await layout(m.getByRole("button", { name: "Monitor Wedg (01)" }), m.getByRole("button", { name: "Bass (02)" })))
    .toEqual({ clear: true, cut: true });
  expect(await layout(c.getByRole("button", { name: "Kick Drum In (01)" }), c.getByRole("button", { name: "Snare (02)" })))
    .toEqual({ clear: true, cut: true });
  const pair = c.getByRole("button", { name: "Keyboard L 1 / Keyboard R 1 (05+06)" });
  expect(await layout(pair, c.getByRole("button", { name: "Vox 1 (07)" }))).toEqual({ clear: true, cut: true });
  // The top row is never cut: the tile is at least as wide as its number, badge and dot.
  const row = await pair.evaluate((el) => {
    const top = el.firstElementChild as HTMLElement;
    return top.scrollWidth <= top.clientWidth;
  });
  expect(row).toBe(true);
  await page.context().close();
});

describe("channels", () => {
  test("groups numbered from 01, linked strips on one tile, colour 9 shows grey", async () => {
    const page = await h.open(configured([], [5]));
    const c = channels(page);
    expect(await c.locator("h3").allInnerTexts()).toEqual(["Inputs", "Aux in", "FX returns"]);
    const piano = c.getByRole("button", { name: "Piano L / Piano R (05+06)" });
    expect(await piano.getAttribute("aria-pressed")).toBe("true");
    expect(await piano.innerText()).toBe("05+06\nLinked\nPiano L / Piano R");
    expect(await c.getByRole("button", { name: "Aux 1 / Aux 2 (01+02)" }).count()).toBe(1);
    expect(await c.getByRole("button", { name: "FX 1 (01)" }).count()).toBe(1);
    const swatch = c.getByRole("button", { name: "Vox 2 (08)" }).locator("[data-color]");
    expect(await swatch.getAttribute("class")).toContain("bg-neutral-600");
    expect(await swatch.evaluate((el) => [(el as HTMLElement).offsetWidth, (el as HTMLElement).offsetHeight])).toEqual([4, 12]);
    await page.context().close();
  });

  test("strip changes are sent sorted; Named, All and None", async () => {
    const page = await h.open(configured([7, 2], [9, 1]));
    const c = channels(page);
    await c.getByRole("button", { name: "Piano L / Piano R (05+06)" }).click();
    await c.getByRole("button", { name: "Ch 10 (10)" }).click();
    await c.getByRole("button", { name: "Named", exact: true }).click();
    await c.getByRole("button", { name: "All", exact: true }).click();
    await c.getByRole("button", { name: "None", exact: true }).click();
    const all = Array.from({ length: 48 }, (_, i) => i);
    expect(await actions(page)).toEqual([
      { action: "setConfig", args: [{ buses: [7, 2], strips: [1, 4, 5, 9] }] },
      { action: "setConfig", args: [{ buses: [7, 2], strips: [1] }] },
      { action: "setConfig", args: [{ buses: [7, 2], strips: [0, 1, 2, 3, 4, 5, 6, 7] }] },
      { action: "setConfig", args: [{ buses: [7, 2], strips: all }] },
      { action: "setConfig", args: [{ buses: [7, 2], strips: [] }] },
    ]);
    await page.context().close();
  });

  test("Named is disabled when no strip is named", async () => {
    const s = configured([]);
    s.host.inventory!.strips.forEach((x) => (x.named = false));
    const page = await h.open(s);
    const named = channels(page).getByRole("button", { name: "Named", exact: true });
    expect(await named.isDisabled()).toBe(true);
    expect(await named.getAttribute("data-disabled")).toBe("");
    expect(await named.evaluate((el) => getComputedStyle(el).opacity)).toBe("0.4");
    await page.context().close();
  });
});
