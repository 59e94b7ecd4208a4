import { describe, expect, test } from "vitest";
import { baseState, state, testDeskOnline } from "../fixtures";
import { actions, emit, useHarness } from "./harness";

const h = useHarness();

const desk = (page: import("playwright-core").Page) => page.getByRole("region", { name: "Desk" });

describe("header and error callout", () => {
  test("Serving only with the desk and the relay online; the host's error shown exactly", async () => {
    const page = await h.open(
      state((s) => {
        s.host.desk.status = "online";
        s.host.relay.status = "connecting";
        s.error = "Could not reach 10.0.0.9: timed out – try again";
        s.version = "0.1.7";
      }),
    );
    const header = page.locator("header");
    expect(await header.evaluate((el) => el.classList.contains("drag"))).toBe(true);
    expect(await header.innerText()).toBe("velmor\nHost\n0.1.7\nNot serving");
    expect(await page.locator("header [data-tone]").getAttribute("data-tone")).toBe("warn");
    expect(await page.getByRole("alert").innerText()).toBe("Could not reach 10.0.0.9: timed out – try again");
    await emit(page, testDeskOnline());
    await expect.poll(() => header.innerText()).toContain("Serving");
    expect(await page.locator("header [data-tone]").getAttribute("data-tone")).toBe("ok");
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.context().close();
  });
});

describe("notices", () => {
  test("each lasting condition is shown beside the error for as long as the state has it", async () => {
    const slow = "host.json is still being written (the disk is slow): the latest changes are not saved yet.";
    const page = await h.open(
      state((s) => {
        s.error = "The relay could not be reached: connection refused";
        s.notices = [slow];
      }),
    );
    const notices = page.locator("[data-part=notice]");
    expect(await notices.allInnerTexts()).toEqual([slow]);
    expect(await page.getByRole("alert").innerText()).toBe("The relay could not be reached: connection refused");
    await emit(page, state((s) => (s.notices = [])));
    await expect.poll(() => notices.count()).toBe(0);
    await page.context().close();
  });
});

describe("desk panel", () => {
  test("no desk: the form, discovery and test mode; Connect follows the trimmed address", async () => {
    const page = await h.open(baseState());
    const panel = desk(page);
    expect(await panel.locator("[data-part=title]").innerText()).toBe("No desk");
    expect(await panel.locator("[data-part=status]").innerText()).toBe("Not connected");
    const input = panel.getByRole("textbox", { name: "Desk address" });
    expect(await input.getAttribute("placeholder")).toBe("192.168.1.50");
    expect(await input.getAttribute("spellcheck")).toBe("false");
    const connect = panel.getByRole("button", { name: "Connect", exact: true });
    expect(await connect.isDisabled()).toBe(true);
    await input.fill("   ");
    expect(await connect.isDisabled()).toBe(true);
    await input.press("Enter");
    await input.fill(" 10.0.0.9 ");
    expect(await connect.isDisabled()).toBe(false);
    await input.press("Enter");
    await connect.click();
    await panel.getByRole("button", { name: "Find desks on this network" }).click();
    await panel.getByRole("button", { name: "No desk here? Try test mode" }).click();
    expect(await actions(page)).toEqual([
      { action: "connectDesk", args: [" 10.0.0.9 "] },
      { action: "connectDesk", args: [" 10.0.0.9 "] },
      { action: "discover", args: [] },
      { action: "connectTestDesk", args: [] },
    ]);
    await page.context().close();
  });

  test("the address starts as the saved one and later states leave it alone", async () => {
    const page = await h.open(state((s) => (s.deskHost = "192.168.1.20")));
    const input = desk(page).getByRole("textbox", { name: "Desk address" });
    expect(await input.inputValue()).toBe("192.168.1.20");
    await emit(page, state((s) => (s.deskHost = "10.1.1.1")));
    await page.waitForTimeout(50);
    expect(await input.inputValue()).toBe("192.168.1.20");
    await page.context().close();
  });

  test("searching, found desks in order; choosing one fills the address and connects", async () => {
    const page = await h.open(
      state((s) => {
        s.discovering = true;
        s.desks = [
          { ip: "192.168.1.31", name: "FOH", model: "X32", version: "4.06" },
          { ip: "192.168.1.7", name: "Monitors", model: "M32R", version: "4.06" },
        ];
      }),
    );
    const panel = desk(page);
    const search = panel.getByRole("button", { name: "Searching" });
    expect(await search.isDisabled()).toBe(true);
    const found = panel.locator("button", { hasText: /192\.168/ });
    expect(await found.allInnerTexts()).toEqual(["X32 FOH\n192.168.1.31", "M32R Monitors\n192.168.1.7"]);
    await found.nth(1).click();
    expect(await panel.getByRole("textbox", { name: "Desk address" }).inputValue()).toBe("192.168.1.7");
    expect(await actions(page)).toEqual([{ action: "connectDesk", args: ["192.168.1.7"] }]);
    await page.context().close();
  });

  test("connecting shows the address as heading; with info the model and name, address at right", async () => {
    const page = await h.open(state((s) => (s.host.desk = { status: "connecting", host: "10.0.0.9", info: null })));
    const panel = desk(page);
    expect(await panel.locator("[data-part=title]").innerText()).toBe("10.0.0.9");
    expect(await panel.locator("[data-part=status]").innerText()).toBe("Looking for the desk");
    expect(await panel.locator("[data-part=status] [data-tone]").getAttribute("data-tone")).toBe("warn");
    await panel.getByRole("button", { name: "Disconnect" }).click();
    await emit(page, state((s) => (s.host.desk = { status: "offline", host: "10.0.0.9", info: { ip: "10.0.0.9", name: "FOH", model: "X32", version: "4" } })));
    await expect.poll(() => panel.locator("[data-part=title]").innerText()).toBe("X32 FOH");
    expect(await panel.locator("[data-part=status]").innerText()).toBe("Lost. Still trying\n10.0.0.9");
    expect(await panel.getByRole("textbox").count()).toBe(0);
    expect(await actions(page)).toEqual([{ action: "disconnectDesk", args: [] }]);
    await page.context().close();
  });

  test("test desk booting: spinner and note; online: Test mode and Leave test mode", async () => {
    const page = await h.open(
      state((s) => {
        s.testDesk = true;
        s.host.desk = { status: "connecting", host: "127.0.0.1", info: null };
      }),
    );
    const panel = desk(page);
    const spinner = panel.getByRole("status", { name: "Booting up test mixer" });
    // Chromium draws 1.5 px borders as whole device pixels: check the merged classes too.
    expect(await spinner.evaluate((el) => (el as HTMLElement).offsetWidth)).toBe(12);
    const classes = (await spinner.getAttribute("class"))!.split(" ");
    expect(classes).toEqual(expect.arrayContaining(["size-3", "border-[1.5px]", "border-neutral-700", "border-t-amber-300"]));
    expect(classes).not.toEqual(expect.arrayContaining(["size-14"]));
    expect(classes.filter((c) => ["border-2", "border-neutral-800", "border-t-neutral-500"].includes(c))).toEqual([]);
    expect(await panel.locator("[data-part=status]").innerText()).toBe("Booting up test mixer\nTest mode");
    expect(await panel.innerText()).toContain(
      "A pretend desk inside this app. Musicians can join and move its faders; nothing reaches a real desk.",
    );
    await emit(page, testDeskOnline());
    await expect.poll(() => panel.locator("[data-part=status]").innerText()).toBe("Online\nTest mode");
    await panel.getByRole("button", { name: "Leave test mode" }).click();
    expect(await actions(page)).toEqual([{ action: "disconnectDesk", args: [] }]);
    await page.context().close();
  });
});
