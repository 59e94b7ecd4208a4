// Screenshots of four states (into the build folder from the test command; else test-results/), for a look by eye.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { beforeAll, test } from "vitest";
import { baseState, inventory, room, state, testDeskOnline } from "../fixtures";
import { shotsDir, useHarness } from "./harness";

beforeAll(() => {
  mkdirSync(shotsDir, { recursive: true });
});
const h = useHarness();

const shots = {
  "1-no-desk": baseState(),
  "2-test-desk-online-room-two-musicians": testDeskOnline(),
  "3-sharing-inventory-linked-pair": state((s) => {
    s.deskHost = "192.168.1.31";
    s.host.desk = { status: "online", host: "192.168.1.31", info: { ip: "192.168.1.31", name: "FOH", model: "X32", version: "4.06" } };
    s.host.relay = { status: "connecting", clients: 0, watching: [], meters: false };
    s.host.inventory = inventory();
    s.host.config = { buses: [3, 4, 6], strips: [4, 5, 32, 33, 40] };
    s.room = { ...room, password: "sunday" };
    s.error = "The relay could not be reached: connection refused";
  }),
  "4-update-ready": state((s) => {
    Object.assign(s, testDeskOnline());
    s.update = { status: "ready", version: "0.2.0" };
    s.host.relay.clients = 1;
  }),
};

test.each(Object.entries(shots))("%s", async (name, fixture) => {
  const page = await h.open(fixture);
  if (fixture.room) await page.getByRole("img", { name: "QR code for the join link" }).locator("svg").waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
  await page.context().close();
});
