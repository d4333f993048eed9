// The header and the banner: the server dot says only what the server
// answered, every banner can be closed, and Help shows the window's own help.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function dot(p) {
  return p.page.evaluate(() => {
    const d = document.querySelector("#server .dot");
    return { state: d.dataset.state, color: getComputedStyle(d).backgroundColor, title: document.getElementById("server").title };
  });
}

const grey = "rgb(167, 179, 196)";
const green = "rgb(47, 179, 107)";
const red = "rgb(208, 71, 60)";

describe("the server dot", () => {
  it("is grey until the server has answered, then green", async () => {
    const p = await openPage(browser, { results: { serverStatus: { hold: true } } });
    assert.deepEqual(await dot(p), { state: "unknown", color: grey, title: "https://kestil.example\n正在连接服务器…" });
    await p.settle("serverStatus", { value: { answered: true } });
    assert.deepEqual(await dot(p), { state: "online", color: green, title: "https://kestil.example\n服务器已响应" });
    await p.close();
  });

  const failures = [
    ["a server that could not be reached", { value: { answered: false, text: "无法连接服务器 kestil.example:443", texts: { "zh-CN": "无法连接服务器 kestil.example:443", en: "Cannot reach kestil.example:443" } } },
      "https://kestil.example\n无法连接服务器：无法连接服务器 kestil.example:443", "https://kestil.example\nCannot reach the server: Cannot reach kestil.example:443"],
    ["a refused question", { reject: "窗口已关闭" }, "https://kestil.example\n无法连接服务器：窗口已关闭", "https://kestil.example\nCannot reach the server: 窗口已关闭"]
  ];
  for (const [what, outcome, zh, en] of failures) {
    it("is red for " + what + ", with the reason in its title", async () => {
      const p = await openPage(browser, { results: { serverStatus: { hold: true } } });
      await p.settle("serverStatus", outcome);
      assert.deepEqual(await dot(p), { state: "offline", color: red, title: zh });
      await p.page.selectOption("#language", "en");
      await p.flush();
      assert.equal((await dot(p)).title, en);
      await p.close();
    });
  }

  it("goes grey again and asks again when the server changes", async () => {
    const p = await openPage(browser);
    assert.equal((await dot(p)).state, "online");
    await p.setResult("serverStatus", { hold: true });
    await p.receive({ kind: "idle", server: "http://nas.local:8080", parallel: 3 });
    assert.equal((await dot(p)).state, "unknown");
    assert.equal(await p.count("serverStatus"), 2);
    await p.settle("serverStatus", { reject: "无法连接服务器" });
    assert.equal((await dot(p)).state, "offline");
    await p.close();
  });
});

describe("banners", () => {
  it("an update check's error banner can be closed, and comes back with the next news", async () => {
    const p = await openPage(browser, { results: { checkUpdate: { reject: "请使用软件包管理器更新" } } });
    await p.click("#update");
    await p.advance(10);
    assert.equal(await p.visible("#updateBanner"), true);
    assert.equal(await p.content("#updateText"), "请使用软件包管理器更新");
    assert.equal(await p.page.locator("#updateClose").getAttribute("title"), "关闭");
    await p.click("#updateClose");
    assert.equal(await p.visible("#updateBanner"), false);
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.equal(await p.visible("#updateBanner"), false, "a language switch does not bring it back");
    assert.equal(await p.page.locator("#updateClose").getAttribute("title"), "Close");
    await p.receive({ kind: "update-error", text: "Download failed" });
    assert.equal(await p.visible("#updateBanner"), true);
    assert.equal(await p.content("#updateText"), "Update failed: Download failed");
    await p.click("#updateClose");
    assert.equal(await p.visible("#updateBanner"), false);
    await p.close();
  });

  it("a new version's banner can be closed", async () => {
    const p = await openPage(browser, { results: { checkUpdate: { value: { currentVersion: "1.0.22", latestVersion: "1.0.23", available: true, setupUrl: "https://kestil.example/setup" } } } });
    assert.equal(await p.visible("#updateBanner"), true);
    await p.click("#updateClose");
    assert.equal(await p.visible("#updateBanner"), false);
    await p.close();
  });
});

describe("help", () => {
  it("shows the window's own help, not the console's, in either language", async () => {
    const p = await openPage(browser);
    await p.click("#help");
    assert.equal(await p.count("sendMessage"), 0);
    const help = () => p.content(".row.bot:last-of-type .bubble");
    const chinese = await help();
    assert.match(chinese, /^Kestil Desktop 窗口帮助/);
    assert.match(chinese, /暂停/);
    assert.doesNotMatch(chinese, /--|upload FILE|window/);
    await p.page.selectOption("#language", "en");
    await p.flush();
    const english = await help();
    assert.match(english, /^Kestil Desktop window help/);
    assert.doesNotMatch(english, /--|upload FILE|[\u4e00-\u9fff\uff0c\uff1a\u3001\u3002]/);
    await p.close();
  });
});
