// Serves the built page on 127.0.0.1 and opens it in Debian's Chromium with a fake shell page API
// and the bridge script injected before the page.
import { createReadStream, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { HostState } from "../../core/api/types";

const here = path.dirname(fileURLToPath(import.meta.url));
export const appDir = path.resolve(here, "../..");
const distDir = path.resolve(appDir, process.env.VELMOR_PAGE_OUT || "dist/client");
/** Where the screenshots go: VELMOR_SHOTS_DIR (the test command points it into the build folder), else test-results/. */
export const shotsDir = path.resolve(appDir, process.env.VELMOR_SHOTS_DIR || "test-results");
/** The bridge script: the one source that the shell embeds as app::BRIDGE_SCRIPT. */
const bridge = readFileSync(path.resolve(appDir, "../../src/app/bridge/bridge.js"), "utf8");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};

function serve(): Promise<Server> {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).replace(/^\/+/, "");
    const file = path.resolve(distDir, rel);
    if (!file.startsWith(distDir + path.sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

/** The fake shell page API: records every call, answers get_state from a scripted fixture. */
function fakeShell({ initial, options }: { initial: HostState | null; options: FakeOptions }) {
  const w = window as unknown as Record<string, unknown>;
  const handlers = new Set<(payload: unknown) => void>();
  const fake = {
    calls: [] as { command: string; args: unknown }[],
    windowCalls: [] as string[],
    listens: 0,
    stops: 0,
    answers: 0,
    get handlers() {
      return handlers.size;
    },
    emit(state: unknown) {
      for (const h of [...handlers]) h(JSON.parse(JSON.stringify(state)));
    },
    installError: options.installError ?? null,
    /** Per action name, the error text its calls reject with; tests may change it as they go. */
    actionErrors: { ...(options.actionErrors ?? {}) } as Record<string, string>,
    /** Calls of the actions named in `options.hold`, unanswered until `answer` settles them. */
    held: [] as { action: string; settle: (error: string | null) => void }[],
    /** Answers the oldest held call of `action`: with success, or rejecting with `error`. */
    answer(action: string, error: string | null) {
      const i = fake.held.findIndex((c) => c.action === action);
      if (i < 0) throw new Error(`no ${action} call is waiting for its answer`);
      fake.held.splice(i, 1)[0].settle(error);
    },
  };
  w.__fake = fake;
  w.__velmorShell = {
    invoke(command: string, args?: unknown) {
      fake.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      if (command === "get_state") {
        const answer = () =>
          initial ? Promise.resolve(JSON.parse(JSON.stringify(initial))) : Promise.reject("the host has stopped");
        const later = options.stateOrder;
        if (!later) return answer();
        setTimeout(() => fake.emit(later.event.state), later.event.ms);
        return new Promise((resolve, reject) =>
          setTimeout(() => {
            answer().then(resolve, reject);
            // Counted once everything the answer set off in the page has run.
            setTimeout(() => fake.answers++);
          }, later.answerMs),
        );
      }
      if (command === "install_update") {
        return fake.installError ? Promise.reject(fake.installError) : new Promise(() => {});
      }
      if (command === "action") {
        const a = args as { action: string };
        if (options.hold?.includes(a.action)) {
          return new Promise((resolve, reject) =>
            fake.held.push({ action: a.action, settle: (error) => (error === null ? resolve(null) : reject(error)) }),
          );
        }
        if (a.action in fake.actionErrors) return Promise.reject(fake.actionErrors[a.action]);
        return options.rejectActions ? Promise.reject(`unknown action ${a.action}`) : Promise.resolve(null);
      }
      return Promise.reject(`command ${command} not found`);
    },
    listen(event: string, handler: (payload: unknown) => void) {
      fake.listens++;
      if (event === "state") handlers.add(handler);
      return Promise.resolve(() => {
        fake.stops++;
        handlers.delete(handler);
      });
    },
    currentWindow() {
      return {
        startDragging: () => (fake.windowCalls.push("startDragging"), Promise.resolve()),
        toggleMaximize: () => (fake.windowCalls.push("toggleMaximize"), Promise.resolve()),
      };
    },
  };
}

export interface FakeOptions {
  installError?: string | null;
  rejectActions?: boolean;
  /** Error texts that single actions reject with (by action name). */
  actionErrors?: Record<string, string>;
  /** Actions whose calls wait until the test answers them (`answer`), as a host waiting for the relay does. */
  hold?: string[];
  /**
   * A shell whose get_state answer (the state given to open) comes `answerMs` after the call, and
   * which emits `event.state` `event.ms` after it.
   */
  stateOrder?: { answerMs: number; event: { ms: number; state: HostState } };
  /** Leave out the shell and the bridge, as in an ordinary browser. */
  bare?: boolean;
  /** Install Playwright's fake clock before the page loads. */
  clock?: boolean;
  path?: string;
}

export interface Harness {
  browser: Browser;
  url: string;
  open(state: HostState | null, options?: FakeOptions): Promise<Page>;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const server = await serve();
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Scroll bars drawn as in the window, where a column that scrolls must show that it does.
    ignoreDefaultArgs: ["--hide-scrollbars"],
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  const pages: Page[] = [];
  return {
    browser,
    url,
    async open(state, options = {}) {
      const context = await browser.newContext({ viewport: { width: 1180, height: 780 } });
      const page = await context.newPage();
      page.on("pageerror", (err) => errors.push(String(err)));
      page.on("console", (msg) => {
        if (msg.type() === "error" && !msg.text().includes("404")) errors.push(msg.text());
      });
      if (!options.bare) {
        await page.addInitScript(fakeShell, { initial: state, options });
        await page.addInitScript({ content: bridge });
      }
      if (options.clock) await page.clock.install();
      await page.goto(url + (options.path ?? "").replace(/^\//, ""));
      if (state && !options.bare) await page.locator("header").waitFor();
      // From here on the page's time moves only when the test says so.
      if (options.clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      pages.push(page);
      return page;
    },
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

/**
 * The set-up every browser test file shares: one harness started before the file's tests and
 * closed after them, and after each test the check that no page raised or logged an error.
 */
export function useHarness(): Harness {
  let h: Harness | undefined;
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });
  afterEach(() => {
    expect(takeErrors()).toEqual([]);
  });
  const started = () => {
    if (!h) throw new Error("the harness has not started");
    return h;
  };
  return {
    get browser() {
      return started().browser;
    },
    get url() {
      return started().url;
    },
    open: (state, options) => started().open(state, options),
    close: () => started().close(),
  };
}

/** Page errors and console errors seen so far; tests assert it stays empty. */
export const errors: string[] = [];

export async function calls(page: Page): Promise<{ command: string; args: unknown }[]> {
  return page.evaluate(() => (window as unknown as { __fake: { calls: { command: string; args: unknown }[] } }).__fake.calls);
}

export async function actions(page: Page): Promise<{ action: string; args: unknown[] }[]> {
  return (await calls(page)).filter((c) => c.command === "action").map((c) => c.args as { action: string; args: unknown[] });
}

export async function emit(page: Page, state: HostState): Promise<void> {
  await page.evaluate((s) => (window as unknown as { __fake: { emit(s: unknown): void } }).__fake.emit(s), state);
}

/** Settles the oldest held call of `action` (see `FakeOptions.hold`): success, or a rejection with `error`. */
export async function answer(page: Page, action: string, error: string | null = null): Promise<void> {
  await page.evaluate(
    ([a, e]) => (window as unknown as { __fake: { answer(a: string, e: string | null): void } }).__fake.answer(a!, e),
    [action, error] as const,
  );
}

/** How many calls of `action` wait for their answer. */
export async function heldCalls(page: Page, action: string): Promise<number> {
  return page.evaluate(
    (a) => (window as unknown as { __fake: { held: { action: string }[] } }).__fake.held.filter((c) => c.action === a).length,
    action,
  );
}

/** Asserts that the page raised no error and logged none, and starts afresh. */
export function takeErrors(): string[] {
  return errors.splice(0, errors.length);
}
