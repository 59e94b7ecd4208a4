// The window at its smallest, its default and a large size, with an error line showing: every
// control can be reached (its column fits, or scrolls with a scroll bar that is drawn), and no
// text in the room panel is cut. Screenshots of each go to the shots folder for a look by eye.
import { mkdirSync } from "node:fs";
import path from "node:path";
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, test } from "vitest";
import type { HostState } from "../../core/api/types";
import { inventory, room, state } from "../fixtures";
import { emit, shotsDir, useHarness } from "./harness";

beforeAll(() => {
  mkdirSync(shotsDir, { recursive: true });
});
const h = useHarness();

const SIZES = [
  [980, 660],
  [1180, 780],
  [1920, 1080],
] as const;

const refusedAfter = (n: number) =>
  `The relay at https://relay.velmor.invalid refuses this room's connection (4003). A new link in ${n} s.`;

// The tallest left columns: the desk form with two found desks and no room; a lost desk with a
// room taken over elsewhere, a lasting notice and an update banner above the error line.
const STATES: Record<string, HostState> = {
  "refusing-relay": state((s) => {
    s.desks = [
      { ip: "192.168.1.31", name: "FOH", model: "X32", version: "4.06" },
      { ip: "192.168.1.32", name: "Monitors", model: "X32 Rack", version: "4.06" },
    ];
    s.host.relay.status = "rejected";
    s.pendingRoom = { name: room.name, password: "sunday", passwordUnreadable: false };
    s.error = refusedAfter(160);
  }),
  "lost-desk-taken-over": state((s) => {
    s.deskHost = "192.168.1.31";
    s.host.desk = { status: "offline", host: "192.168.1.31", info: { ip: "192.168.1.31", name: "FOH", model: "X32", version: "4.06" } };
    s.host.relay = { status: "replaced", clients: 0, watching: [1, 5], meters: false };
    s.host.inventory = inventory();
    s.host.config = { buses: [1, 2, 3, 4, 5], strips: [0, 1, 2, 3, 40, 47] };
    s.room = { ...room, password: null, passwordUnreadable: true };
    s.error = "Could not open a connection to 192.168.1.31: Network is unreachable";
    s.notices = ["The password set earlier could not be read. Set the password again."];
    s.update = { status: "ready", version: "0.2.0" };
  }),
};

/**
 * Whether `target` can be reached: the nearest scrolling box around it ends within the window and,
 * when its content is taller, draws a scroll bar (its width is taken from the box); scrolled to,
 * the target lies within that box and the window and is what a pointer at its centre meets.
 */
async function reach(name: string, target: Locator): Promise<string | null> {
  return target.evaluate((el, name) => {
    let box: HTMLElement | null = el.parentElement;
    while (box && !["auto", "scroll"].includes(getComputedStyle(box).overflowY)) box = box.parentElement;
    const within = (r: DOMRect, o: { top: number; bottom: number; left: number; right: number }) =>
      r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5 && r.left >= o.left - 0.5 && r.right <= o.right + 0.5;
    const screen = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    if (box) {
      if (!within(box.getBoundingClientRect(), screen)) return `${name}: its scrolling box reaches past the window`;
      const style = getComputedStyle(box);
      const bar = box.offsetWidth - box.clientWidth - parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth);
      if (box.scrollHeight > box.clientHeight && bar < 6) return `${name}: below the fold, in a box with no scroll bar (${bar} px)`;
      el.scrollIntoView({ block: "nearest" });
    }
    const r = el.getBoundingClientRect();
    const seen = box ? box.getBoundingClientRect() : screen;
    if (!within(r, screen) || !within(r, seen)) return `${name}: outside the window (${Math.round(r.top)}..${Math.round(r.bottom)})`;
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (!hit || !(el === hit || el.contains(hit))) return `${name}: covered`;
    return null;
  }, name);
}

/** The texts of the room panel that do not fit their box, and placeholders wider than their input. */
async function cutTexts(page: Page): Promise<string[]> {
  await page.evaluate(() => document.fonts.ready);
  return page.getByRole("region", { name: "Room" }).evaluate((section) => {
    const cut: string[] = [];
    for (const el of section.querySelectorAll<HTMLElement>("*")) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== "");
      if (own && el.scrollWidth > el.clientWidth) cut.push(`${el.textContent} (${el.scrollWidth} > ${el.clientWidth})`);
    }
    const ruler = document.createElement("canvas").getContext("2d")!;
    for (const input of section.querySelectorAll("input")) {
      const style = getComputedStyle(input, "::placeholder");
      ruler.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const inside = getComputedStyle(input);
      const room = input.clientWidth - parseFloat(inside.paddingLeft) - parseFloat(inside.paddingRight);
      const wide = ruler.measureText(input.placeholder).width;
      if (wide > room) cut.push(`placeholder ${input.placeholder} (${Math.ceil(wide)} > ${room})`);
    }
    return cut;
  });
}

describe.each(SIZES)("at %i×%i with an error line", (width, height) => {
  test.each(Object.keys(STATES))("%s: every control can be reached and no room text is cut", async (name) => {
    const page = await h.open(STATES[name]);
    await page.setViewportSize({ width, height });
    await page.evaluate(() => document.fonts.ready);
    expect(await page.getByRole("alert").first().isVisible()).toBe(true);
    await page.screenshot({ path: path.join(shotsDir, `layout-${name}-${width}x${height}.png`) });

    const roomPanel = page.getByRole("region", { name: "Room" });
    const thisMac = page.getByRole("region", { name: "This Mac" });
    const targets: [string, Locator][] = [
      ["Password", roomPanel.getByRole("textbox", { name: "Password" })],
      ["Name", roomPanel.getByRole("textbox", { name: "Name" })],
      ["New link", roomPanel.getByRole("button", { name: "New link" })],
      ["This Mac", thisMac],
      ["Open at login", thisMac.getByRole("switch")],
    ];
    if (STATES[name].host.inventory) {
      const channels = page.getByRole("region", { name: "Channels musicians see" });
      targets.push(["None", channels.getByRole("button", { name: "None" })], ["FX 8", channels.getByRole("button", { name: "FX 8 (08)" })]);
    }
    const unreachable = [];
    for (const [what, t] of targets) unreachable.push(await reach(what, t));
    expect(unreachable.filter((u) => u !== null)).toEqual([]);
    expect(await cutTexts(page)).toEqual([]);
    // The page itself stays the window's size: only the columns scroll.
    expect(await page.evaluate(() => [document.documentElement.scrollHeight, document.documentElement.scrollWidth])).toEqual([
      height,
      width,
    ]);
    await page.context().close();
  });

  test("the room's status is whole for every wait, a refusal making a new link and a room taken over", async () => {
    const page = await h.open(STATES["refusing-relay"]);
    await page.setViewportSize({ width, height });
    const status = page.getByRole("region", { name: "Room" }).locator("[data-part=status]");
    const shown: { text: string; cut: string[] }[] = [];
    const look = async (s: HostState, text: string) => {
      await emit(page, s);
      await expect.poll(() => status.innerText()).toBe(text);
      shown.push({ text, cut: await cutTexts(page) });
    };
    for (let n = 10; n <= 160; n++) {
      await look(
        state((s) => Object.assign(s, STATES["refusing-relay"], { error: refusedAfter(n) })),
        `Refused. A new link in ${n}\u00a0s`,
      );
    }
    await look(state((s) => Object.assign(s, STATES["refusing-relay"], { error: null })), "Refused. Making a new link");
    await look(STATES["lost-desk-taken-over"], "Taken over by another copy");
    expect(shown.filter((s) => s.cut.length > 0)).toEqual([]);
    await page.context().close();
  });
});
