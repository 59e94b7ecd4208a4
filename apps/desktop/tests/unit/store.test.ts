import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { baseState } from "../fixtures";

type Api = typeof import("../../core/api");

let mod: Api;
beforeEach(async () => {
  vi.resetModules();
  (globalThis as Record<string, unknown>).window = {};
  mod = await import("../../core/api");
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

function fakeApi() {
  let reply!: (s: unknown) => void;
  let listener!: (s: unknown) => void;
  const api = {
    getState: vi.fn(() => new Promise((r) => (reply = r))),
    onState: vi.fn((l: (s: unknown) => void) => {
      listener = l;
      return () => {};
    }),
  };
  (globalThis as unknown as { window: Record<string, unknown> }).window.quintavel = api;
  return { api, reply: (s: unknown) => reply(s), event: (s: unknown) => listener(s) };
}

test("without the bridge the store stays empty and controls fail with the fixed text", () => {
  mod.connectHostStore();
  expect(mod.hostStore.get()).toBeNull();
  expect(() => mod.hostApi()).toThrow("This window must be opened by the velmor host app.");
});

test("connects once; an event before the reply shows at once, and the reply asked before it is dropped", async () => {
  const f = fakeApi();
  mod.connectHostStore();
  mod.connectHostStore();
  expect(f.api.getState).toHaveBeenCalledTimes(1);
  expect(f.api.onState).toHaveBeenCalledTimes(1);
  const newer = { ...baseState(), version: "newer" };
  const older = { ...baseState(), version: "older" };
  f.event(newer);
  expect(mod.hostStore.get()).toBe(newer);
  f.reply(older);
  await new Promise((r) => setTimeout(r, 0));
  expect(mod.hostStore.get()).toBe(newer);
});

test("a failed get_state leaves the store empty until the first event", async () => {
  const api = {
    getState: vi.fn(() => Promise.reject("the host has stopped")),
    onState: vi.fn((l: (s: unknown) => void) => ((globalThis as Record<string, unknown>).emit = l, () => {})),
  };
  (globalThis as unknown as { window: Record<string, unknown> }).window.quintavel = api;
  mod.connectHostStore();
  await new Promise((r) => setTimeout(r, 0));
  expect(mod.hostStore.get()).toBeNull();
  const s = baseState();
  ((globalThis as Record<string, unknown>).emit as (s: unknown) => void)(s);
  expect(mod.hostStore.get()).toBe(s);
});
