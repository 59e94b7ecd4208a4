import { expect, test } from "vitest";
import { baseState, testDeskOnline } from "../fixtures";
import { emit, useHarness } from "./harness";

const h = useHarness();

test("the document rendered ahead of time: language, title, style sheet, preloads, boot data, async module", async () => {
  for (const path of ["/", "/index.html", "/_shell.html"]) {
    const res = await fetch(h.url + path.slice(1));
    expect(res.status).toBe(200);
    const html = await res.text();
    expect(html).toMatch(/^<!DOCTYPE html><html lang="en"><head><meta charSet="utf-8"\/><title>velmor host<\/title>/);
    expect(html).toMatch(/<link rel="stylesheet" href="\/assets\/styles-[\w-]+\.css"\/>/);
    expect(html.match(/<link rel="modulepreload" href="\/assets\/(index|routes)-[\w-]+\.js" fetchPriority="low"\/>/g)).toHaveLength(2);
    expect(html).toMatch(
      /<body><script id="__router" type="application\/json">\{.*\}<\/script><script type="module" async src="\/assets\/index-[\w-]+\.js"><\/script><\/body><\/html>$/,
    );
  }
});

test("opened without the bridge the page stays empty and dark", async () => {
  const page = await h.open(null, { bare: true });
  await page.waitForLoadState("networkidle");
  await page.waitForSelector("body > div");
  const box = await page.evaluate(() => {
    const el = document.querySelector("body > div")!;
    return { text: el.textContent, height: el.getBoundingClientRect().height, bg: getComputedStyle(el).backgroundColor };
  });
  expect(box).toMatchObject({ text: "", height: 780 });
  expect(box.bg).toMatch(/^oklch\(0\.145 0 (0|none)\)$/);
  expect(await page.evaluate(() => typeof (window as { quintavel?: unknown }).quintavel)).toBe("undefined");
  await page.context().close();
});

test("empty until the first state; then the screen, replaced whole by each state", async () => {
  const page = await h.open(null);
  await page.waitForSelector("body > div");
  expect(await page.locator("header").count()).toBe(0);
  await emit(page, baseState());
  await expect.poll(() => page.locator("header").textContent()).toContain("0.1.7");
  await emit(page, testDeskOnline());
  await expect.poll(() => page.locator("[data-part=serving]").textContent()).toBe("Serving");
  await emit(page, baseState());
  await expect.poll(() => page.locator("[data-part=serving]").textContent()).toBe("Not serving");
  await page.context().close();
});

test("a get_state answer that comes after a state event does not bring the older state back", async () => {
  // The shell publishes the newer state at +100 ms and answers the get_state asked before it at
  // +1,500 ms, with the state the host had when asked.
  const page = await h.open(baseState(), { stateOrder: { answerMs: 1500, event: { ms: 100, state: testDeskOnline() } } });
  const serving = () => page.locator("[data-part=serving]").textContent();
  await expect.poll(serving).toBe("Serving");
  await page.waitForFunction(() => (window as unknown as { __fake: { answers: number } }).__fake.answers === 1);
  await page.evaluate(() => new Promise(requestAnimationFrame));
  expect(await serving()).toBe("Serving");
  // A later event still replaces it.
  await emit(page, baseState());
  await expect.poll(serving).toBe("Not serving");
  await page.context().close();
});
