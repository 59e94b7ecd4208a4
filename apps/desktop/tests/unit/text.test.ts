import { describe, expect, test } from "vitest";
import {
  deskStatusText, deskTitle, formatRoomId, inUseText, isServing, relayStatusText, roomStatusText, updateDetail,
  updateLead,
} from "../../src/logic/text";
import { inventory, state } from "../fixtures";

describe("formatRoomId", () => {
  test.each([
    ["k3v9x2ab", "K3V9-X2AB"],
    ["abc", "ABC-"],
    ["abcd", "ABCD-"],
    ["abcde", "ABCD-E"],
    ["", "-"],
    ["a1b2c3d4e5", "A1B2-C3D4E5"],
  ])("%j → %j", (id, shown) => expect(formatRoomId(id)).toBe(shown));
});

test("status texts", () => {
  expect(["closed", "connecting", "online", "offline"].map(deskStatusText)).toEqual([
    "Not connected", "Looking for the desk", "Online", "Lost. Still trying",
  ]);
  expect(["idle", "connecting", "online", "offline", "replaced", "rejected"].map(relayStatusText)).toEqual([
    "Starting", "Connecting", "Open", "Relay lost. Still trying", "Taken over by another copy", "Refused. Making a new link",
  ]);
});

describe("the room's status agrees with the error line on when the next link comes", () => {
  const refuses = (period: string) =>
    `The relay at https://relay.velmor.invalid refuses this room's connection (4003). A new link in ${period}.`;
  // The wait and its unit are held together (a no-break space), so a wrapped status never ends in "s" alone.
  test.each([
    ["rejected", refuses("160 s"), "Refused. A new link in 160\u00a0s"],
    ["rejected", refuses("2.5 s"), "Refused. A new link in 2.5\u00a0s"],
    ["rejected", "The relay at https://relay.velmor.invalid refuses this room's connection. A new link in 5 s.",
      "Refused. A new link in 5\u00a0s"],
    // The first refusal makes a new link at once; a creation that fails is retried by itself.
    ["rejected", null, "Refused. Making a new link"],
    ["rejected", "Cannot reach the relay at https://relay.velmor.invalid. Retrying. (HTTP 503)", "Refused. Making a new link"],
    // Once the relay takes a room again the status says so, whatever text is still shown.
    ["connecting", refuses("160 s"), "Connecting"],
    ["online", refuses("20 s"), "Open"],
  ] as const)("%s with %j → %j", (status, error, text) => expect(roomStatusText(status, error)).toBe(text));
});

test("serving needs both the desk and the relay online", () => {
  const s = state((s) => {
    s.host.desk.status = "online";
    s.host.relay.status = "connecting";
  });
  expect(isServing(s)).toBe(false);
  s.host.relay.status = "online";
  expect(isServing(s)).toBe(true);
  s.host.desk.status = "offline";
  expect(isServing(s)).toBe(false);
});

test("desk title prefers the read-out, then the address, then No desk", () => {
  const info = { ip: "10.0.0.9", name: "FOH", model: "X32", version: "4.06" };
  expect(deskTitle({ status: "online", host: "10.0.0.9", info })).toBe("X32 FOH");
  expect(deskTitle({ status: "connecting", host: " 10.0.0.9 ", info: null })).toBe(" 10.0.0.9 ");
  expect(deskTitle({ status: "closed", host: null, info: null })).toBe("No desk");
});

test("in-use line follows the watch order and names unknown buses by id", () => {
  expect(inUseText([], inventory())).toBe("Nobody has a mix open");
  expect(inUseText([5, 1], inventory())).toBe("In use: Vocals, Drums");
  expect(inUseText([2, 40], inventory())).toBe("In use: Bass, Bus 40");
  expect(inUseText([3], null)).toBe("In use: Bus 3");
});

describe("update banner sentences", () => {
  const restart = " Restarting takes a few seconds; the desk and the room reconnect by themselves.";
  test.each([
    [0, restart],
    [1, restart + " 1 musician is connected and can't change their mixes until it's back."],
    [2, restart + " 2 musicians are connected and can't change their mixes until it's back."],
  ])("%i musicians", (n, text) => expect(updateDetail(n)).toBe(text));
  test("lead", () => expect(updateLead("0.2.0")).toBe("Version 0.2.0 is ready."));
});
