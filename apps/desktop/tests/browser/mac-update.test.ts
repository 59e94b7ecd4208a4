import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { state } from "../fixtures";
import { actions, calls, emit, useHarness } from "./harness";

const h = useHarness();

const toggle = (page: Page) => page.getByRole("switch", { name: "Open at login" });

describe("open at login", () => {
  test("the field wires the switch to its label and description", async () => {
    const page = await h.open(state());
    const sw = toggle(page);
    expect(await sw.getAttribute("aria-checked")).toBe("false");
    expect(await sw.getAttribute("data-unchecked")).toBe("");
    const wiring = await sw.evaluate((el) => ({
      id: el.id,
      labelledBy: el.getAttribute("aria-labelledby"),
      describedBy: el.getAttribute("aria-describedby"),
      labelFor: document.getElementById(el.getAttribute("aria-labelledby")!)?.getAttribute("for"),
      description: document.getElementById(el.getAttribute("aria-describedby")!)?.textContent,
      box: ["type", "aria-hidden", "tabindex", "value"].map((a) => el.nextElementSibling!.getAttribute(a)),
      size: [(el as HTMLElement).offsetWidth, (el as HTMLElement).offsetHeight],
    }));
    expect(wiring.id).toMatch(/^ra-dad-.+-control$/);
    expect(wiring.labelledBy).toBe(wiring.id.replace(/-control$/, "-label"));
    expect(wiring.describedBy).toBe(wiring.id.replace(/-control$/, "-description"));
    expect(wiring.labelFor).toBe(wiring.id);
    expect(wiring.description).toBe("Starts in the menu bar, without a window, and reconnects to the desk and the room.");
    expect(wiring.box).toEqual(["checkbox", "true", "-1", "on"]);
    expect(wiring.size).toEqual([36, 20]);
    await page.context().close();
  });

  test("pointer, Space and the label ask for the change; Enter does not; the state decides", async () => {
    const page = await h.open(state());
    const sw = toggle(page);
    await sw.click();
    expect(await sw.getAttribute("aria-checked")).toBe("false");
    await sw.focus();
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await page.getByText("Open at login", { exact: true }).click();
    // A click reaching the hidden checkbox presses the switch.
    await sw.evaluate((el) => (el.nextElementSibling as HTMLInputElement).click());
    expect(await actions(page)).toEqual([
      { action: "setOpenAtLogin", args: [true] },
      { action: "setOpenAtLogin", args: [true] },
      { action: "setOpenAtLogin", args: [true] },
      { action: "setOpenAtLogin", args: [true] },
    ]);
    await emit(page, state((s) => (s.openAtLogin = true)));
    await expect.poll(() => sw.getAttribute("aria-checked")).toBe("true");
    expect(await sw.getAttribute("data-checked")).toBe("");
    expect(await sw.locator("[data-slot=switch-thumb]").getAttribute("data-checked")).toBe("");
    expect(await sw.evaluate((el) => (el.nextElementSibling as HTMLInputElement).checked)).toBe(true);
    await sw.click();
    expect((await actions(page)).at(-1)).toEqual({ action: "setOpenAtLogin", args: [false] });
    await page.context().close();
  });

  test("a refused change leaves the switch where it was and shows the host's answer beside it", async () => {
    const refused = "Could not turn on Open at login: Permission denied";
    const page = await h.open(state(), { actionErrors: { setOpenAtLogin: refused } });
    const failure = page.getByRole("region", { name: "This Mac" }).getByRole("alert");
    await toggle(page).click();
    await expect.poll(() => failure.textContent()).toBe(refused);
    expect(await toggle(page).getAttribute("aria-checked")).toBe("false");
    // The next press starts afresh: its own answer replaces the text, and success clears it.
    await page.evaluate(() => {
      (window as unknown as { __fake: { actionErrors: Record<string, string> } }).__fake.actionErrors.setOpenAtLogin =
        "Open at login is not available.";
    });
    await toggle(page).click();
    await expect.poll(() => failure.textContent()).toBe("Open at login is not available.");
    await page.evaluate(() => {
      (window as unknown as { __fake: { actionErrors: Record<string, string> } }).__fake.actionErrors = {};
    });
    await toggle(page).click();
    await expect.poll(() => failure.count()).toBe(0);
    expect((await actions(page)).length).toBe(3);
    await page.context().close();
  });
});

describe("update banner", () => {
  const ready = (clients: number) =>
    state((s) => {
      s.update = { status: "ready", version: "0.2.0" };
      s.host.relay.clients = clients;
    });
  const banner = (page: Page) => page.getByRole("status").filter({ hasText: "is ready." });
  const restart = " Restarting takes a few seconds; the desk and the room reconnect by themselves.";

  test("sentences for 0, 1 and 2 musicians; no banner while downloading", async () => {
    const page = await h.open(ready(0));
    expect(await banner(page).locator("p").innerText()).toBe("Version 0.2.0 is ready." + restart);
    await emit(page, ready(1));
    await expect.poll(() => banner(page).locator("p").innerText()).toBe(
      "Version 0.2.0 is ready." + restart + " 1 musician is connected and can't change their mixes until it's back.",
    );
    await emit(page, ready(2));
    await expect.poll(() => banner(page).locator("p").innerText()).toBe(
      "Version 0.2.0 is ready." + restart + " 2 musicians are connected and can't change their mixes until it's back.",
    );
    await emit(page, state((s) => (s.update = { status: "downloading", version: "0.2.0", percent: 40 })));
    await expect.poll(() => banner(page).count()).toBe(0);
    await page.context().close();
  });

  test("Restart to update calls install_update; a failure makes it usable again", async () => {
    const page = await h.open(ready(0), { installError: "No update is ready to install." });
    await page.getByRole("button", { name: "Restart to update" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Restart to update" }).isEnabled()).toBe(true);
    expect((await calls(page)).filter((c) => c.command === "install_update")).toEqual([{ command: "install_update", args: null }]);
    await page.context().close();
  });

  test("while restarting the button reads Restarting… and is disabled", async () => {
    const page = await h.open(ready(1));
    await page.getByRole("button", { name: "Restart to update" }).click();
    const busy = page.getByRole("button", { name: "Restarting\u2026" });
    expect(await busy.isDisabled()).toBe(true);
    await page.context().close();
  });
});
