import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, MB } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const server = "https://kestil.example";
const stored = [
  { id: "t-live", kind: "upload", target: "/home/ana/Videos/trip.mp4", server, startedAt: "2025-03-14T09:00:00Z", updatedAt: "2025-03-14T09:10:00Z", status: "interrupted", done: 2 * MB, total: 10 * MB },
  { id: "t-done", kind: "upload-folder", target: "/home/ana/photos", server, startedAt: "2025-03-13T08:00:00Z", updatedAt: "2025-03-13T08:01:05Z", finishedAt: "2025-03-13T08:01:05Z", status: "completed", resultUrl: "https://kestil.example/sites/s1/", done: 3 * MB, total: 3 * MB, filesDone: 3, filesTotal: 3, filesSkipped: 1 },
  { id: "t-dl", kind: "download", target: "https://kestil.example/d/xyz", server, startedAt: "2025-03-14T07:00:00Z", updatedAt: "2025-03-14T07:00:09Z", finishedAt: "2025-03-14T07:00:09Z", status: "failed", error: "文件校验失败", outputPath: "/home/ana/Downloads/x.bin", done: 512, total: 2048 },
  { id: "t-odd", kind: "sync", target: "", server, startedAt: "2025-03-12T07:00:00Z", status: "running" }
];

async function rows(p) {
  return p.page.evaluate(() => [...document.querySelectorAll("#taskRows tr")].map((tr) => {
    const td = tr.querySelectorAll("td");
    return {
      id: tr.dataset.id,
      start: td[0].textContent,
      kind: td[1].querySelector(".task-kind").textContent,
      target: td[1].querySelector(".task-target").textContent,
      revealable: td[1].querySelectorAll(".reveal").length,
      status: td[2].textContent,
      size: td[3].textContent,
      result: td[4].textContent,
      details: [...td[5].querySelectorAll("details > div")].map((d) => d.textContent)
    };
  }));
}

describe("history mode", () => {
  it("merges stored tasks with live ones and shows every column", async () => {
    const p = await openPage(browser, { history: true, results: { taskHistory: { hold: true } } });
    const layout = await p.page.evaluate(() => ({
      body: document.body.className,
      conversation: document.getElementById("conversation").checkVisibility(),
      composer: document.querySelector(".composer").checkVisibility(),
      actions: document.getElementById("update").checkVisibility(),
      tasks: document.getElementById("tasksPane").checkVisibility(),
      brand: document.querySelector(".brand-title").checkVisibility(),
      subtitle: document.getElementById("identity").textContent
    }));
    assert.deepEqual(layout, { body: "history-window", conversation: false, composer: false, actions: false, tasks: true, brand: true, subtitle: "历史任务" });

    // The running window's own task arrives before the stored list.
    await p.receive({ kind: "task", task: { ...stored[0], status: "running", done: 6 * MB } });
    await p.settle("taskHistory", { value: stored });
    const got = await rows(p);
    assert.deepEqual(got.map((r) => r.id), ["t-live", "t-dl", "t-done", "t-odd"], "newest first");
    assert.deepEqual(got[0], {
      id: "t-live", start: "2025/03/14 09:00:00", kind: "上传文件", target: "/home/ana/Videos/trip.mp4", revealable: 1,
      status: "进行中", size: "6.0 MB / 10.0 MB", result: "—",
      details: ["服务器: https://kestil.example", "结束时间: —"]
    });
    assert.deepEqual(got[1], {
      id: "t-dl", start: "2025/03/14 07:00:00", kind: "下载文件", target: "https://kestil.example/d/xyz", revealable: 0,
      status: "失败", size: "512 B / 2.0 KB", result: "/home/ana/Downloads/x.bin复制",
      details: ["服务器: https://kestil.example", "结束时间: 2025/03/14 07:00:09", "用时: 9秒", "错误: 文件校验失败"]
    });
    assert.deepEqual(got[2], {
      id: "t-done", start: "2025/03/13 08:00:00", kind: "上传目录", target: "/home/ana/photos", revealable: 1,
      status: "已完成", size: "3.0 MB / 3.0 MB文件 3/3 · 跳过 1", result: "https://kestil.example/sites/s1/复制",
      details: ["服务器: https://kestil.example", "结束时间: 2025/03/13 08:01:05", "用时: 1分 5秒"]
    });
    assert.deepEqual(got[3], {
      id: "t-odd", start: "2025/03/12 07:00:00", kind: "正在传输", target: "—", revealable: 0,
      status: "进行中", size: "—", result: "—", details: ["服务器: https://kestil.example", "结束时间: —"]
    });
    assert.equal(await p.content("#taskCount"), "4 个任务");
    assert.equal(await p.visible("#taskEmpty"), false);

    // Later events change only the fields they carry.
    await p.receive({ kind: "task", task: { id: "t-live", status: "completed", finishedAt: "2025-03-14T09:20:00Z", done: 10 * MB, resultUrl: "https://kestil.example/f/trip" } });
    const live = (await rows(p))[0];
    assert.equal(live.target, "/home/ana/Videos/trip.mp4");
    assert.equal(live.status, "已完成");
    assert.equal(live.size, "10.0 MB / 10.0 MB");
    assert.deepEqual(live.details.slice(1), ["结束时间: 2025/03/14 09:20:00", "用时: 20分 0秒"]);

    // A stored task marked interrupted by the host, or of a status the page does not know, reads as incomplete.
    await p.receive({ kind: "task", task: { id: "t-odd", status: "interrupted" } }, { kind: "task", task: { id: "t-x", status: "strange", startedAt: "2025-03-01T00:00:00Z" } });
    const statuses = (await rows(p)).map((r) => r.status);
    assert.deepEqual(statuses.slice(-2), ["未完成", "未完成"]);
    await p.close();
  });

  it("opens results, reveals paths and copies values", async () => {
    const p = await openPage(browser, { history: true, results: { taskHistory: { value: stored } } });
    await p.click('#taskRows tr[data-id="t-done"] button.link');
    assert.deepEqual(await p.calls("openURL"), [["https://kestil.example/sites/s1/"]]);
    await p.click('#taskRows tr[data-id="t-dl"] td:nth-child(5) .reveal');
    assert.deepEqual(await p.calls("revealPath"), [["/home/ana/Downloads/x.bin"]]);
    const copy = p.page.locator('#taskRows tr[data-id="t-dl"] td:nth-child(5) button', { hasText: "复制" });
    await copy.click();
    await p.flush();
    assert.deepEqual(await p.copied(), ["/home/ana/Downloads/x.bin"]);
    assert.equal(await copy.textContent(), "已复制");
    await p.advance(1200);
    assert.equal(await copy.textContent(), "复制");
    await p.close();
  });

  it("offers Resume and Discard on the rows that can take them", async () => {
    const p = await openPage(browser, { history: true, results: { taskHistory: { value: stored } } });
    const offered = await p.page.evaluate(() => [...document.querySelectorAll("#taskRows tr")].map((tr) =>
      [tr.dataset.id, [...tr.querySelectorAll(".task-actions button")].map((b) => b.textContent)]));
    assert.deepEqual(offered, [["t-live", ["继续", "丢弃"]], ["t-dl", ["继续", "丢弃"]], ["t-done", []], ["t-odd", []]]);
    await p.click('#taskRows tr[data-id="t-live"] .task-resume');
    await p.click('#taskRows tr[data-id="t-dl"] .task-discard');
    assert.deepEqual(await p.calls("taskAction"), [["resume", "t-live"], ["discard", "t-dl"]]);
    // Once it runs again, the row offers neither.
    await p.receive({ kind: "task", task: { id: "t-live", status: "running" } });
    assert.equal(await p.page.locator('#taskRows tr[data-id="t-live"] .task-actions').count(), 0);
    await p.close();
  });

  it("renders once after a batch of events and keeps at most 200 rows", async () => {
    const p = await openPage(browser, { history: true });
    assert.equal(await p.content("#taskEmpty"), "还没有传输任务，发送文件或目录后会显示在这里。");
    assert.equal(await p.visible("#taskEmpty"), true);
    assert.equal(await p.content("#taskCount"), "0 个任务");
    const sameStep = await p.page.evaluate(() => {
      for (let i = 0; i < 205; i++) {
        const n = String(i).padStart(3, "0");
        window.receive({ kind: "task", task: { id: "t" + n, kind: "upload", target: "/f/" + n, status: "completed", startedAt: "2025-01-01T00:00:00." + n + "Z" } });
      }
      return document.querySelectorAll("#taskRows tr").length;
    });
    assert.equal(sameStep, 0, "nothing is drawn within the script step");
    await p.flush();
    const shown = await p.page.evaluate(() => [...document.querySelectorAll("#taskRows tr")].map((tr) => tr.dataset.id));
    assert.equal(shown.length, 200);
    assert.equal(shown[0], "t204");
    assert.equal(shown[199], "t005");
    assert.equal(await p.content("#taskCount"), "200 个任务");
    await p.close();
  });

  it("labels sizes", async () => {
    const p = await openPage(browser, { history: true });
    const cases = [[0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [MB - 1, "1024.0 KB"], [MB, "1.0 MB"], [1073741823, "1024.0 MB"], [1073741824, "1.00 GB"], [5.5 * 1073741824, "5.50 GB"]];
    for (const [n, want] of cases) assert.equal(await p.page.evaluate((n) => modules.tasks.sizeLabel(n), n), want, String(n));
    await p.close();
  });

  it("speaks English and shows a failed read", async () => {
    const p = await openPage(browser, { history: true, info: { language: "en" }, results: { taskHistory: { reject: "无法读取历史记录" } } });
    assert.equal(await p.content("#identity"), "Task history");
    assert.equal(await p.content("#taskHistoryNote"), "Last 200 transfers · Stored on this computer");
    assert.deepEqual(await p.page.locator("#taskHeaders th").allTextContents(), ["Started", "Content", "Status", "Size / progress", "Result link / saved location", "Details"]);
    assert.equal(await p.content("#taskEmpty"), "无法读取历史记录");
    await p.receive({ kind: "task", task: { ...stored[1] } });
    const row = (await rows(p))[0];
    assert.equal(row.kind, "Upload folder");
    assert.equal(row.status, "Completed");
    assert.equal(row.size, "3.0 MB / 3.0 MBFiles 3/3 · skipped 1");
    assert.equal(row.start, "03/13/2025, 08:00:00");
    await p.close();
  });

  it("is ignored by the chat window", async () => {
    const p = await openPage(browser);
    await p.receive({ kind: "task", task: stored[0] });
    assert.equal(await p.page.locator("#thread .row").count(), 0);
    assert.equal(await p.page.locator("#taskRows tr").count(), 0);
    await p.close();
  });
});
