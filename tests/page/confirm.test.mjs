// Work is not lost without asking: Discard asks first and Cancel is the
// default, closing the window while a transfer runs asks to pause it, and
// what the last session left paused is listed at start with Resume and Discard.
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

async function sent(p) {
  return (await p.calls("sendMessage")).map((args) => args[0]);
}

async function question(p) {
  return p.page.evaluate(() => ({
    open: document.getElementById("confirmDialog").open,
    title: document.getElementById("confirmTitle").textContent,
    note: document.getElementById("confirmNote").textContent,
    ok: document.getElementById("confirmOK").textContent,
    focused: document.activeElement && document.activeElement.id
  }));
}

const idle = { kind: "idle", server: "https://kestil.example", parallel: 3 };

describe("discarding a transfer", () => {
  // How the user leaves the question without discarding: each keeps the work.
  const ways = [
    ["Cancel", (p) => p.click("#confirmCancel")],
    ["Enter on the focused default", (p) => p.page.keyboard.press("Enter")],
    ["Escape", (p) => p.page.keyboard.press("Escape")]
  ];
  for (const [way, leave] of ways) {
    it("asks first, naming the transfer and what it reached; " + way + " keeps it", async () => {
      const p = await openPage(browser);
      await request(p, "/home/ana/movie.mp4");
      await p.receive({ kind: "progress", done: 12.3 * MB, total: 50 * MB }, idle);
      await p.click("#progressBox button[data-action=discardTask]");
      assert.deepEqual(await question(p), {
        open: true,
        title: "放弃这个传输？",
        note: "“movie.mp4”已完成 12.3 / 50.0 MB · 24%。放弃后已传输的部分会被删除，不能再继续。",
        ok: "放弃传输",
        focused: "confirmCancel"
      });
      await leave(p);
      await p.flush();
      assert.equal((await question(p)).open, false);
      assert.deepEqual(await sent(p), ["/home/ana/movie.mp4"], "nothing was discarded");
      await p.close();
    });
  }

  it("discards only on the dialog's own button, in the user's language, naming the first request of a resumed transfer", async () => {
    const p = await openPage(browser, { info: { language: "en" } });
    await request(p, "https://kestil.example/d/big");
    await p.receive({ kind: "progress", done: 2 * MB, total: 10 * MB }, idle);
    await request(p, "resume");
    await p.receive({ kind: "progress", done: 4.8 * MB, total: 10 * MB }, idle);
    await p.click("#progressBox button[data-action=discardTask]");
    const q = await question(p);
    assert.equal(q.note, "\"https://kestil.example/d/big\": 4.8 / 10.0 MB · 48% done. Discarding deletes what was transferred, and it cannot be resumed.");
    assert.equal(q.ok, "Discard");
    await p.click("#confirmOK");
    assert.deepEqual(await sent(p), ["https://kestil.example/d/big", "resume", "cancel"]);
    await p.close();
  });

  it("after discarding an upload whose link was shown, its card says the link will not work, in either language", async () => {
    const p = await openPage(browser);
    const url = "https://kestil.example/d/f98";
    await request(p, "/home/ana/report.pdf");
    await p.receive(
      { kind: "share", url, text: "上传完成后即可使用此链接", shareText: "我用 Kestil 给你发送了文件：\n" + url },
      { kind: "progress", done: 98 * MB, total: 100 * MB },
      idle
    );
    await p.click("#progressBox button[data-action=discardTask]");
    await p.click("#confirmOK");
    await p.receive({ kind: "message", text: "已取消：report.pdf" }, idle);
    const card = () => p.page.evaluate(() => {
      const c = document.querySelector(".row.share");
      const gone = c.querySelector(".share-void");
      return { void: c.classList.contains("void"), says: gone.hidden ? null : gone.textContent, copy: !c.querySelector(".share-copy").hidden };
    });
    assert.deepEqual(await card(), { void: true, says: "传输已放弃，此链接将无法使用。", copy: false });
    assert.equal(await p.disabled("#copy"), true, "the dead link is not offered for copying");
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.deepEqual(await card(), { void: true, says: "The transfer was discarded. This link will not work.", copy: false });
    await p.close();
  });

  it("a refused discard leaves the card's link alone", async () => {
    const p = await openPage(browser);
    const url = "https://kestil.example/d/keep";
    await request(p, "/home/ana/keep.bin");
    await p.receive({ kind: "share", url, text: "链接", shareText: url }, { kind: "progress", done: MB, total: 10 * MB }, idle);
    await p.click("#progressBox button[data-action=discardTask]");
    await p.click("#confirmOK");
    await p.receive({ kind: "error", text: "另一个客户端正在传输这个文件" }, idle);
    assert.equal(await p.page.locator(".row.share.void").count(), 0);
    await p.close();
  });
});

describe("closing the window while a transfer runs", () => {
  it("asks to pause and close; Cancel keeps the window, the action pauses and closes", async () => {
    const p = await openPage(browser);
    await request(p, "/home/ana/movie.mp4");
    await p.receive({ kind: "progress", done: 3 * MB, total: 10 * MB });
    await p.page.evaluate(() => { window.confirmClose(1); });
    await p.flush();
    assert.deepEqual(await question(p), {
      open: true, title: "关闭窗口？", note: "1 个传输正在进行。暂停并关闭？", ok: "暂停并关闭", focused: "confirmCancel"
    });
    assert.equal(await p.content("#confirmHint"), "下次打开窗口时可以继续。");
    await p.page.keyboard.press("Escape");
    await p.flush();
    assert.equal(await p.count("pauseAndClose"), 0);

    await p.page.evaluate(() => { window.confirmClose(3); });
    await p.flush();
    assert.equal((await question(p)).note, "3 个传输正在进行。暂停并关闭？");
    await p.click("#confirmOK");
    assert.equal(await p.count("pauseAndClose"), 1);
    await p.close();
  });

  it("says it in English with the English word", async () => {
    const p = await openPage(browser, { info: { language: "en" } });
    await p.page.evaluate(() => { window.confirmClose(2); });
    await p.flush();
    assert.deepEqual(await question(p), {
      open: true, title: "Close the window?", note: "2 transfers are running. Pause them and close?", ok: "Pause and close", focused: "confirmCancel"
    });
    await p.close();
  });
});

describe("what the last session left paused", () => {
  const paused = [{ kind: "upload", target: "/home/ana/movie.mp4", name: "movie.mp4", status: "paused", done: 12.3 * MB, total: 50 * MB }];

  async function listed(p) {
    return p.page.evaluate(() => {
      const list = document.getElementById("unfinished");
      if (!list) return null;
      return {
        title: list.querySelector(".unfinished-title").textContent,
        items: [...list.querySelectorAll(".unfinished-item")].map((item) => [
          item.querySelector("b").textContent,
          item.querySelector(".sub").textContent,
          [...item.querySelectorAll("button")].map((b) => b.textContent)
        ])
      };
    });
  }

  it("lists nothing when nothing was left", async () => {
    const p = await openPage(browser, { info: { unfinished: [] } });
    assert.equal(await listed(p), null);
    await p.close();
  });

  it("lists it with Resume and Discard, in either language", async () => {
    const p = await openPage(browser, { info: { unfinished: paused } });
    assert.deepEqual(await listed(p), {
      title: "上次有未完成的传输：",
      items: [["movie.mp4", "上传文件 · 12.3 / 50.0 MB · 24% · 已暂停", ["继续", "放弃"]]]
    });
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.deepEqual(await listed(p), {
      title: "Unfinished from last time:",
      items: [["movie.mp4", "Upload file · 12.3 / 50.0 MB · 24% · Paused", ["Resume", "Discard"]]]
    });
    await p.click("#unfinished button[data-action=resumeTask]");
    assert.deepEqual(await sent(p), ["resume"]);
    assert.deepEqual((await listed(p)).items, [["movie.mp4", "Upload file · 12.3 / 50.0 MB · 24% · Resumed", []]]);
    await p.close();
  });

  it("Discard asks first, and sends the discard only on the dialog's button", async () => {
    const p = await openPage(browser, { info: { unfinished: paused } });
    await p.click("#unfinished button[data-action=discardTask]");
    const q = await question(p);
    assert.equal(q.note, "“movie.mp4”已完成 12.3 / 50.0 MB · 24%。放弃后已传输的部分会被删除，不能再继续。");
    assert.equal(q.focused, "confirmCancel");
    await p.click("#confirmCancel");
    assert.deepEqual(await sent(p), []);
    await p.click("#unfinished button[data-action=discardTask]");
    await p.click("#confirmOK");
    assert.deepEqual(await sent(p), ["取消"]);
    assert.deepEqual((await listed(p)).items, [["movie.mp4", "上传文件 · 12.3 / 50.0 MB · 24% · 已放弃", []]]);
    await p.close();
  });
});
