import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, MB } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function startRequest(p, text = "/home/ana/movie.mp4") {
  await p.page.locator("#message").fill(text);
  await p.page.locator("#message").press("Enter");
  await p.waitCalls("sendMessage");
  await p.flush();
}

async function box(p) {
  return p.page.evaluate(() => {
    const bar = document.getElementById("progress");
    return {
      label: document.getElementById("progressLabel").textContent,
      text: document.getElementById("progressText").textContent,
      eta: document.getElementById("progressEta").textContent,
      bar: bar.hasAttribute("value") ? Number(bar.value) : "indeterminate",
      shown: !document.getElementById("progressBox").hidden
    };
  });
}

describe("stage and progress rendering", () => {
  const cases = [
    {
      name: "hashing stage shows bytes read",
      events: [{ kind: "stage", text: "正在计算校验和", done: 5 * MB, total: 20 * MB }],
      want: { label: "正在计算校验和", text: "5.0 / 20.0 MB · 25%", bar: 25, eta: "" }
    },
    {
      name: "stage without total before any progress is indeterminate",
      events: [{ kind: "stage", text: "正在准备上传" }],
      want: { label: "正在准备上传", text: "", bar: "indeterminate", eta: "" }
    },
    {
      name: "plain progress rounds the percentage down",
      events: [{ kind: "progress", done: 1048575, total: 3 * MB }],
      want: { label: "正在传输", text: "1.0 / 3.0 MB · 33%", bar: 100 * 1048575 / (3 * MB) }
    },
    {
      name: "progress at the total is confirming",
      events: [{ kind: "progress", done: 2 * MB, total: 2 * MB }],
      want: { label: "正在确认完成", text: "2.0 / 2.0 MB · 100%", bar: 100, eta: "正在确认完成" }
    },
    {
      name: "folder text in the other language is shown in the current one",
      events: [{ kind: "progress", text: "Uploading folder", done: MB, total: 4 * MB, filesDone: 1, filesTotal: 3 }],
      want: { label: "正在发布目录", text: "文件 1/3 · 1.0 / 4.0 MB · 25%" }
    },
    {
      name: "batch upload with skipped files",
      events: [{ kind: "progress", text: "正在批量上传", done: 3 * MB, total: 6 * MB, filesDone: 2, filesTotal: 5, filesSkipped: 1 }],
      want: { label: "正在批量上传", text: "文件 2/5，跳过 1 · 3.0 / 6.0 MB · 50%" }
    },
    {
      name: "folder download label",
      events: [{ kind: "progress", text: "正在下载目录", total: 8 * MB }],
      want: { label: "正在下载目录", text: "0.0 / 8.0 MB · 0%", bar: 0 }
    },
    {
      name: "other texts stay as they are",
      events: [{ kind: "progress", text: "正在上传 a.bin", done: MB, total: 10 * MB }],
      want: { label: "正在上传 a.bin", text: "1.0 / 10.0 MB · 10%" }
    },
    {
      name: "a progress event without a total is ignored",
      events: [{ kind: "progress", done: 5 }],
      want: { shown: false }
    },
    {
      name: "progress leaves the hashing state, a later plain stage keeps the bar",
      events: [
        { kind: "stage", text: "正在计算校验和", done: MB, total: 4 * MB },
        { kind: "progress", done: 2 * MB, total: 4 * MB },
        { kind: "stage", text: "正在等待服务器校验" }
      ],
      want: { label: "正在等待服务器校验", text: "2.0 / 4.0 MB · 50%", bar: 50 }
    }
  ];

  it("renders each case", async () => {
    const p = await openPage(browser);
    for (const c of cases) {
      await startRequest(p, "/home/ana/" + c.name);
      await p.receive(...c.events);
      const got = await box(p);
      for (const [key, value] of Object.entries(c.want)) {
        if (typeof value === "number") assert.ok(Math.abs(got[key] - value) < 1e-9, `${c.name}: ${key} ${got[key]} != ${value}`);
        else assert.equal(got[key], value, `${c.name}: ${key}`);
      }
      await p.receive({ kind: "idle", server: "https://kestil.example", parallel: 3 });
    }
    await p.close();
  });

  it("keeps a finished box under its request and starts a fresh one", async () => {
    const p = await openPage(browser);
    await startRequest(p, "/home/ana/one.bin");
    await p.receive({ kind: "progress", done: MB, total: MB }, { kind: "idle" });
    await startRequest(p, "/home/ana/two.bin");
    const state = await p.page.evaluate(() => ({
      boxes: document.querySelectorAll(".progress-box").length,
      withID: document.querySelectorAll("#progressBox").length,
      current: document.getElementById("progressBox").hidden,
      oldLabel: document.querySelector(".row.you .progress-box .progress-label").textContent
    }));
    assert.deepEqual(state, { boxes: 2, withID: 1, current: true, oldLabel: "已完成" });
    await p.close();
  });

  it("shows a produced file in the result line instead of a message", async () => {
    const p = await openPage(browser);
    await startRequest(p, "https://kestil.example/d/abc");
    await p.receive(
      { kind: "progress", done: 3 * MB, total: 4 * MB },
      { kind: "message", text: "已保存到 /home/ana/Downloads/report.pdf", outputPath: "/home/ana/Downloads/report.pdf" }
    );
    const got = await box(p);
    assert.equal(got.label, "已完成");
    assert.equal(got.bar, 100);
    const result = await p.page.evaluate(() => {
      const line = document.querySelector("#progressBox .progress-result");
      return { hidden: line.hidden, text: line.textContent, path: line.querySelector(".path")?.firstChild.textContent };
    });
    assert.deepEqual(result, { hidden: false, text: "已保存到 /home/ana/Downloads/report.pdf", path: "/home/ana/Downloads/report.pdf" });
    assert.equal(await p.page.locator(".row.bot").count(), 0, "no message row is added");
    await p.receive({ kind: "idle" });
    assert.equal((await box(p)).label, "已完成");
    await p.close();
  });
});

describe("estimate line", () => {
  it("walks through calculating, rate, waiting, restart, confirming and completed", async () => {
    const p = await openPage(browser);
    await startRequest(p);
    await p.receive({ kind: "progress", done: 0, total: 100 * MB });
    assert.equal((await box(p)).eta, "速度 / 预计剩余时间：计算中…");

    await p.advance(2000);
    await p.receive({ kind: "progress", done: 20 * MB, total: 100 * MB });
    assert.equal((await box(p)).eta, "10.0 MB/s · 预计剩余 8秒 · 预计完成 09:30:10");

    // Without new bytes the line is refreshed every second and gives up after 15 s.
    await p.advance(15000);
    assert.equal((await box(p)).eta, "10.0 MB/s · 预计剩余 8秒 · 预计完成 09:30:25");
    await p.advance(1000);
    assert.equal((await box(p)).eta, "等待传输数据，预计完成时间计算中…");

    // The next file of a folder changes the total: the estimate starts over.
    await p.receive({ kind: "progress", done: 21 * MB, total: 300 * MB });
    assert.equal((await box(p)).eta, "速度 / 预计剩余时间：计算中…");
    await p.advance(4000);
    await p.receive({ kind: "progress", done: 23 * MB, total: 300 * MB });
    assert.equal((await box(p)).eta, "512.0 KB/s · 预计剩余 9分 14秒 · 预计完成 09:39:36");

    await p.receive({ kind: "progress", done: 300 * MB, total: 300 * MB });
    assert.deepEqual(await box(p), { label: "正在确认完成", text: "300.0 / 300.0 MB · 100%", eta: "正在确认完成", bar: 100, shown: true });

    await p.advance(3000);
    await p.receive({ kind: "link", text: "下载链接", url: "https://kestil.example/f/x" }, { kind: "idle" });
    const done = await box(p);
    assert.equal(done.label, "已完成");
    assert.equal(done.eta, "完成于 09:30:25");
    await p.close();
  });

  it("restarts when the skipped count changes or done goes down", async () => {
    const p = await openPage(browser);
    await startRequest(p);
    const value = () => p.page.evaluate(() => modules.request.estimate.samples.length);
    await p.receive({ kind: "progress", done: MB, total: 10 * MB, filesTotal: 3, filesDone: 0 });
    await p.advance(1000);
    await p.receive({ kind: "progress", done: 2 * MB, total: 10 * MB, filesTotal: 3, filesDone: 1 });
    assert.equal(await value(), 2);
    await p.receive({ kind: "progress", done: 3 * MB, total: 10 * MB, filesTotal: 3, filesDone: 2, filesSkipped: 1 });
    assert.equal(await value(), 1, "a new skipped count starts over");
    await p.advance(1000);
    await p.receive({ kind: "progress", done: 4 * MB, total: 10 * MB, filesTotal: 3, filesDone: 2, filesSkipped: 1 });
    assert.equal(await value(), 2);
    await p.receive({ kind: "progress", done: 1 * MB, total: 10 * MB, filesTotal: 3, filesDone: 2, filesSkipped: 1 });
    assert.equal(await value(), 1, "done going down starts over");
    // Old samples fall out of the 20-second window, two always stay.
    for (let i = 2; i <= 8; i++) {
      await p.advance(5000);
      await p.receive({ kind: "progress", done: i * MB, total: 10 * MB, filesTotal: 3, filesDone: 2, filesSkipped: 1 });
    }
    const span = await p.page.evaluate(() => {
      const s = modules.request.estimate.samples;
      return s[s.length - 1][0] - s[0][0];
    });
    assert.ok(span <= 25000 && span >= 20000, "window spans " + span);
    await p.close();
  });

  it("says paused or failed when the request ends that way", async () => {
    const cases = [
      { name: "paused", tail: [{ kind: "message", text: "已暂停。输入“继续”可以恢复传输。" }, { kind: "idle" }], label: "已暂停", eta: "已暂停" },
      { name: "failed", tail: [{ kind: "error", text: "网络连接中断" }, { kind: "idle" }], label: "传输未完成", eta: "传输未完成" },
      { name: "paused while hashing", head: [{ kind: "stage", text: "正在计算校验和", done: 4 * MB, total: 4 * MB }], tail: [{ kind: "idle" }], label: "已暂停", eta: "已暂停" }
    ];
    const p = await openPage(browser);
    for (const c of cases) {
      await startRequest(p, "/home/ana/" + c.name);
      await p.receive(...(c.head || [{ kind: "progress", done: MB, total: 4 * MB }]), ...c.tail);
      const got = await box(p);
      assert.equal(got.label, c.label, c.name);
      assert.equal(got.eta, c.eta, c.name);
    }
    const errorRows = await p.page.locator(".row.error .bubble").allTextContents();
    assert.equal(errorRows.length, 1);
    assert.match(errorRows[0], /^网络连接中断/);
    await p.close();
  });

  it("formats durations", async () => {
    const p = await openPage(browser);
    const cases = [
      [0, "0秒", "0s"], [400, "1秒", "1s"], [59000, "59秒", "59s"], [59001, "1分 0秒", "1m 0s"],
      [125000, "2分 5秒", "2m 5s"], [3599000, "59分 59秒", "59m 59s"], [3600000, "1小时 0分", "1h 0m"],
      [3661000, "1小时 2分", "1h 2m"], [7200000 + 30 * 60000, "2小时 30分", "2h 30m"]
    ];
    for (const [ms, zh, en] of cases) {
      const got = await p.page.evaluate((ms) => {
        const out = [];
        for (const lang of ["zh-CN", "en"]) {
          modules.core.setPageLanguage(lang);
          out.push(modules.core.duration(ms));
        }
        modules.core.setPageLanguage("zh-CN");
        return out;
      }, ms);
      assert.deepEqual(got, [zh, en], `${ms} ms`);
    }
    await p.close();
  });

  it("writes the English estimate with its own words", async () => {
    const p = await openPage(browser, { info: { language: "en" } });
    await startRequest(p);
    await p.receive({ kind: "progress", done: 0, total: 700 * MB });
    await p.advance(1000);
    await p.receive({ kind: "progress", done: 4 * MB, total: 700 * MB });
    assert.equal((await box(p)).eta, "4.0 MB/s · About 2m 54s left · Estimated finish 09:32:55");
    await p.close();
  });
});
