import { afterAll, beforeAll, expect, test } from "vitest";
import { errors, startHarness, type Harness } from "./harness";
import { testDeskOnline } from "../fixtures";

let h: Harness;
beforeAll(async () => { h = await startHarness(); });
afterAll(async () => { await h?.close(); });

test("smoke", async () => {
  const page = await h.open(testDeskOnline());
  await page.waitForTimeout(2000);
  console.log(errors, (await page.content()).slice(0, 3000));
  await page.screenshot({ path: "test-results/smoke.png" });
  expect(errors).toEqual([]);
});
