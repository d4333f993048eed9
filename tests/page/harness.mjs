// Loads the chat page in Debian's chromium with a fake host: the bound
// functions are plain page functions that record their calls and answer with
// values (or held promises) that the test controls, and time only moves when
// the test moves the fake clock.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageDir = path.resolve(here, "../../src/clientwindow/page");
const pageScript = path.resolve(here, "../../src/clientwindow/page.cmake");
const esbuild = path.join(pageDir, "node_modules/.bin/esbuild");

// The page is bundled and put together by the same script the build uses.
// entry: main.js for the document the window embeds, or the tests' own entry,
// which runs the same modules and hands them to the tests. Throws with the
// script's complaint when the modules do not fit together.
export function makePage(entry = "main.js", dir = pageDir) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kestil-page-"));
  try {
    const out = path.join(tmp, "page.html");
    execFileSync("cmake", ["-DESBUILD=" + esbuild, "-DENTRY=" + entry, "-DPAGE_DIR=" + dir, "-DOUT=" + out, "-P", pageScript], { stdio: "pipe" });
    return fs.readFileSync(out, "utf8");
  } catch (err) {
    throw new Error(String(err.stderr || err.message));
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}
export const pageHTML = makePage();
// What the browser is given: the same document with the modules in reach of
// the tests as window.modules.
export const testHTML = makePage(path.join(here, "modules.js"));
export const outDir = path.join(here, "out");

// The page is served from a made-up origin through request interception, so
// the browser never goes to the network; every other request is a failure.
const pageURL = "http://kestil-page.invalid/";

export const START = Date.parse("2025-03-14T09:30:00Z");

export const chatFunctions = [
  "appInfo", "openTaskHistory", "uploadSettings", "saveUploadSettings", "saveSpeedLimits", "accountUsage",
  "savedServers", "deleteSavedServer", "setLanguage", "checkUpdate", "sendMessage",
  "downloadUpdate", "applyUpdate", "pauseTask", "answerPrompt", "choosePath",
  "openURL", "revealPath", "openPath", "readClipboard", "windowReady", "serverStatus", "pauseAndClose"
];
export const historyFunctions = ["appInfo", "taskHistory", "openURL", "revealPath", "taskAction"];

export const defaultInfo = {
  version: "1.0.22",
  server: "https://kestil.example",
  parallel: 3,
  email: "",
  loginEmail: "",
  language: "zh-CN"
};

const chromiumFlags = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"
];

// One browser per test file. Playwright gives each launch a fresh temporary
// --user-data-dir; HOME and the XDG folders point into a temporary folder so
// that nothing lands in the real home.
export async function launchBrowser() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kestil-page-home-"));
  const browser = await chromium.launch({
    executablePath: process.env.KESTIL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_DATA_HOME: path.join(home, ".local/share")
    }
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(home, { recursive: true, force: true });
  };
  return browser;
}

// Runs in the page before its own scripts. The test's set-up travels in the
// query of the page address, so one browser page serves many tests.
function installFakeHost() {
  const m = /[?&]host=([^&]*)/.exec(location.search);
  if (!m) return;
  const cfg = JSON.parse(decodeURIComponent(m[1]));
  const host = {
    calls: [],
    results: cfg.results,
    deferred: {},
    waiters: [],
    copied: [],
    violations: []
  };
  window.__host = host;
  const notify = () => {
    host.waiters = host.waiters.filter((w) => {
      if (!w.ready()) return true;
      w.resolve();
      return false;
    });
  };
  host.count = (name) => host.calls.filter((c) => c.name === name).length;
  host.args = (name) => host.calls.filter((c) => c.name === name).map((c) => c.args);
  host.waitCalls = (name, n) =>
    new Promise((resolve) => {
      host.waiters.push({ ready: () => host.count(name) >= n, resolve });
      notify();
    });
  host.settle = (name, outcome) => {
    const held = (host.deferred[name] || []).shift();
    if (!held) throw new Error("no held call of " + name);
    if (outcome && "reject" in outcome) held.reject(outcome.reject);
    else held.resolve(outcome ? outcome.value : undefined);
  };
  for (const name of cfg.functions) {
    window[name] = function (...args) {
      host.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      notify();
      const r = host.results[name];
      if (r && r.hold) {
        return new Promise((resolve, reject) => (host.deferred[name] ||= []).push({ resolve, reject }));
      }
      if (r && "reject" in r) return Promise.reject(r.reject);
      return Promise.resolve(r ? r.value : undefined);
    };
  }
  document.addEventListener("copy", (e) => {
    const el = e.target;
    if (el && typeof el.value === "string") host.copied.push(el.value.slice(el.selectionStart, el.selectionEnd));
  }, true);
  document.addEventListener("securitypolicyviolation", (e) => {
    host.violations.push(e.violatedDirective + " " + e.blockedURI);
  });
}

// One browser page per browser and locale, made ready once: request
// interception, the fake host script and the paused fake clock. Making a page
// costs the browser a new renderer; loading the page again does not.
const tabs = new WeakMap();

async function tab(browser, locale) {
  let byLocale = tabs.get(browser);
  if (!byLocale) tabs.set(browser, (byLocale = new Map()));
  if (byLocale.has(locale)) return byLocale.get(locale);
  const context = await browser.newContext({ locale, timezoneId: "UTC", serviceWorkers: "block" });
  const page = await context.newPage();
  const t = { context, page, requests: [], errors: [], document: "" };
  page.on("pageerror", (err) => t.errors.push(String(err)));
  page.on("console", (msg) => {
    if (msg.type() === "error") t.errors.push(msg.text());
  });
  page.on("request", (req) => {
    if (req.url() !== t.document) t.requests.push(req.url());
  });
  await context.route("**/*", (route) => {
    if (route.request().url() === t.document) {
      return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: testHTML });
    }
    return route.abort();
  });
  // The fake clock runs until it is paused; installing it a little earlier
  // leaves room for the real milliseconds that pass before the pause.
  await page.clock.install({ time: START - 5000 });
  await page.clock.pauseAt(START);
  await page.addInitScript(installFakeHost);
  byLocale.set(locale, t);
  return t;
}

// Opens the page. options: viewport, locale, info (appInfo result),
// results (name -> {value} | {reject} | {hold: true}), history (boolean).
export async function openPage(browser, options = {}) {
  const history = !!options.history;
  const t = await tab(browser, options.locale || "zh-CN");
  const info = history
    ? { version: "1.0.22", language: "zh-CN", historyWindow: true, ...options.info }
    : { ...defaultInfo, ...options.info };
  const results = {
    appInfo: { value: info },
    checkUpdate: { value: { currentVersion: "1.0.22", latestVersion: "1.0.22", available: false } },
    savedServers: { value: [{ server: info.server, email: info.email || undefined, hasKey: !!info.email, current: true }] },
    taskHistory: { value: [] },
    choosePath: { value: [] },
    readClipboard: { value: { text: "" } },
    serverStatus: { value: { answered: true } },
    ...options.results
  };
  const cfg = { functions: history ? historyFunctions : chatFunctions, results };
  t.requests.length = 0;
  t.errors.length = 0;
  t.document = pageURL + "?host=" + encodeURIComponent(JSON.stringify(cfg));
  await t.page.setViewportSize(options.viewport || { width: 1060, height: 800 });
  await t.page.clock.setSystemTime(START);
  await t.page.goto(t.document);

  const p = new PageDriver(t.page, t.requests, t.errors);
  if (options.waitStart !== false) {
    await p.waitCalls(history ? "taskHistory" : "checkUpdate");
    await p.flush();
  }
  return p;
}

export class PageDriver {
  constructor(page, requests, errors) {
    this.page = page;
    this.requests = requests;
    this.errors = errors;
  }

  // Hands events to the page exactly as the host does.
  async receive(...events) {
    await this.page.evaluate((evs) => {
      for (const ev of evs) window.receive(ev);
    }, events);
    await this.flush();
  }

  // Lets every promise chain that is already under way finish: a message
  // round trip is a task of its own, which the fake clock does not control.
  async flush() {
    await this.page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    }));
  }

  async calls(name) {
    return this.page.evaluate((n) => window.__host.args(n), name);
  }

  async count(name) {
    return this.page.evaluate((n) => window.__host.count(n), name);
  }

  async waitCalls(name, n = 1) {
    await this.page.evaluate(([name, n]) => window.__host.waitCalls(name, n), [name, n]);
  }

  async setResult(name, result) {
    await this.page.evaluate(([n, r]) => { window.__host.results[n] = r; }, [name, result]);
  }

  async settle(name, outcome) {
    await this.page.evaluate(([n, o]) => window.__host.settle(n, o), [name, outcome]);
    await this.flush();
  }

  async copied() {
    return this.page.evaluate(() => window.__host.copied);
  }

  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.flush();
  }

  // Reads go straight to the document: the page updates synchronously on
  // every event, so there is nothing to wait for.
  async read(selector, what) {
    return this.page.evaluate(([sel, what]) => {
      const el = document.querySelector(sel);
      if (!el) throw new Error("no element " + sel);
      if (what === "visible") return el.checkVisibility();
      return el[what];
    }, [selector, what]);
  }

  async content(selector) {
    return this.read(selector, "textContent");
  }

  async visible(selector) {
    return this.read(selector, "visible");
  }

  async disabled(selector) {
    return this.read(selector, "disabled");
  }

  async isOpen(selector) {
    return this.read(selector, "open");
  }

  async value(selector) {
    return this.read(selector, "value");
  }

  async click(selector) {
    await this.page.locator(selector).click();
    await this.flush();
  }

  // Pictures show the settled page: running animations are finished first,
  // and the progress bar's width transition (drawn inside the bar, where the
  // screenshot's own animation stop does not reach) is taken off, so a bar
  // shows its final width rather than a frame of its slide.
  async screenshot(name) {
    fs.mkdirSync(outDir, { recursive: true });
    await this.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    await this.page.screenshot({
      path: path.join(outDir, name + ".png"),
      animations: "disabled",
      caret: "hide",
      style: "progress::-webkit-progress-value { transition: none !important; }"
    });
  }

  // Ends the test and checks what every test must keep: no request
  // left the page, nothing was blocked by the content policy, no script error.
  async close() {
    const violations = await this.page.evaluate(() => window.__host.violations);
    assert.deepEqual(this.requests, [], "the page made network requests");
    assert.deepEqual(violations, [], "the content policy blocked something");
    assert.deepEqual(this.errors, [], "the page reported errors");
  }
}

// Events of a typical request, for tests that need a transfer under way.
export const MB = 1048576;
