import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { baseState, inventory, room, state, testDeskOnline } from "../fixtures";
import { actions, answer, emit, heldCalls, useHarness } from "./harness";

const h = useHarness();

const panel = (page: Page) => page.getByRole("region", { name: "Room" });
const qr = (page: Page) => page.getByRole("img", { name: "QR code for the join link" });

describe("room panel", () => {
  test("without a room: dashes, no code, no link; Copy disabled, the rest usable", async () => {
    const page = await h.open(baseState());
    const p = panel(page);
    expect(await p.locator("[data-part=title]").innerText()).toBe("\u2013\u2013\u2013\u2013 \u2013\u2013\u2013\u2013");
    expect(await p.locator("[data-part=status]").innerText()).toBe("Starting");
    expect(await p.locator("h2 + span").innerText()).toBe("0 connected");
    expect(await qr(page).innerHTML()).toBe("");
    expect(await p.locator("[data-part=join-url]").innerText()).toBe("");
    expect(await p.getByRole("button", { name: "Copy link" }).isDisabled()).toBe(true);
    expect(await p.getByRole("button", { name: "New link" }).isDisabled()).toBe(false);
    expect(await p.locator("[data-part=in-use]").innerText()).toBe("Nobody has a mix open");
    await page.context().close();
  });

  test("with a room: formatted id, relay status, QR code of the whole link, selectable link", async () => {
    const page = await h.open(testDeskOnline());
    const p = panel(page);
    expect(await p.locator("[data-part=title]").innerText()).toBe("K3V9-X2AB");
    expect(await p.locator("[data-part=status]").innerText()).toBe("Open");
    expect(await p.locator("h2 + span").innerText()).toBe("2 connected");
    await qr(page).locator("svg").waitFor();
    const svg = await qr(page).evaluate((el) => {
      const s = el.querySelector("svg")!;
      const box = s.getBoundingClientRect();
      return {
        viewBox: s.getAttribute("viewBox"),
        crisp: s.getAttribute("shape-rendering"),
        fills: [...s.querySelectorAll("[fill]")].map((e) => e.getAttribute("fill")),
        strokes: [...s.querySelectorAll("[stroke]")].map((e) => e.getAttribute("stroke")),
        size: [Math.round(box.width), Math.round(box.height)],
      };
    });
    // A 37-character link at level M needs version 3: 29 modules a side.
    expect(svg).toEqual({ viewBox: "0 0 29 29", crisp: "crispEdges", fills: ["#ffffff"], strokes: ["#000000"], size: [96, 96] });
    const link = p.locator("[data-part=join-url]");
    expect(await link.innerText()).toBe(room.joinUrl);
    expect(await link.evaluate((el) => getComputedStyle(el).userSelect)).toBe("text");
    expect(await p.locator("[data-part=in-use]").innerText()).toBe("In use: Drums, Vocals");
    await page.context().close();
  });

  test("a new link keeps the old code until the new one is drawn, then shows the new one", async () => {
    const page = await h.open(testDeskOnline());
    await qr(page).locator("svg").waitFor();
    const before = await qr(page).innerHTML();
    const next = testDeskOnline();
    next.room = { ...room, roomId: "zz99yy88", joinUrl: "https://app.velmor.invalid/r/zz99yy88" };
    await emit(page, next);
    // Right after the state the old drawing is still there (never an empty box).
    expect(await qr(page).innerHTML()).not.toBe("");
    await expect.poll(() => qr(page).innerHTML()).not.toBe(before);
    expect(await panel(page).locator("[data-part=title]").innerText()).toBe("ZZ99-YY88");
    await emit(page, baseState());
    await expect.poll(() => qr(page).innerHTML()).toBe("");
    await page.context().close();
  });

  test("Copy link sends copyLink and shows Copied until 1.5 s after the first press", async () => {
    const page = await h.open(testDeskOnline(), { clock: true });
    const p = panel(page);
    await p.getByRole("button", { name: "Copy link" }).click();
    expect(await p.getByRole("button", { name: "Copied" }).count()).toBe(1);
    await page.clock.runFor(1000);
    await p.getByRole("button", { name: "Copied" }).click();
    await page.clock.runFor(499);
    expect(await p.getByRole("button", { name: "Copied" }).count()).toBe(1);
    await page.clock.runFor(2);
    await expect.poll(() => p.getByRole("button", { name: "Copy link" }).count()).toBe(1);
    expect(await actions(page)).toEqual([{ action: "copyLink", args: [] }, { action: "copyLink", args: [] }]);
    await page.context().close();
  });

  test("Copy link shows Copied only once the host has copied; a failed copy shows the host's answer instead", async () => {
    const missing = "Could not copy the link: no clipboard tool (wl-copy or xclip) was found.";
    const page = await h.open(testDeskOnline(), { clock: true, hold: ["copyLink"] });
    const p = panel(page);
    const failure = p.getByRole("alert");
    await p.getByRole("button", { name: "Copy link" }).click();
    await expect.poll(() => heldCalls(page, "copyLink")).toBe(1);
    // While the host is still at it nothing claims the link is on the clipboard.
    expect(await p.getByRole("button", { name: "Copied" }).count()).toBe(0);
    await answer(page, "copyLink", missing);
    await expect.poll(() => failure.textContent()).toBe(missing);
    expect(await p.getByRole("button", { name: "Copied" }).count()).toBe(0);
    await page.clock.runFor(2000);
    expect(await failure.textContent()).toBe(missing);
    // The next press starts afresh, and its success shows Copied for 1.5 s.
    await p.getByRole("button", { name: "Copy link" }).click();
    await expect.poll(() => failure.count()).toBe(0);
    await answer(page, "copyLink");
    await expect.poll(() => p.getByRole("button", { name: "Copied" }).count()).toBe(1);
    await page.clock.runFor(1501);
    await expect.poll(() => p.getByRole("button", { name: "Copy link" }).count()).toBe(1);
    // A tool that fails or runs out of time is answered the same way.
    await p.getByRole("button", { name: "Copy link" }).click();
    await answer(page, "copyLink", "Could not copy the link: xclip ran out of time.");
    await expect.poll(() => failure.textContent()).toBe("Could not copy the link: xclip ran out of time.");
    expect(await p.getByRole("button", { name: "Copied" }).count()).toBe(0);
    expect(await actions(page)).toEqual(Array(3).fill({ action: "copyLink", args: [] }));
    await page.context().close();
  });

  test("a refused room says in its status what the error line says about the next link", async () => {
    const refused = (error: string | null) =>
      state((s) => {
        s.host.relay.status = "rejected";
        s.pendingRoom = { name: room.name, password: null, passwordUnreadable: false };
        s.error = error;
      });
    const waiting =
      "The relay at https://relay.velmor.invalid refuses this room's connection (4003). A new link in 160 s.";
    const page = await h.open(refused(waiting));
    const status = panel(page).locator("[data-part=status]");
    expect(await page.getByRole("alert").innerText()).toBe(waiting);
    expect(await status.innerText()).toBe("Refused. A new link in 160 s");
    // A first refusal is followed by a new link at once, and no error line says otherwise.
    await emit(page, refused(null));
    await expect.poll(() => status.innerText()).toBe("Refused. Making a new link");
    await page.context().close();
  });

  test("the host's notices stand beside the error line for as long as the state has them", async () => {
    const notice = "The keychain is locked: the settings are sealed under a key for this run only. Unlock it.";
    const withNotice = (notices: string[]) =>
      state((s) => {
        s.error = "The room's secret could not be read.";
        s.notices = notices;
      });
    const page = await h.open(withNotice([notice]));
    const shown = page.locator("[data-part=notice]");
    expect(await page.getByRole("alert").innerText()).toBe("The room's secret could not be read.");
    expect(await shown.allInnerTexts()).toEqual([notice]);
    await emit(page, withNotice([]));
    await expect.poll(() => shown.count()).toBe(0);
    await page.context().close();
  });

  test("New link arms for 4 s; the second press sends newRoom; a late press only arms again", async () => {
    const page = await h.open(testDeskOnline(), { clock: true });
    const p = panel(page);
    await p.getByRole("button", { name: "New link" }).click();
    const sure = p.getByRole("button", { name: "Everyone rejoins. Sure?" });
    expect(await sure.getAttribute("class")).toContain("bg-red-500");
    await page.clock.runFor(4001);
    await expect.poll(() => p.getByRole("button", { name: "New link" }).count()).toBe(1);
    await p.getByRole("button", { name: "New link" }).click();
    expect(await actions(page)).toEqual([]);
    await page.clock.runFor(3000);
    await sure.click();
    expect(await actions(page)).toEqual([{ action: "newRoom", args: [] }]);
    expect(await p.getByRole("button", { name: "New link" }).count()).toBe(1);
    await page.context().close();
  });

  test("a long room id and relay status are cut with an ellipsis inside the panel", async () => {
    const page = await h.open(
      state((s) => {
        s.room = { ...room, roomId: "k3v9x2abq7w4m8z5t6" };
        s.host.relay.status = "replaced";
      }),
    );
    const p = panel(page);
    const fits = await p.evaluate((section) => {
      const edge = section.getBoundingClientRect().right - parseFloat(getComputedStyle(section).paddingRight) - 1;
      return [section.querySelector("[data-part=title]")!, section.querySelector("[data-part=status] .truncate")!].map((el) => ({
        text: el.textContent,
        inside: el.getBoundingClientRect().right <= edge + 0.5,
        cut: el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === "ellipsis",
      }));
    });
    expect(fits).toEqual([
      { text: "K3V9-X2ABQ7W4M8Z5T6", inside: true, cut: true },
      { text: "Taken over by another copy", inside: true, cut: true },
    ]);
    await page.context().close();
  });

  test("watched bus missing from the inventory is named by its id", async () => {
    const page = await h.open(
      state((s) => {
        s.host.inventory = inventory();
        s.host.relay.watching = [2, 40];
      }),
    );
    expect(await panel(page).locator("[data-part=in-use]").innerText()).toBe("In use: Bass, Bus 40");
    await page.context().close();
  });
});

describe("password and name fields", () => {
  const withPassword = (password: string | null) => {
    const s = testDeskOnline();
    s.room = { ...room, password };
    return s;
  };

  test("typed text survives states, whatever value they carry; a field without edits follows the value", async () => {
    const page = await h.open(withPassword("gig"));
    const input = panel(page).getByRole("textbox", { name: "Password" });
    const name = panel(page).getByRole("textbox", { name: "Name" });
    expect(await input.inputValue()).toBe("gig");
    expect(await input.getAttribute("maxlength")).toBe("60");
    expect(await input.getAttribute("autocomplete")).toBe("off");
    expect(await input.getAttribute("placeholder")).toBe("None: the link alone lets people in");
    await input.fill("gig2");
    await emit(page, withPassword("gig"));
    await page.waitForTimeout(50);
    expect(await input.inputValue()).toBe("gig2");
    const other = withPassword("other");
    other.room!.name = "St Luke's";
    await emit(page, other);
    // The untouched name follows the new value; the password being typed stays as typed.
    await expect.poll(() => name.inputValue()).toBe("St Luke's");
    expect(await input.inputValue()).toBe("gig2");
    expect(await panel(page).getByRole("button", { name: "Save password" }).isDisabled()).toBe(false);
    await page.context().close();
  });

  test("a state or an answer that comes while the user types on leaves the text alone", async () => {
    const named = (name: string, password: string | null, clients: number) =>
      state((s) => {
        s.room = { ...room, name, password };
        s.host.relay = { status: "online", clients, watching: [], meters: false };
      });
    const page = await h.open(named("", null, 0), { hold: ["setRoomName", "setPassword"] });
    const p = panel(page);
    // The aside's count tells that the page has taken each state.
    const took = (clients: number) => expect.poll(() => p.locator("h2 + span").innerText()).toBe(`${clients} connected`);
    const name = p.getByRole("textbox", { name: "Name" });
    const password = p.getByRole("textbox", { name: "Password" });

    // The name: saved, typed on while the relay is slow, then the state, then the answer.
    await name.fill("Alpha");
    await name.press("Enter");
    await name.pressSequentially(" Beta");
    await emit(page, named("Alpha", null, 1));
    await took(1);
    expect(await name.inputValue()).toBe("Alpha Beta");
    await answer(page, "setRoomName");
    await page.waitForTimeout(50);
    expect(await name.inputValue()).toBe("Alpha Beta");
    expect(await p.getByRole("button", { name: "Save name" }).isDisabled()).toBe(false);

    // The password: the answer first, then the state.
    await password.fill("gig");
    await password.press("Enter");
    await password.pressSequentially("2");
    await answer(page, "setPassword");
    await emit(page, named("Alpha", "gig", 2));
    await took(2);
    expect(await password.inputValue()).toBe("gig2");
    expect(await name.inputValue()).toBe("Alpha Beta");

    // Saved text with nothing typed after it takes the host's value, as the host trimmed it.
    await name.press("Enter");
    await answer(page, "setRoomName");
    await emit(page, named("Alpha Beta", "gig", 3));
    await took(3);
    await password.fill(" gig3 ");
    await password.press("Enter");
    await answer(page, "setPassword");
    await emit(page, named("Alpha Beta", "gig3", 4));
    await expect.poll(() => password.inputValue()).toBe("gig3");
    // A refused save leaves the text as typed and says why.
    await name.fill("Gamma");
    await name.press("Enter");
    await answer(page, "setRoomName", "The room's secret could not be read.");
    await expect.poll(() => p.getByRole("alert").textContent()).toBe("The room's secret could not be read.");
    expect(await name.inputValue()).toBe("Gamma");
    expect(await actions(page)).toEqual([
      { action: "setRoomName", args: ["Alpha"] },
      { action: "setPassword", args: ["gig"] },
      { action: "setRoomName", args: ["Alpha Beta"] },
      { action: "setPassword", args: ["gig3"] },
      { action: "setRoomName", args: ["Gamma"] },
    ]);
    await page.context().close();
  });

  test("saving sends trimmed text, null for an emptied password; unchanged text keeps Save disabled", async () => {
    const page = await h.open(withPassword("gig"));
    const p = panel(page);
    const password = p.getByRole("textbox", { name: "Password" });
    const save = p.getByRole("button", { name: "Save password" });
    expect(await save.isDisabled()).toBe(true);
    expect(await save.getAttribute("title")).toBe("Save password");
    await password.fill("  gig  ");
    expect(await save.isDisabled()).toBe(true);
    await password.fill("  new pass ");
    await password.press("Enter");
    await password.fill("   ");
    await save.click();
    expect(await password.inputValue()).toBe("   ");
    const name = p.getByRole("textbox", { name: "Name" });
    expect(await name.getAttribute("placeholder")).toBe("e.g. St Mark's, Sunday");
    await name.fill("  Sunday ");
    await name.press("Enter");
    await name.fill("");
    await p.getByRole("button", { name: "Save name" }).click();
    expect(await actions(page)).toEqual([
      { action: "setPassword", args: ["new pass"] },
      { action: "setPassword", args: [null] },
      { action: "setRoomName", args: ["Sunday"] },
      { action: "setRoomName", args: [""] },
    ]);
    await page.context().close();
  });

  test("while a new link is being made the fields show the name and password it carries, and nothing moves", async () => {
    const page = await h.open(withPassword("gig"));
    const p = panel(page);
    const password = p.getByRole("textbox", { name: "Password" });
    const name = p.getByRole("textbox", { name: "Name" });
    const newLink = p.getByRole("button", { name: "New link" });
    const boxes = () => Promise.all([password, name, newLink].map((l) => l.boundingBox()));
    const before = await boxes();
    const pending = (password: string | null) => {
      const s = testDeskOnline();
      s.room = null;
      s.host.relay = { status: "connecting", clients: 0, watching: [], meters: false };
      s.pendingRoom = { name: room.name, password, passwordUnreadable: false };
      return s;
    };
    await emit(page, pending("gig"));
    await expect.poll(() => p.locator("[data-part=title]").innerText()).toBe("\u2013\u2013\u2013\u2013 \u2013\u2013\u2013\u2013");
    expect(await p.getByRole("button", { name: "Copy link" }).isDisabled()).toBe(true);
    expect(await p.locator("[data-part=join-url]").innerText()).toBe("");
    expect([await password.inputValue(), await name.inputValue()]).toEqual(["gig", room.name]);
    expect(await boxes()).toEqual(before);
    // A change made meanwhile goes into the room being made, and the next state shows it.
    await password.fill("");
    await p.getByRole("button", { name: "Save password" }).click();
    expect(await actions(page)).toEqual([{ action: "setPassword", args: [null] }]);
    await emit(page, pending(null));
    await expect.poll(() => password.inputValue()).toBe("");
    expect(await name.inputValue()).toBe(room.name);
    await page.context().close();
  });

  test("without a password, spaces alone leave Save disabled; both fields work without a room", async () => {
    const page = await h.open(baseState());
    const p = panel(page);
    await p.getByRole("textbox", { name: "Password" }).fill("  ");
    expect(await p.getByRole("button", { name: "Save password" }).isDisabled()).toBe(true);
    await p.getByRole("textbox", { name: "Password" }).fill("x");
    await p.getByRole("button", { name: "Save password" }).click();
    expect(await actions(page)).toEqual([{ action: "setPassword", args: ["x"] }]);
    await page.context().close();
  });
});
