import type { Page } from "playwright-core";
import { expect, test } from "vitest";
import { baseState, testDeskOnline } from "../fixtures";
import { useHarness } from "./harness";

const h = useHarness();

const windowCalls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __fake: { windowCalls: string[] } }).__fake.windowCalls.splice(0));

test("the header strip drags the window; a double click toggles maximize once", async () => {
  const page = await h.open(testDeskOnline());
  const header = page.locator("header");
  await header.click({ position: { x: 600, y: 24 } });
  expect(await windowCalls(page)).toEqual(["startDragging"]);
  await header.dblclick({ position: { x: 600, y: 24 } });
  expect(await windowCalls(page)).toEqual(["startDragging", "toggleMaximize"]);
  // Over the texts of the strip too.
  await page.getByText("velmor", { exact: true }).click();
  expect(await windowCalls(page)).toEqual(["startDragging"]);
  await page.context().close();
});

test("secondary button, controls in the strip and anything outside it neither drag nor maximize", async () => {
  const page = await h.open(baseState());
  const header = page.locator("header");
  await header.click({ position: { x: 600, y: 24 }, button: "right" });
  await header.click({ position: { x: 600, y: 24 }, button: "middle" });
  await header.evaluate((el) => {
    const add = (html: string) => el.insertAdjacentHTML("beforeend", html);
    add('<button id="t-button">b</button>');
    add('<a id="t-link" href="#x">a</a>');
    add('<span id="t-role" role="button">r</span>');
    add('<span class="no-drag"><span id="t-nodrag">n</span></span>');
    add('<input id="t-input">');
  });
  for (const id of ["t-button", "t-link", "t-role", "t-nodrag", "t-input"]) {
    await page.locator(`#${id}`).click();
    await page.locator(`#${id}`).dblclick();
  }
  expect(await windowCalls(page)).toEqual([]);
  // Outside the strip the default stays: the input takes the focus.
  const input = page.getByRole("textbox", { name: "Desk address" });
  await input.click();
  expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
  expect(await windowCalls(page)).toEqual([]);
  await page.context().close();
});

test("the page never scrolls as a whole: the document is the window's height at the default and the smallest size", async () => {
  const page = await h.open(testDeskOnline());
  const extent = () =>
    page.evaluate(() => ({
      height: document.documentElement.scrollHeight,
      width: document.documentElement.scrollWidth,
      window: [innerHeight, innerWidth],
    }));
  expect(await extent()).toEqual({ height: 780, width: 1180, window: [780, 1180] });
  await page.setViewportSize({ width: 980, height: 660 });
  expect(await extent()).toEqual({ height: 660, width: 980, window: [660, 980] });
  await page.context().close();
});
