// Pictures of the main screens at the window's default and minimum sizes,
// written to out/ for people to look at.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openPage, outDir, MB } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const sizes = [{ width: 1060, height: 800 }, { width: 760, height: 560 }];
const link = "https://kestil.example/f/7Qm2xK";
const signedIn = { email: "ana@example.com", loginEmail: "ana@example.com" };

async function finishedUpload(p, lang) {
  const en = lang === "en";
  await p.page.locator("#message").fill('"/home/ana/Videos/旅行记录 2024.mp4"');
  await p.page.locator("#message").press("Enter");
  await p.receive({ kind: "stage", text: en ? "Checking file" : "正在计算校验和", done: 180 * MB, total: 742 * MB });
  await p.advance(1000);
  await p.receive({ kind: "progress", done: 120 * MB, total: 742 * MB });
  await p.advance(6000);
  await p.receive({ kind: "progress", done: 742 * MB, total: 742 * MB });
  await p.advance(2000);
  await p.receive(
    { kind: "link", text: en ? "Download link" : "下载链接", url: link },
    {
      kind: "share", url: link,
      text: en ? "Share ready. Send the message below to the recipient." : "分享已就绪，把下面的文字发给对方即可。",
      shareText: en
        ? "I sent you a file with Kestil: 旅行记录 2024.mp4 (742 MB)\n" + link + "\nAvailable for 7 days."
        : "我用 Kestil 给你发送了文件：旅行记录 2024.mp4（742 MB）\n" + link + "\n7 天内有效。"
    },
    { kind: "idle", server: "https://kestil.example", ...signedIn, parallel: 3 }
  );
}

function written(name) {
  const file = path.join(outDir, name + ".png");
  assert.ok(fs.statSync(file).size > 10000, file + " has content");
}

describe("screenshots", () => {
  for (const size of sizes) {
    const tag = size.width + "x" + size.height;

    it("chat in both languages with a finished transfer, " + tag, async () => {
      for (const lang of ["zh-CN", "en"]) {
        const p = await openPage(browser, { viewport: size, info: { ...signedIn, language: lang } });
        await finishedUpload(p, lang);
        assert.equal(await p.content("#progressLabel"), lang === "en" ? "Completed" : "已完成");
        await p.screenshot(`chat-${lang}-${tag}`);
        written(`chat-${lang}-${tag}`);
        await p.close();
      }
    });

    it("a running download with an update waiting and a secret prompt, " + tag, async () => {
      const p = await openPage(browser, {
        viewport: size,
        info: signedIn,
        results: { checkUpdate: { value: { currentVersion: "1.0.22", latestVersion: "1.0.23", available: true, setupUrl: "https://kestil.example/setup.run" } } }
      });
      await p.receive({ kind: "open-download", url: "https://kestil.example/d/Hq81sT" });
      await p.receive({ kind: "progress", text: "正在下载目录", done: 0, total: 2300 * MB, filesTotal: 48 });
      await p.advance(4000);
      await p.receive({ kind: "progress", text: "正在下载目录", done: 310 * MB, total: 2300 * MB, filesDone: 6, filesTotal: 48, filesSkipped: 2 });
      await p.advance(3000);
      await p.receive({ kind: "progress", text: "正在下载目录", done: 349 * MB, total: 2300 * MB, filesDone: 7, filesTotal: 48, filesSkipped: 2 });
      await p.receive({ kind: "open-download", url: "https://kestil.example/d/Zp0cWe" });
      assert.match(await p.content("#progressEta"), /^13\.0 MB\/s · 预计剩余 /);
      await p.screenshot(`running-${tag}`);
      await p.receive({ kind: "prompt", text: "请输入解密密码", secret: true });
      await p.page.locator("#dialogInput").fill("secret");
      await p.screenshot(`prompt-${tag}`);
      written(`prompt-${tag}`);
      await p.close();
    });

    it("server chooser and upload options, " + tag, async () => {
      const p = await openPage(browser, {
        viewport: size,
        info: signedIn,
        results: {
          savedServers: { value: [
            { server: "https://kestil.example", email: "ana@example.com", hasKey: true, current: true },
            { server: "http://fileserver:8080", hasKey: true, current: false },
            { server: "https://share.example.org", hasKey: false, current: false }
          ] },
          uploadSettings: { value: {
            options: { encrypt: true, notifyUpload: true, notifyDownload: false, expiryHours: 72 },
            capabilities: { sharingPolicy: { anonymousHours: 24, registeredHours: 168 }, shareNotifications: { supported: true } },
            email: "ana@example.com"
          } }
        }
      });
      await p.click("#server");
      await p.screenshot(`servers-${tag}`);
      written(`servers-${tag}`);
      await p.click("#serverCancel");
      await p.click("#advanced");
      await p.screenshot(`upload-options-${tag}`);
      written(`upload-options-${tag}`);
      await p.close();
    });

    it("the questions before work is lost, the unfinished list, a closed server and help, " + tag, async () => {
      for (const lang of ["zh-CN", "en"]) {
        const en = lang === "en";
        const unfinished = [{ kind: "upload", target: "/home/ana/Videos/旅行记录 2024.mp4", name: "旅行记录 2024.mp4", status: "paused", done: 612 * MB, total: 742 * MB }];
        const p = await openPage(browser, {
          viewport: size,
          info: { ...signedIn, language: lang, unfinished },
          results: {
            serverStatus: { value: { answered: false, text: en ? "Cannot reach the server (kestil.example:443)." : "无法连接服务器（kestil.example:443）。" } },
            checkUpdate: { reject: en ? "Installed from a package: update it with your package manager." : "此副本由软件包安装，请用软件包管理器更新。" }
          }
        });
        await p.click("#update");
        await p.advance(10);
        await p.screenshot(`unfinished-${lang}-${tag}`);
        written(`unfinished-${lang}-${tag}`);
        await p.click("#unfinished button[data-action=discardTask]");
        await p.screenshot(`discard-question-${lang}-${tag}`);
        written(`discard-question-${lang}-${tag}`);
        await p.click("#confirmCancel");
        await p.page.evaluate(() => { window.confirmClose(1); });
        await p.flush();
        await p.screenshot(`close-question-${lang}-${tag}`);
        await p.click("#confirmCancel");
        await p.click("#help");
        await p.screenshot(`help-${lang}-${tag}`);
        written(`help-${lang}-${tag}`);
        await p.close();
      }
    });

    it("history mode, " + tag, async () => {
      const server = "https://kestil.example";
      const tasks = [
        { id: "a", kind: "upload", target: "/home/ana/Videos/旅行记录 2024.mp4", server, startedAt: "2025-03-14T09:20:00Z", status: "running", done: 310 * MB, total: 742 * MB },
        { id: "b", kind: "upload-folder", target: "/home/ana/Pictures/春季发布会", server, startedAt: "2025-03-14T08:00:00Z", finishedAt: "2025-03-14T08:03:12Z", status: "completed", resultUrl: "https://kestil.example/sites/Lm3x/", done: 96 * MB, total: 96 * MB, filesDone: 38, filesTotal: 38, filesSkipped: 4 },
        { id: "c", kind: "download", target: "https://kestil.example/d/Hq81sT", server, startedAt: "2025-03-13T17:40:00Z", finishedAt: "2025-03-13T17:41:09Z", status: "completed", outputPath: "/home/ana/Downloads/季度报告.pdf", done: 3.2 * MB, total: 3.2 * MB },
        { id: "d", kind: "download", target: "https://kestil.example/d/Zp0cWe", server, startedAt: "2025-03-13T11:02:00Z", finishedAt: "2025-03-13T11:05:00Z", status: "paused", done: 1.1 * 1073741824, total: 4.3 * 1073741824 },
        { id: "e", kind: "upload", target: "/home/ana/Documents/合同扫描件.zip", server, startedAt: "2025-03-12T15:30:00Z", status: "interrupted", done: 20 * MB, total: 61 * MB },
        { id: "f", kind: "download-folder", target: "https://kestil.example/sites/Pq7a/", server, startedAt: "2025-03-11T10:00:00Z", finishedAt: "2025-03-11T10:00:04Z", status: "failed", error: "链接已过期", done: 0, total: 0 }
      ];
      const p = await openPage(browser, { viewport: size, history: true, results: { taskHistory: { value: tasks } } });
      await p.screenshot(`history-${tag}`);
      written(`history-${tag}`);
      await p.close();
    });
  }
});
