// The progress box as the user reads it after the request has ended: what it
// reached, the controls of its state, and what it says once a later request
// carried the transfer on.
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

// Every box in the conversation, oldest first.
async function boxes(p) {
  return p.page.evaluate(() => [...document.querySelectorAll("#thread .progress-box")].map((el) => ({
    label: el.querySelector(".progress-label").textContent,
    text: el.querySelector(".progress-text").textContent,
    eta: el.querySelector(".progress-eta").textContent,
    bar: el.querySelector("progress").hidden ? "hidden" : Number(el.querySelector("progress").value),
    state: [...el.classList].filter((c) => c.startsWith("final-")).join(" "),
    controls: [...el.querySelectorAll(".progress-actions:not([hidden]) button")].map((b) => b.textContent)
  })));
}

async function sent(p) {
  return (await p.calls("sendMessage")).map((args) => args[0]);
}

const idle = { kind: "idle", server: "https://kestil.example", parallel: 3 };
const failure = { kind: "error", text: "服务器暂时不可用" };

describe("box states and controls", () => {
  it("a running box offers Pause, which pauses the task", async () => {
    const p = await openPage(browser);
    await request(p, "/home/ana/movie.mp4");
    await p.receive({ kind: "progress", done: 3 * MB, total: 10 * MB });
    assert.deepEqual((await boxes(p)).at(-1).controls, ["暂停"]);
    await p.click("#progressBox .progress-actions button");
    assert.equal(await p.count("pauseTask"), 1);
    await p.close();
  });

  it("a failed box keeps the bytes it reached, turns red and offers Retry and Discard", async () => {
    const p = await openPage(browser);
    await request(p, "/home/ana/movie.mp4");
    await p.receive({ kind: "progress", done: 4.8 * MB, total: 10 * MB }, failure, idle);
    assert.deepEqual((await boxes(p)).at(-1), {
      label: "传输未完成", text: "4.8 / 10.0 MB · 48%", eta: "传输未完成", bar: 48,
      state: "final-failed", controls: ["重试", "放弃"]
    });
    const color = await p.page.evaluate(() => getComputedStyle(document.querySelector("#progressBox .progress-label")).color);
    assert.equal(color, "rgb(153, 64, 56)");

    await p.click("#progressBox button[data-action=retryTask]");
    assert.deepEqual(await sent(p), ["/home/ana/movie.mp4", "/home/ana/movie.mp4"]);
    await p.receive({ kind: "progress", done: 4.8 * MB, total: 10 * MB }, failure, idle);
    await p.click("#progressBox button[data-action=discardTask]");
    await p.click("#confirmOK");
    assert.deepEqual((await sent(p)).at(-1), "取消");
    await p.close();
  });

  it("a request that fails before any byte shows no bar at all", async () => {
    const p = await openPage(browser);
    await request(p, "https://kestil.example/d/abc");
    await p.receive({ kind: "stage", text: "正在连接" }, failure, idle);
    const b = (await boxes(p)).at(-1);
    assert.equal(b.bar, "hidden");
    assert.equal(b.state, "final-failed");
    await p.close();
  });

  it("a paused box offers Resume and Discard; once a later box finishes, it says so", async () => {
    const p = await openPage(browser);
    await request(p, "/home/ana/movie.mp4");
    await p.receive({ kind: "progress", done: 4.8 * MB, total: 10 * MB }, idle);
    assert.deepEqual((await boxes(p)).at(-1), {
      label: "已暂停", text: "4.8 / 10.0 MB · 48%", eta: "已暂停", bar: 48, state: "final-paused", controls: ["继续", "放弃"]
    });
    await p.click("#progressBox button[data-action=resumeTask]");
    assert.deepEqual((await sent(p)).at(-1), "继续");
    await p.receive({ kind: "progress", done: 7 * MB, total: 10 * MB }, idle);
    await request(p, "继续");
    await p.receive({ kind: "progress", done: 10 * MB, total: 10 * MB }, idle);
    const all = await boxes(p);
    assert.deepEqual(all.map((b) => [b.label, b.eta, b.state, b.controls.length]), [
      ["已在后面的请求中完成", "", "final-continued", 0],
      ["已在后面的请求中完成", "", "final-continued", 0],
      ["已完成", all[2].eta, "final-done", 0]
    ]);
    assert.ok(!all.some((b) => /暂停/.test(b.label + b.eta)));

    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.deepEqual((await boxes(p)).map((b) => b.label), ["Finished in a later request", "Finished in a later request", "Completed"]);
    await p.close();
  });

  it("Discard sends the command in the user's language and the box then says it was dropped", async () => {
    const p = await openPage(browser, { info: { language: "en" } });
    await request(p, "https://kestil.example/d/big");
    await p.receive({ kind: "progress", done: 4.8 * MB, total: 10 * MB }, idle);
    await p.click("#progressBox button[data-action=discardTask]");
    await p.click("#confirmOK");
    assert.deepEqual((await sent(p)).at(-1), "cancel");
    await p.receive({ kind: "message", text: "Cancelled: big.bin" }, idle);
    const dropped = (await boxes(p))[0];
    assert.deepEqual([dropped.label, dropped.eta, dropped.state, dropped.controls], ["Cancelled", "", "final-continued", []]);

    // A refused discard leaves the box as it was.
    await request(p, "https://kestil.example/d/other");
    await p.receive({ kind: "progress", done: MB, total: 10 * MB }, idle);
    await p.click("#progressBox button[data-action=discardTask]");
    await p.click("#confirmOK");
    await p.receive({ kind: "error", text: "Another client is transferring this file" }, idle);
    assert.equal((await boxes(p))[1].state, "final-paused");
    await p.close();
  });

  it("a paused box continued by a request that pauses again says it was continued", async () => {
    const p = await openPage(browser);
    await request(p, "/home/ana/movie.mp4");
    await p.receive({ kind: "progress", done: 2 * MB, total: 10 * MB }, idle);
    await request(p, "/home/ana/movie.mp4");
    await p.receive({ kind: "progress", done: 5 * MB, total: 10 * MB }, idle);
    await request(p, "/home/ana/other.bin");
    await p.receive({ kind: "progress", done: MB, total: 10 * MB }, idle);
    assert.deepEqual((await boxes(p)).map((b) => b.label), ["已在后面的请求中继续", "已暂停", "已暂停"]);
    await p.close();
  });

  it("an older box re-says its words in the chosen language", async () => {
    const p = await openPage(browser);
    await request(p, "/home/ana/a.bin");
    await p.receive({ kind: "progress", done: MB, total: 4 * MB }, failure, idle);
    await request(p, "/home/ana/b.bin");
    await p.receive({ kind: "progress", done: MB, total: 4 * MB }, idle);
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.deepEqual((await boxes(p)).map((b) => [b.label, b.eta]), [
      ["Transfer incomplete", "Transfer incomplete"], ["Paused", "Paused"]
    ]);
    await p.close();
  });
});

describe("opening a downloaded file", () => {
  it("offers Open beside the folder button only for the file the host names", async () => {
    const p = await openPage(browser, { results: { openPath: { reject: "这个文件不能直接打开，请在文件夹中查看" } } });
    await request(p, "https://kestil.example/d/abc");
    await p.receive(
      { kind: "message", text: "保存到：/home/ana/Downloads/a.sh" },
      { kind: "progress", done: 13, total: 13 },
      { kind: "message", text: "已保存到 /home/ana/Downloads/a.sh", outputPath: "/home/ana/Downloads/a.sh" },
      { kind: "openable", path: "/home/ana/Downloads/other.bin" },
      { kind: "openable", path: "relative/a.sh" }
    );
    assert.equal(await p.page.locator("button.open-file").count(), 0);
    await p.receive({ kind: "openable", path: "/home/ana/Downloads/a.sh" }, { kind: "openable", path: "/home/ana/Downloads/a.sh" }, idle);
    const buttons = await p.page.evaluate(() => [...document.querySelectorAll(".progress-result .path button")].map((b) => b.className));
    assert.deepEqual(buttons, ["reveal", "open-file"]);
    assert.equal(await p.page.locator(".row.bot button.open-file").count(), 0, "only the box's result line");
    await p.click("button.open-file");
    assert.deepEqual(await p.calls("openPath"), [["/home/ana/Downloads/a.sh"]]);
    assert.deepEqual(await p.page.locator(".progress-result .reveal-status").allTextContents(), ["这个文件不能直接打开，请在文件夹中查看"]);
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.equal(await p.content("button.open-file"), "Open");
    await p.close();
  });
});

describe("box sizes", () => {
  const cases = [
    [13, 13, "13 / 13 B · 100%"],
    [0, 900, "0 / 900 B · 0%"],
    [20 * 1024, 50 * 1024, "20.0 / 50.0 KB · 40%"],
    [0.05 * MB, 0.1 * MB, "0.1 / 0.1 MB · 50%"],
    [MB, 3 * MB, "1.0 / 3.0 MB · 33%"]
  ];
  it("uses B or KB below a tenth of a megabyte", async () => {
    const p = await openPage(browser);
    for (const [done, total, want] of cases) {
      await request(p, "/home/ana/" + total);
      await p.receive({ kind: "progress", done, total });
      assert.equal(await p.content("#progressText"), want, `${done} of ${total}`);
      await p.receive(idle);
    }
    await p.close();
  });
});

describe("conversation order and scrolling", () => {
  it("a request's lines stay under it even when a queued download stands below", async () => {
    const p = await openPage(browser);
    await request(p, "https://kestil.example/d/one");
    await p.receive({ kind: "open-download", url: "https://kestil.example/d/two" });
    await p.receive({ kind: "message", text: "保存到：/home/ana/one.bin" }, { kind: "progress", done: MB, total: 2 * MB });
    const order = await p.page.evaluate(() => [...document.querySelectorAll("#thread > .row")].map((r) => r.querySelector(".bubble") ? r.querySelector(".bubble").textContent : r.querySelector(".progress-box") ? "box" : "?"));
    assert.deepEqual(order, ["https://kestil.example/d/one", "保存到：/home/ana/one.bin", "box", "https://kestil.example/d/two"]);
    await p.close();
  });

  it("follows the newest line when the box grows after the last message", async () => {
    const p = await openPage(browser, { viewport: { width: 760, height: 560 } });
    for (let i = 0; i < 12; i++) await p.receive({ kind: "message", text: "第 " + i + " 行" });
    await request(p, "https://kestil.example/d/folder");
    await p.receive(
      { kind: "progress", text: "正在下载目录", done: 4 * MB, total: 4 * MB, filesDone: 3, filesTotal: 3 },
      { kind: "message", text: "已保存到 /home/ana/Downloads/folder", outputPath: "/home/ana/Downloads/folder" },
      idle
    );
    await p.advance(100);
    const gap = await p.page.evaluate(() => {
      const c = document.getElementById("conversation");
      return c.scrollHeight - c.scrollTop - c.clientHeight;
    });
    assert.ok(gap <= 1, "hidden below the view: " + gap + "px");
    await p.close();
  });
});

describe("box screenshots", () => {
  const states = {
    running: [{ kind: "progress", done: 4.8 * MB, total: 10 * MB }],
    paused: [{ kind: "progress", done: 4.8 * MB, total: 10 * MB }, idle],
    failed: [{ kind: "progress", done: 4.8 * MB, total: 10 * MB }, failure, idle],
    done: [
      { kind: "message", text: "保存到：/home/ana/Downloads/movie.mp4" },
      { kind: "progress", done: 13, total: 13 },
      { kind: "message", text: "已保存到 /home/ana/Downloads/movie.mp4", outputPath: "/home/ana/Downloads/movie.mp4" },
      { kind: "openable", path: "/home/ana/Downloads/movie.mp4" },
      idle
    ]
  };
  for (const [name, events] of Object.entries(states)) {
    it(name, async () => {
      const p = await openPage(browser, { viewport: { width: 760, height: 560 } });
      await request(p, "https://kestil.example/d/abc");
      await p.receive(...events);
      await p.screenshot("box-" + name);
      await p.close();
    });
  }
});
