import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, MB } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function advanced(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $("advancedDialog").open,
      policy: $("expiryPolicy").textContent,
      note: $("notificationNote").textContent,
      max: $("uploadExpiry").max,
      expiry: $("uploadExpiry").value,
      encrypt: $("encryptUpload").checked,
      upload: [$("notifyUpload").checked, $("notifyUpload").disabled],
      download: [$("notifyDownload").checked, $("notifyDownload").disabled],
      error: $("advancedError").textContent,
      marked: $("advanced").classList.contains("marked")
    };
  });
}

describe("share cards", () => {
  it("updates the card of a link in place and copies its message", async () => {
    const p = await openPage(browser);
    const url = "https://kestil.example/f/abc";
    await p.receive({ kind: "share", url, text: "分享已就绪，可以直接发送下面的文字。", shareText: "我用 Kestil 给你发送了文件：\n" + url + "\n有效期 7 天" });
    const cards = () => p.page.evaluate(() => [...document.querySelectorAll(".share-card")].map((c) => ({
      intro: c.querySelector(".share-intro").hidden ? null : c.querySelector(".share-intro").textContent,
      message: c.querySelector(".share-message").textContent,
      copy: c.querySelector(".share-copy").title
    })));
    assert.deepEqual(await cards(), [{ intro: "分享已就绪，可以直接发送下面的文字。", message: "我用 Kestil 给你发送了文件：\n" + url + "\n有效期 7 天", copy: "复制分享文案" }]);
    assert.equal(await p.disabled("#copy"), false);

    await p.receive({ kind: "share", url, text: "分享链接已更新：" + url });
    assert.deepEqual(await cards(), [{ intro: null, message: "分享链接已更新：" + url, copy: "复制分享文案" }]);

    await p.receive({ kind: "share", url: "https://kestil.example/sites/s1/", text: "目录已发布", shareText: "目录链接" }, { kind: "message", text: "其他消息照常显示" });
    assert.equal((await cards()).length, 2);
    assert.equal(await p.content(".row.bot:last-child .bubble"), "其他消息照常显示");

    await p.click("#copy");
    assert.deepEqual(await p.copied(), ["https://kestil.example/sites/s1/"], "the last share link is the page's last link");

    const first = p.page.locator(".share-copy").first();
    await first.click();
    await p.flush();
    assert.deepEqual((await p.copied())[1], "分享链接已更新：" + url);
    assert.equal(await first.textContent(), "✓");
    await p.advance(1200);
    assert.equal(await first.textContent(), "⧉");

    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.equal((await cards())[0].copy, "Copy sharing message");
    assert.equal(await first.getAttribute("aria-label"), "Copy sharing message");
    await p.close();
  });
});

describe("upload options", () => {
  const cases = [
    {
      name: "guest on a server without a policy",
      settings: { options: { encrypt: true, notifyUpload: true, notifyDownload: true, expiryHours: 12 }, capabilities: {}, email: "" },
      want: { policy: "服务器默认：匿名 1 天 · 注册 7 天", note: "邮件通知需先使用邮箱登录。", max: "24", expiry: "12", encrypt: true, upload: [true, true], download: [true, true] }
    },
    {
      name: "signed in, notifications off on the server",
      settings: { options: {}, capabilities: { sharingPolicy: { anonymousHours: 48, registeredHours: 720 }, shareNotifications: { supported: false } }, email: "ana@example.com" },
      want: { policy: "服务器默认：匿名 2 天 · 注册 30 天", note: "此服务器暂未开启邮件通知。", max: "720", expiry: "0", encrypt: false, upload: [false, true], download: [false, true] }
    },
    {
      name: "signed in with notifications",
      settings: { options: { notifyDownload: true, expiryHours: 72 }, capabilities: { shareNotifications: { supported: true } }, email: "ana@example.com" },
      want: { policy: "服务器默认：匿名 1 天 · 注册 7 天", note: "通知发送到：ana@example.com", max: "168", expiry: "72", encrypt: false, upload: [false, false], download: [true, false] }
    }
  ];

  it("fills the dialog from the server's settings", async () => {
    const p = await openPage(browser);
    for (const c of cases) {
      await p.setResult("uploadSettings", { value: c.settings });
      await p.click("#advanced");
      const got = await advanced(p);
      assert.equal(got.open, true, c.name);
      for (const [key, value] of Object.entries(c.want)) assert.deepEqual(got[key], value, `${c.name}: ${key}`);
      await p.click("#advancedCancel");
      assert.equal((await advanced(p)).open, false);
    }
    assert.equal(await p.count("saveUploadSettings"), 0);
    await p.close();
  });

  it("validates the lifetime, saves and marks the button while an option is on", async () => {
    const p = await openPage(browser, { results: { uploadSettings: { value: cases[0].settings } } });
    await p.click("#advanced");
    for (const bad of ["2.5", "25", "-1", ""]) {
      await p.page.locator("#uploadExpiry").fill(bad);
      await p.click("#advancedSave");
      assert.equal((await advanced(p)).error, "请选择有效的期限", JSON.stringify(bad));
      assert.equal((await advanced(p)).open, true);
    }
    assert.equal(await p.count("saveUploadSettings"), 0);

    await p.page.locator("#uploadExpiry").fill("24");
    await p.setResult("saveUploadSettings", { reject: "有效期范围为 1–8760 小时，0 表示服务器默认" });
    await p.click("#advancedSave");
    assert.equal((await advanced(p)).error, "有效期范围为 1–8760 小时，0 表示服务器默认");
    assert.equal((await advanced(p)).open, true);

    await p.setResult("saveUploadSettings", { value: undefined });
    await p.click("#advancedSave");
    // Disabled notification boxes are saved as off whatever they show.
    assert.deepEqual(await p.calls("saveUploadSettings"), [
      [{ encrypt: true, notifyUpload: false, notifyDownload: false, expiryHours: 24 }],
      [{ encrypt: true, notifyUpload: false, notifyDownload: false, expiryHours: 24 }]
    ]);
    assert.equal((await advanced(p)).open, false);
    assert.equal((await advanced(p)).marked, true);

    await p.setResult("uploadSettings", { value: cases[2].settings });
    await p.click("#advanced");
    assert.equal((await advanced(p)).error, "", "the error line starts empty");
    await p.page.locator("#notifyDownload").uncheck();
    await p.page.locator("#uploadExpiry").fill("0");
    await p.click("#advancedSave");
    assert.deepEqual((await p.calls("saveUploadSettings"))[2], [{ encrypt: false, notifyUpload: false, notifyDownload: false, expiryHours: 0 }]);
    assert.equal((await advanced(p)).marked, false);
    await p.close();
  });

  it("writes the policy line in English", async () => {
    const p = await openPage(browser, { info: { language: "en" }, results: { uploadSettings: { value: cases[0].settings } } });
    await p.click("#advanced");
    const got = await advanced(p);
    assert.equal(got.policy, "Default: guests 1 days · signed in 7 days");
    assert.equal(got.note, "Sign in with email to enable notifications.");
    assert.equal(await p.content("#advancedSave"), "Save");
    assert.equal(await p.content("#advancedTitle"), "Transfer options");
    assert.equal(await p.page.locator("#limitDown").getAttribute("placeholder"), "No limit");
    await p.page.locator("#uploadExpiry").fill("1.5");
    await p.click("#advancedSave");
    assert.equal((await advanced(p)).error, "Choose a valid lifetime.");
    await p.close();
  });

  it("saves only the changed speed limits through the host and shows its refusal", async () => {
    const limitsOf = () => p.page.evaluate(() => [document.getElementById("limitDown").value, document.getElementById("limitUp").value]);
    const settings = { ...cases[1].settings, limits: { down: "8M", up: "" } };
    const p = await openPage(browser, { results: { uploadSettings: { value: settings } } });
    await p.click("#advanced");
    assert.deepEqual(await limitsOf(), ["8M", ""]);
    assert.equal(await p.page.locator("#limitUp").getAttribute("placeholder"), "不限");

    // The host's own check decides; the page only shows what it answered.
    await p.page.locator("#limitUp").fill(" fast ");
    await p.setResult("saveSpeedLimits", { reject: "限速应写成每秒字节数，如 8M、512K 或 off：fast" });
    await p.click("#advancedSave");
    assert.equal((await advanced(p)).error, "限速应写成每秒字节数，如 8M、512K 或 off：fast");
    assert.equal((await advanced(p)).open, true);
    assert.equal(await p.count("saveUploadSettings"), 0, "nothing else is saved after a refused limit");

    await p.page.locator("#limitUp").fill("2M");
    await p.page.locator("#limitDown").fill("");
    await p.setResult("saveSpeedLimits", { value: { down: "", up: "2M" } });
    await p.click("#advancedSave");
    assert.deepEqual(await p.calls("saveSpeedLimits"), [[{ up: "fast" }], [{ down: "off", up: "2M" }]]);
    assert.equal(await p.count("saveUploadSettings"), 1);
    assert.equal((await advanced(p)).open, false);
    assert.equal((await advanced(p)).marked, true, "a saved limit marks the button");

    await p.setResult("uploadSettings", { value: { ...settings, limits: { down: "", up: "2M" } } });
    await p.click("#advanced");
    assert.deepEqual(await limitsOf(), ["", "2M"]);
    await p.click("#advancedSave");
    assert.equal(await p.count("saveSpeedLimits"), 2, "unchanged limits are not sent again");
    await p.close();
  });

  it("does nothing while a request runs and reports a failed read", async () => {
    const p = await openPage(browser, { results: { uploadSettings: { reject: "请先完成或暂停当前任务" } } });
    await p.click("#advanced");
    assert.equal(await p.content(".row.error .bubble"), "请先完成或暂停当前任务");
    await p.receive({ kind: "open-download", url: "https://kestil.example/d/x" });
    await p.click("#advanced");
    await p.click("#usage");
    assert.equal(await p.count("uploadSettings"), 1);
    assert.equal(await p.count("accountUsage"), 0);
    await p.close();
  });
});

describe("usage", () => {
  it("shows the four figures and the events", async () => {
    const usage = {
      uploadBytes: 1536,
      downloadBytes: 5 * MB,
      storageBytes: 3 * 1024 * 1024 * 1024 * 1024,
      events: [
        { event: "download-requested", createdAt: "2025-03-14T08:00:00Z", name: "报告.pdf", resourceId: "r1" },
        { event: "download-served", createdAt: "2025-03-14T08:00:05Z", resourceId: "r2" },
        { event: "download-reported-complete", createdAt: "2025-03-14T08:01:00Z", name: "a" },
        { event: "upload-completed", createdAt: "2025-03-13T22:00:00Z", name: "b" },
        { event: "site-expired", createdAt: "bad", name: "c" }
      ]
    };
    const p = await openPage(browser, { results: { accountUsage: { hold: true } } });
    await p.click("#usage");
    assert.equal(await p.isOpen("#usageDialog"), true);
    assert.equal(await p.content("#usageIdentity"), "https://kestil.example · 邮件通知需先使用邮箱登录。");
    assert.equal(await p.content("#usageError"), "正在读取…");
    await p.settle("accountUsage", { value: usage });
    const shown = await p.page.evaluate(() => ({
      figures: [...document.querySelectorAll("#usageGrid .figure")].map((f) => f.querySelector("span").textContent + "=" + f.querySelector("strong").textContent),
      events: [...document.querySelectorAll("#usageEvents li")].map((li) => li.textContent),
      status: document.getElementById("usageError").textContent
    }));
    assert.deepEqual(shown, {
      figures: ["累计上传=1.5 KB", "累计下载（实测）=5.0 MB", "直连下载（估算）=0.0 B", "存储占用=3.0 TB"],
      events: [
        "2025/03/14 08:00:00 · 报告.pdf · 有人请求下载",
        "2025/03/14 08:00:05 · r2 · 服务器已发送下载数据",
        "2025/03/14 08:01:00 · a · 客户端报告下载完成",
        "2025/03/13 22:00:00 · b · 上传完成",
        "— · c · site-expired"
      ],
      status: ""
    });
    await p.click("#usageClose");
    assert.equal(await p.isOpen("#usageDialog"), false);

    await p.click("#usage");
    await p.settle("accountUsage", { reject: "404 Not Found" });
    assert.equal(await p.content("#usageError"), "404 Not Found");
    assert.equal(await p.page.locator("#usageGrid .figure").count(), 0);
    await p.close();
  });
});
