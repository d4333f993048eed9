// One language on screen: after a switch, everything already drawn is drawn
// again in the new language, both ways, from the data each item keeps.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, MB } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function request(p, text) {
  await p.page.locator("#message").fill(text);
  await p.page.locator("#message").press("Enter");
  await p.flush();
}

async function switchTo(p, language) {
  await p.page.selectOption("#language", language);
  await p.flush();
}

async function boxes(p) {
  return p.page.evaluate(() => [...document.querySelectorAll("#thread .progress-box")].map((el) => [
    el.querySelector(".progress-label").textContent,
    el.querySelector(".progress-text").textContent,
    el.querySelector(".progress-eta").textContent
  ]));
}

const idle = { kind: "idle", server: "https://kestil.example", parallel: 3 };

describe("a language switch", () => {
  it("draws earlier boxes again, their completion time and file counts included, both ways", async () => {
    const p = await openPage(browser);
    await request(p, "/home/ana/photos");
    await p.receive({ kind: "progress", text: "正在发布目录", texts: { "zh-CN": "正在发布目录", en: "Uploading folder" }, done: 4 * MB, total: 4 * MB, filesDone: 5, filesTotal: 5, filesSkipped: 1 }, idle);
    await request(p, "/home/ana/a.bin");
    await p.receive({ kind: "progress", done: MB, total: 4 * MB }, { kind: "error", text: "服务器暂时不可用" }, idle);
    await request(p, "/home/ana/b.bin");
    await p.receive({ kind: "progress", done: MB, total: 4 * MB }, idle);
    const chinese = [
      ["已完成", "文件 5/5，跳过 1 · 4.0 / 4.0 MB · 100%", "完成于 09:30:00"],
      ["传输未完成", "1.0 / 4.0 MB · 25%", "传输未完成"],
      ["已暂停", "1.0 / 4.0 MB · 25%", "已暂停"]
    ];
    assert.deepEqual(await boxes(p), chinese);
    await switchTo(p, "en");
    assert.deepEqual(await boxes(p), [
      ["Completed", "Files 5/5, skipped 1 · 4.0 / 4.0 MB · 100%", "Completed at 09:30:00"],
      ["Transfer incomplete", "1.0 / 4.0 MB · 25%", "Transfer incomplete"],
      ["Paused", "1.0 / 4.0 MB · 25%", "Paused"]
    ]);
    await switchTo(p, "zh-CN");
    assert.deepEqual(await boxes(p), chinese);
    await p.close();
  });

  it("draws share cards again from both forms the host sent", async () => {
    const p = await openPage(browser);
    const url = "https://kestil.example/d/f1";
    await p.receive({
      kind: "share", url, text: "分享已就绪，可以直接发送下面的文字。", shareText: "我用 Kestil 给你发送了文件：\n" + url,
      shareTexts: {
        "zh-CN": { intro: "分享已就绪，可以直接发送下面的文字。", text: "我用 Kestil 给你发送了文件：\n" + url },
        en: { intro: "Ready to share. Send the text below.", text: "I sent you a file with Kestil:\n" + url }
      }
    });
    const card = () => p.page.evaluate(() => [
      document.querySelector(".share-intro").textContent,
      document.querySelector(".share-message").textContent
    ]);
    await switchTo(p, "en");
    assert.deepEqual(await card(), ["Ready to share. Send the text below.", "I sent you a file with Kestil:\n" + url]);
    await p.page.locator(".share-copy").click();
    assert.deepEqual(await p.copied(), ["I sent you a file with Kestil:\n" + url], "Copy copies what the card shows");
    await switchTo(p, "zh-CN");
    assert.deepEqual(await card(), ["分享已就绪，可以直接发送下面的文字。", "我用 Kestil 给你发送了文件：\n" + url]);
    await p.close();
  });

  it("draws an open question again", async () => {
    const p = await openPage(browser);
    await p.page.evaluate(() => { window.confirmClose(2); });
    await p.flush();
    // The select is behind the modal dialog; the switch comes the way the menu sends it.
    await p.page.evaluate(() => {
      const select = document.getElementById("language");
      select.value = "en";
      select.dispatchEvent(new Event("change"));
    });
    await p.flush();
    assert.equal(await p.content("#confirmNote"), "2 transfers are running. Pause them and close?");
    assert.equal(await p.content("#confirmCancel"), "Cancel");
    await p.close();
  });
});
