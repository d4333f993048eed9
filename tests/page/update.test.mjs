import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, MB } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const newer = { currentVersion: "1.0.22", latestVersion: "1.0.23", available: true, setupUrl: "https://kestil.example/client-releases/vo/linux-amd64/1.0.23/setup.run" };

async function ui(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      header: $("update").textContent,
      headerDisabled: $("update").disabled,
      marked: $("update").classList.contains("marked"),
      banner: $("updateBanner").hidden ? null : $("updateText").textContent,
      button: $("installUpdate").textContent,
      buttonDisabled: $("installUpdate").disabled,
      state: modules.update.updateState
    };
  });
}

describe("updates", () => {
  it("finds, downloads, reports progress and recovers from a failed download", async () => {
    const p = await openPage(browser, { results: { checkUpdate: { value: newer } } });
    assert.deepEqual(await ui(p), {
      header: "发现 v1.0.23", headerDisabled: false, marked: true,
      banner: "发现新版 Kestil Desktop 1.0.23", button: "下载安装", buttonDisabled: false, state: "available"
    });

    await p.click("#installUpdate");
    assert.equal(await p.count("downloadUpdate"), 1);
    assert.deepEqual(await ui(p), {
      header: "发现 v1.0.23", headerDisabled: true, marked: true,
      banner: "正在下载更新，不影响当前传输", button: "正在下载…", buttonDisabled: true, state: "downloading"
    });

    await p.receive({ kind: "update-progress", done: 429, total: 1000 });
    assert.equal((await ui(p)).banner, "正在下载更新 42%");
    await p.receive({ kind: "update-progress", done: 1200, total: 1000 });
    assert.equal((await ui(p)).banner, "正在下载更新 100%");

    // A language change replays the last update event without changing the state.
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.equal((await ui(p)).banner, "Downloading update 100%");
    assert.equal((await ui(p)).state, "downloading");
    await p.page.selectOption("#language", "zh-CN");
    await p.flush();

    await p.receive({ kind: "update-error", text: "安装包校验失败" });
    assert.deepEqual(await ui(p), {
      header: "发现 v1.0.23", headerDisabled: false, marked: true,
      banner: "更新失败：安装包校验失败", button: "重新下载", buttonDisabled: false, state: "available"
    });

    await p.setResult("downloadUpdate", { reject: "正在下载更新" });
    await p.click("#update");
    assert.equal(await p.count("downloadUpdate"), 2);
    assert.equal((await ui(p)).banner, "更新失败：正在下载更新");
    assert.equal((await ui(p)).state, "available");
    await p.close();
  });

  it("installs a ready update at once when nothing runs, and lets the user retry a failed install", async () => {
    const p = await openPage(browser, { results: { checkUpdate: { value: newer }, applyUpdate: { hold: true } } });
    await p.click("#installUpdate");
    await p.receive({ kind: "update-ready", version: "1.0.23" });
    assert.equal(await p.count("applyUpdate"), 1);
    assert.deepEqual(await ui(p), {
      header: "正在更新，稍后自动启动…", headerDisabled: true, marked: true,
      banner: "正在更新，稍后自动启动…", button: "正在更新，稍后自动启动…", buttonDisabled: true, state: "installing"
    });
    assert.equal(await p.disabled("#send"), true);
    assert.equal(await p.disabled("#message"), true);

    await p.settle("applyUpdate", { reject: "无法启动安装程序" });
    assert.deepEqual(await ui(p), {
      header: "重试安装", headerDisabled: false, marked: true,
      banner: "更新失败：无法启动安装程序", button: "重试安装", buttonDisabled: false, state: "install-error"
    });
    assert.equal(await p.disabled("#send"), false);
    assert.equal(await p.disabled("#message"), false);

    // A late "ready" does not leave the failed state on its own.
    await p.receive({ kind: "update-ready", version: "1.0.23" });
    assert.equal(await p.count("applyUpdate"), 1);
    assert.equal((await ui(p)).state, "install-error");

    await p.click("#installUpdate");
    assert.equal(await p.count("applyUpdate"), 2);
    await p.settle("applyUpdate", { value: undefined });
    assert.equal((await ui(p)).state, "installing", "the host closes the window; the page stays installing");
    await p.close();
  });

  it("waits for the running task and for pending downloads before installing", async () => {
    const p = await openPage(browser, { results: { checkUpdate: { value: newer } } });
    await p.click("#installUpdate");
    await p.page.locator("#message").fill("/home/ana/big.iso");
    await p.page.locator("#message").press("Enter");
    await p.receive({ kind: "progress", done: MB, total: 10 * MB }, { kind: "update-ready", version: "1.0.23" });
    assert.equal(await p.count("applyUpdate"), 0);
    assert.deepEqual(await ui(p), {
      header: "当前任务结束后自动更新", headerDisabled: true, marked: true,
      banner: "发现新版 Kestil Desktop 1.0.23", button: "当前任务结束后自动更新", buttonDisabled: true, state: "ready"
    });

    await p.receive({ kind: "open-download", url: "https://kestil.example/d/next" });
    await p.receive({ kind: "idle" });
    assert.equal(await p.count("applyUpdate"), 0, "a pending download goes first");
    assert.deepEqual((await p.calls("sendMessage")).flat(), ["/home/ana/big.iso", "https://kestil.example/d/next"]);

    await p.receive({ kind: "idle" });
    assert.equal(await p.count("applyUpdate"), 1);
    assert.equal((await ui(p)).state, "installing");
    await p.close();
  });

  it("checks by hand, one check at a time, and words the outcome for 2.2 s", async () => {
    const p = await openPage(browser, { results: { checkUpdate: { reject: "网络错误" } } });
    assert.equal((await ui(p)).header, "检查更新", "a failed silent check says nothing");
    assert.equal((await ui(p)).banner, null);

    await p.setResult("checkUpdate", { hold: true });
    await p.click("#update");
    assert.equal((await ui(p)).header, "正在检查…");
    await p.click("#update");
    assert.equal(await p.count("checkUpdate"), 2, "start-up check and one manual check");
    await p.settle("checkUpdate", { reject: "网络错误" });
    assert.equal((await ui(p)).header, "检查失败");
    await p.advance(2200);
    assert.equal((await ui(p)).header, "检查更新");

    await p.click("#update");
    await p.settle("checkUpdate", { value: { currentVersion: "1.0.22", latestVersion: "1.0.22", available: false } });
    assert.equal((await ui(p)).header, "已是最新版");
    await p.advance(2199);
    assert.equal((await ui(p)).header, "已是最新版");
    await p.advance(1);
    assert.equal((await ui(p)).header, "检查更新");

    await p.click("#update");
    await p.settle("checkUpdate", { value: newer });
    assert.equal((await ui(p)).header, "发现 v1.0.23");
    assert.equal((await ui(p)).banner, "发现新版 Kestil Desktop 1.0.23");
    assert.equal(await p.count("downloadUpdate"), 0, "finding an update does not download it");
    await p.close();
  });

  it("says why a check by hand failed, with nothing to download, until the next answer", async () => {
    const packaged = "此版本由系统软件包管理器安装，请通过软件包管理器（如 apt）更新";
    const buttonHidden = () => p.page.evaluate(() => document.getElementById("installUpdate").hidden);
    const p = await openPage(browser, { results: { checkUpdate: { reject: packaged } } });
    assert.equal((await ui(p)).banner, null, "the start-up check says nothing");

    await p.setResult("checkUpdate", { hold: true });
    await p.click("#update");
    await p.settle("checkUpdate", { reject: packaged });
    let shown = await ui(p);
    assert.equal(shown.header, "检查失败");
    assert.equal(shown.banner, packaged);
    assert.equal(await buttonHidden(), true, "no download is offered");
    await p.advance(2200);
    assert.equal((await ui(p)).header, "检查更新");
    assert.equal((await ui(p)).banner, packaged, "the reason stays after the word goes");

    await p.click("#update");
    await p.settle("checkUpdate", { value: newer });
    shown = await ui(p);
    assert.equal(shown.banner, "发现新版 Kestil Desktop 1.0.23");
    assert.equal(await buttonHidden(), false);
    await p.close();
  });
});
