import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, pageHTML, MB } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'; object-src 'none'";

const ids = [
  "identity", "version", "update", "server", "serverText", "login", "usage", "language", "help",
  "updateBanner", "updateText", "installUpdate", "conversation",
  "tasksPane", "taskTitle", "taskHistoryNote", "taskCount", "taskHeaders", "taskRows", "taskEmpty",
  "progressBox", "progressLabel", "progressText", "progress", "progressEta",
  "file", "directory", "resume", "history", "copy", "advanced", "parallel", "message", "send",
  "serverDialog", "serverDialogTitle", "serverDialogNote", "savedServersLabel", "savedServerRows",
  "newServerLabel", "serverAddress", "serverCancel", "serverUse",
  "dialog", "dialogTitle", "dialogNote", "dialogInput", "dialogCancel", "dialogOK",
  "advancedDialog", "expiryPolicy", "encryptUpload", "uploadExpiry", "notifyUpload", "notifyDownload",
  "limitDown", "limitUp", "advancedError", "advancedCancel", "advancedSave",
  "usageDialog", "usageIdentity", "usageGrid", "usageNote", "usageEvents", "usageError", "usageClose"
];

async function sendText(p, text) {
  const before = await p.count("sendMessage");
  await p.page.locator("#message").fill(text);
  await p.page.locator("#message").press("Enter");
  await p.waitCalls("sendMessage", before + 1);
  await p.flush();
}

describe("document", () => {
  it("is self-contained with the exact policy, ids and word tables", async () => {
    assert.doesNotMatch(pageHTML, /<(link|iframe|object|embed|img)\b/i, "no external element");
    assert.doesNotMatch(pageHTML, /\bsrc\s*=|[:\s]url\(|@import/i, "no resource reference");
    const p = await openPage(browser);
    const doc = await p.page.evaluate((ids) => ({
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      title: document.title,
      lang: document.documentElement.lang,
      charset: document.characterSet,
      missing: ids.filter((id) => document.querySelectorAll("#" + id).length !== 1),
      scripts: document.scripts.length,
      zh: Object.keys(modules.words.words["zh-CN"]),
      en: Object.keys(modules.words.words.en),
      szh: Object.keys(modules.sharing.sharingWords["zh-CN"]),
      sen: Object.keys(modules.sharing.sharingWords.en),
      afterCopy: document.getElementById("copy").nextElementSibling.id,
      afterLogin: document.getElementById("login").nextElementSibling.id,
      parallel: [...document.getElementById("parallel").options].map((o) => o.value + (o.selected ? "*" : "")),
      languages: [...document.getElementById("language").options].map((o) => o.value + "=" + o.textContent)
    }), ids);
    assert.equal(doc.csp, CSP);
    assert.equal(doc.title, "Kestil Desktop");
    assert.equal(doc.lang, "zh-CN");
    assert.equal(doc.charset, "UTF-8");
    assert.deepEqual(doc.missing, []);
    assert.equal(doc.scripts, 1);
    assert.equal(doc.zh.length, 131);
    assert.deepEqual([...doc.en].sort(), [...doc.zh].sort());
    assert.equal(doc.szh.length, 33);
    assert.deepEqual([...doc.sen].sort(), [...doc.szh].sort());
    assert.equal(doc.afterCopy, "advanced");
    assert.equal(doc.afterLogin, "usage");
    assert.deepEqual(doc.parallel, ["1", "2", "3*", "4", "8", "16"]);
    assert.deepEqual(doc.languages, ["zh-CN=中文", "en=English"]);
    await p.close();
  });

  it("starts up in chat mode from appInfo", async () => {
    const p = await openPage(browser, { info: { email: "ana@example.com", loginEmail: "ana@example.com", parallel: 8 } });
    assert.equal(await p.content("#version"), "v1.0.22");
    assert.equal(await p.content("#serverText"), "https://kestil.example");
    assert.equal(await p.page.locator("#server").getAttribute("title"), "https://kestil.example\n服务器已响应");
    assert.equal(await p.content("#identity"), "ana@example.com");
    assert.equal(await p.content("#login"), "切换账户");
    assert.equal(await p.value("#parallel"), "8");
    assert.equal(await p.count("windowReady"), 1);
    assert.equal(await p.count("setLanguage"), 0, "a configured language is not stored again");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "message");
    assert.equal(await p.content("#update"), "已是最新版", "the silent check found nothing newer");
    await p.advance(2200);
    assert.equal(await p.content("#update"), "检查更新");
    assert.equal(await p.visible("#updateBanner"), false);
    assert.equal(await p.visible("#tasksPane"), false);
    await p.close();
  });

  it("takes the browser language when none is configured and stores it", async () => {
    const p = await openPage(browser, { locale: "en-US", info: { language: "" } });
    assert.deepEqual(await p.calls("setLanguage"), [["en"]]);
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await p.content("#send"), "Send ↑");
    assert.equal(await p.page.getAttribute("#message", "placeholder"), "Paste a path or download link, or describe your task…");
    assert.equal(await p.content("#advanced"), "Advanced");
    await p.close();
  });
});

describe("sending", () => {
  it("sends the input, holds the controls while busy and releases them at idle", async () => {
    const p = await openPage(browser);
    await p.page.locator("#message").fill("第一行");
    await p.page.locator("#message").press("Shift+Enter");
    await p.page.locator("#message").pressSequentially("第二行");
    assert.equal(await p.count("sendMessage"), 0, "Shift+Enter only makes a new line");
    await p.page.locator("#message").press("Enter");
    await p.waitCalls("sendMessage");
    assert.deepEqual(await p.calls("sendMessage"), [["第一行\n第二行"]]);
    assert.equal(await p.value("#message"), "");
    assert.equal(await p.content(".row.you .bubble"), "第一行\n第二行");

    const controls = ["#server", "#login", "#help", "#file", "#directory", "#resume", "#parallel", "#language", "#message"];
    for (const c of controls) assert.equal(await p.disabled(c), true, c + " while busy");
    assert.equal(await p.content("#send"), "暂停");
    await p.click("#send");
    assert.equal(await p.count("pauseTask"), 1);

    await p.receive({ kind: "idle", server: "http://fileserver:8080", email: "bo@example.com", loginEmail: "bo@example.com", parallel: 16 });
    for (const c of controls) assert.equal(await p.disabled(c), false, c + " after idle");
    assert.equal(await p.content("#send"), "发送 ↑");
    assert.equal(await p.content("#serverText"), "http://fileserver:8080");
    assert.equal(await p.content("#identity"), "bo@example.com");
    assert.equal(await p.content("#login"), "切换账户");
    assert.equal(await p.value("#parallel"), "16");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "message");
    await p.close();
  });

  it("sends the fixed commands of the buttons", async () => {
    const p = await openPage(browser);
    const idle = () => p.receive({ kind: "idle" });
    await p.click("#resume");
    await idle();
    await p.page.selectOption("#parallel", "4");
    await p.flush();
    await idle();
    await p.click("#history");
    assert.deepEqual((await p.calls("sendMessage")).flat(), ["继续", "parallel 4"]);
    assert.equal(await p.count("openTaskHistory"), 1);
    await p.close();
  });

  it("ends the busy state at once when sendMessage is refused", async () => {
    const p = await openPage(browser, { results: { sendMessage: { reject: "请先完成或暂停当前任务" } } });
    await sendText(p, "/home/ana/a.txt");
    assert.equal(await p.content(".row.error .bubble"), "请先完成或暂停当前任务");
    assert.equal(await p.content("#send"), "发送 ↑");
    assert.equal(await p.disabled("#message"), false);
    assert.equal(await p.page.evaluate(() => modules.request.taskFailed), true);
    await p.close();
  });

  it("never sends empty text", async () => {
    const p = await openPage(browser);
    await p.page.locator("#message").fill("   \n ");
    await p.page.locator("#message").press("Enter");
    await p.click("#send");
    assert.equal(await p.count("sendMessage"), 0);
    await p.close();
  });
});

describe("message rows and local paths", () => {
  it("finds local paths in text", async () => {
    const p = await openPage(browser);
    const cases = [
      ["已保存到 /home/ana/Downloads/a b.txt", ["/home/ana/Downloads/a b.txt"]],
      ["/srv/data/x.bin", ["/srv/data/x.bin"]],
      ["文件：/tmp/report.pdf。", ["/tmp/report.pdf"]],
      ['"/home/ana/one.txt"\n"/home/ana/two.txt"', ["/home/ana/one.txt", "/home/ana/two.txt"]],
      ["“/home/ana/引号.txt”已上传", ["/home/ana/引号.txt"]],
      ["链接 https://kestil.example/f/abc 已复制", []],
      ["file:///home/ana/x", []],
      ["进度 1 / 3", []],
      ["a/b/c 不是绝对路径", []],
      ["C:\\Users\\ana\\a.txt；", ["C:\\Users\\ana\\a.txt"]],
      ["保存在 D:/data/film.mkv  ", ["D:/data/film.mkv"]],
      ["\\\\nas\\share\\doc.txt，好了", ["\\\\nas\\share\\doc.txt，好了"]],
      ["abcC:\\x", []],
      ["目录 C:\\a|b", ["C:\\a"]]
    ];
    for (const [text, want] of cases) {
      const got = await p.page.evaluate((text) => modules.paths.findPaths(text).map((f) => f.path), text);
      assert.deepEqual(got, want, JSON.stringify(text));
    }
    await p.close();
  });

  it("shows a link, a known path and reveals it", async () => {
    const p = await openPage(browser, { results: { revealPath: { reject: "无法打开文件夹" } } });
    await p.receive(
      { kind: "message", text: "下载完成", outputPath: "/home/ana/Downloads/x.bin", at: "2025-03-14T17:45:09.123+08:00" },
      { kind: "link", text: "分享链接", url: "https://kestil.example/f/abc" },
      { kind: "message", text: "<b>not bold</b> /home/ana/y.txt", at: "not a time" }
    );
    const rows = await p.page.evaluate(() => [...document.querySelectorAll(".row.bot")].map((r) => ({
      text: r.querySelector(".bubble").textContent,
      paths: [...r.querySelectorAll(".path")].map((s) => s.firstChild.textContent),
      bold: r.querySelectorAll("b").length,
      time: r.querySelector("time").textContent
    })));
    assert.deepEqual(rows, [
      { text: "下载完成\n/home/ana/Downloads/x.bin", paths: ["/home/ana/Downloads/x.bin"], bold: 0, time: "2025/03/14 09:45:09" },
      { text: "分享链接https://kestil.example/f/abc", paths: [], bold: 0, time: "2025/03/14 09:30:00" },
      { text: "<b>not bold</b> /home/ana/y.txt", paths: ["/home/ana/y.txt"], bold: 0, time: "—" }
    ]);
    assert.equal(await p.disabled("#copy"), false, "a shown link can be copied");

    await p.click(".row.bot .link");
    assert.deepEqual(await p.calls("openURL"), [["https://kestil.example/f/abc"]]);

    const reveal = p.page.locator(".row.bot .reveal").first();
    assert.equal(await reveal.getAttribute("title"), "在文件管理器中显示");
    await reveal.click();
    await p.flush();
    await reveal.click();
    await p.flush();
    assert.deepEqual(await p.calls("revealPath"), [["/home/ana/Downloads/x.bin"], ["/home/ana/Downloads/x.bin"]]);
    assert.deepEqual(await p.page.locator(".reveal-status").allTextContents(), ["无法打开文件夹"], "one status line per button");
    assert.equal(await reveal.isDisabled(), false);
    await p.close();
  });

  it("copies the last link and says so for 1.5 s", async () => {
    const p = await openPage(browser);
    assert.equal(await p.disabled("#copy"), true);
    await p.receive({ kind: "link", text: "链接", url: "https://kestil.example/f/one" });
    await p.click("#copy");
    assert.deepEqual(await p.copied(), ["https://kestil.example/f/one"]);
    assert.equal(await p.content("#copy"), "已复制");
    await p.advance(1499);
    assert.equal(await p.content("#copy"), "已复制");
    await p.advance(1);
    assert.equal(await p.content("#copy"), "复制链接");
    await p.close();
  });

  it("cancels navigation and opens outside addresses through the host", async () => {
    const p = await openPage(browser);
    await p.page.evaluate(() => {
      const a = document.createElement("a");
      a.href = "https://kestil.example/elsewhere";
      a.id = "probe";
      a.textContent = "x";
      document.getElementById("thread").append(a);
    });
    await p.click("#probe");
    assert.deepEqual(await p.calls("openURL"), [["https://kestil.example/elsewhere"]]);
    assert.equal(new URL(p.page.url()).hostname, "kestil-page.invalid");
    await p.close();
  });
});

describe("prompt and sign-in dialog", () => {
  it("pauses the request when a secret prompt is cancelled", async () => {
    const p = await openPage(browser);
    await sendText(p, "https://kestil.example/d/secret");
    await p.receive({ kind: "progress", done: MB, total: 8 * MB }, { kind: "prompt", text: "请输入解密密码", secret: true });
    assert.equal(await p.isOpen("#dialog"), true);
    assert.equal(await p.content("#dialogTitle"), "请输入解密密码");
    assert.equal(await p.content("#dialogNote"), "此内容只用于当前操作，不会出现在聊天记录中。");
    assert.equal(await p.page.getAttribute("#dialogInput", "type"), "password");
    await p.page.locator("#dialogInput").pressSequentially("half typed");
    await p.page.keyboard.press("Escape");
    await p.flush();
    assert.equal(await p.isOpen("#dialog"), false);
    assert.equal(await p.value("#dialogInput"), "");
    assert.equal(await p.count("pauseTask"), 1);
    assert.equal(await p.count("answerPrompt"), 0);
    await p.receive({ kind: "message", text: "已暂停。输入“继续”可以恢复传输。" }, { kind: "idle" });
    assert.equal(await p.content("#progressLabel"), "已暂停");
    await p.close();
  });

  it("hands the answer on with OK or Enter and closes at idle without answering", async () => {
    const p = await openPage(browser, { results: { answerPrompt: { reject: "没有等待回答的问题" } } });
    await sendText(p, "login");
    await p.receive({ kind: "prompt", text: "邮箱", secret: false, defaultValue: "ana@example.com" });
    assert.equal(await p.page.getAttribute("#dialogInput", "type"), "text");
    assert.equal(await p.value("#dialogInput"), "ana@example.com");
    await p.page.locator("#dialogInput").press("Enter");
    await p.flush();
    assert.deepEqual(await p.calls("answerPrompt"), [["ana@example.com"]]);
    assert.equal(await p.content(".row.error .bubble"), "没有等待回答的问题");

    await p.receive({ kind: "prompt", text: "验证码", secret: true });
    await p.page.locator("#dialogInput").fill("123456");
    await p.receive({ kind: "idle" });
    assert.equal(await p.isOpen("#dialog"), false);
    assert.equal(await p.count("answerPrompt"), 1);
    assert.equal(await p.count("pauseTask"), 0);
    assert.equal(await p.value("#dialogInput"), "");
    await p.close();
  });

  it("signs in through the login button", async () => {
    const p = await openPage(browser, { info: { loginEmail: "old@example.com" } });
    await p.click("#login");
    assert.equal(await p.content("#dialogTitle"), "登录 / 注册");
    assert.equal(await p.content("#dialogNote"), "输入邮箱，验证码将由你当前选择的服务器发送。");
    assert.equal(await p.value("#dialogInput"), "old@example.com");
    await p.page.locator("#dialogInput").fill("new@example.com");
    await p.click("#dialogOK");
    assert.deepEqual(await p.calls("sendMessage"), [["login new@example.com"]]);
    await p.receive({ kind: "idle" });
    await p.click("#login");
    await p.click("#dialogCancel");
    assert.equal(await p.count("pauseTask"), 0, "cancelling outside a request pauses nothing");
    assert.equal(await p.count("sendMessage"), 1);
    await p.close();
  });
});

describe("launch links", () => {
  it("queues a link that arrives while busy and starts it after idle", async () => {
    const p = await openPage(browser);
    const first = "https://kestil.example/d/first";
    const second = "https://kestil.example/d/second";
    await p.page.locator("#message").fill("draft text");
    await p.receive({ kind: "open-download", url: first });
    assert.deepEqual(await p.calls("sendMessage"), [[first]]);

    await p.receive(
      { kind: "progress", done: MB, total: 4 * MB },
      { kind: "open-download", url: second },
      { kind: "open-download", url: second },
      { kind: "open-download", url: first },
      { kind: "open-download", url: "" }
    );
    assert.equal(await p.count("sendMessage"), 1);
    const rows = await p.page.locator(".row.you .bubble").allTextContents();
    assert.deepEqual(rows, [first, second], "each link is shown once");
    assert.equal(await p.content(".row.you .note"), "等待当前任务结束后下载");

    await p.receive({ kind: "idle" });
    assert.deepEqual(await p.calls("sendMessage"), [[first], [second]]);
    assert.equal(await p.page.locator(".row.you .note").count(), 0);
    assert.deepEqual(await p.page.locator(".row.you .bubble").allTextContents(), [first, second]);
    assert.equal(await p.value("#message"), "draft text", "the input is left alone");
    assert.equal(await p.content("#send"), "暂停");

    await p.receive({ kind: "open-download", url: second });
    assert.equal(await p.page.locator(".row.you").count(), 2, "the running link is not shown again");
    await p.close();
  });

  it("sends a link at once when idle, keeping the input", async () => {
    const p = await openPage(browser);
    await p.page.locator("#message").fill("half a sentence");
    await p.receive({ kind: "open-download", url: "https://kestil.example/d/now" });
    assert.deepEqual(await p.calls("sendMessage"), [["https://kestil.example/d/now"]]);
    assert.equal(await p.value("#message"), "half a sentence");
    await p.close();
  });
});

describe("choosing files and pasting", () => {
  it("puts chosen paths into the input, quoted", async () => {
    const p = await openPage(browser, { results: { choosePath: { value: ["/home/ana/a.txt", "/home/ana/b c.txt"] } } });
    await p.page.locator("#message").fill("replaced");
    await p.click("#file");
    assert.equal(await p.value("#message"), '"/home/ana/a.txt"\n"/home/ana/b c.txt"');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "message");
    await p.setResult("choosePath", { value: "/home/ana/photos" });
    await p.click("#directory");
    assert.equal(await p.value("#message"), '"/home/ana/photos"');
    assert.deepEqual(await p.calls("choosePath"), [[false], [true]]);
    await p.setResult("choosePath", { reject: "无法打开文件选择窗口" });
    await p.click("#file");
    assert.equal(await p.content(".row.error .bubble"), "无法打开文件选择窗口");
    assert.equal(await p.value("#message"), '"/home/ana/photos"');
    await p.close();
  });

  it("pastes clipboard content at the caret", async () => {
    const twoFiles = { paths: ["/home/ana/one.txt", "/home/ana/two.txt"] };
    const cases = [
      { name: "two paths in the middle of a line", value: "请上传 和 谢谢", start: 4, end: 4, clip: twoFiles,
        want: '请上传 \n"/home/ana/one.txt"\n"/home/ana/two.txt"\n和 谢谢' },
      { name: "paths on an empty line", value: "a\n\nb", start: 2, end: 2, clip: twoFiles,
        want: 'a\n"/home/ana/one.txt"\n"/home/ana/two.txt"\nb' },
      { name: "paths replace a selection at the end", value: "x selected", start: 2, end: 10, clip: { paths: ["/p"] },
        want: 'x \n"/p"' },
      { name: "plain text", value: "ab", start: 1, end: 1, clip: { text: "https://kestil.example/d/z" },
        want: "ahttps://kestil.example/d/zb" }
    ];
    const p = await openPage(browser);
    for (const c of cases) {
      await p.setResult("readClipboard", { value: c.clip });
      await p.page.locator("#message").fill(c.value);
      await p.page.locator("#message").evaluate((el, [s, e]) => el.setSelectionRange(s, e), [c.start, c.end]);
      await p.page.locator("#message").press("Control+V");
      await p.flush();
      assert.equal(await p.value("#message"), c.want, c.name);
      const caret = await p.page.locator("#message").evaluate((el) => [el.selectionStart, el.selectionEnd]);
      const inserted = c.want.length - (c.value.length - (c.end - c.start));
      assert.deepEqual(caret, [c.start + inserted, c.start + inserted], c.name + ": caret behind the text");
    }
    // A paste event (menu, middle click) is taken over the same way.
    await p.setResult("readClipboard", { value: { text: "粘贴" } });
    await p.page.locator("#message").fill("");
    await p.page.locator("#message").dispatchEvent("paste");
    await p.flush();
    assert.equal(await p.value("#message"), "粘贴");
    await p.close();
  });

  it("inserts nothing when a request started while the clipboard was read", async () => {
    const p = await openPage(browser, { results: { readClipboard: { hold: true } } });
    await p.page.locator("#message").fill("keep");
    await p.page.locator("#message").press("Control+V");
    await p.waitCalls("readClipboard");
    await p.receive({ kind: "open-download", url: "https://kestil.example/d/q" });
    await p.settle("readClipboard", { value: { paths: ["/home/ana/late.txt"] } });
    assert.equal(await p.value("#message"), "keep");
    await p.close();
  });
});

describe("server chooser", () => {
  const servers = [
    { server: "https://kestil.example", email: "ana@example.com", hasKey: true, current: true },
    { server: "http://fileserver:8080", hasKey: true, current: false },
    { server: "https://other.example", hasKey: false, current: false }
  ];

  it("lists saved servers, deletes and switches", async () => {
    const p = await openPage(browser, {
      results: { savedServers: { value: servers }, deleteSavedServer: { value: [servers[0], servers[1]] } }
    });
    await p.click("#server");
    assert.equal(await p.isOpen("#serverDialog"), true);
    const rows = () => p.page.evaluate(() => [...document.querySelectorAll("#savedServerRows .server-row")].map((r) => ({
      name: r.querySelector("b").textContent,
      sub: r.querySelector(".sub").textContent,
      del: r.querySelector("button").disabled,
      tip: r.querySelector("button").title
    })));
    assert.deepEqual(await rows(), [
      { name: "https://kestil.example当前", sub: "ana@example.com", del: true, tip: "请先切换服务器再删除" },
      { name: "http://fileserver:8080", sub: "已保存密钥", del: false, tip: "移除本机保存的服务器及其登录凭据" },
      { name: "https://other.example", sub: "未登录", del: false, tip: "移除本机保存的服务器及其登录凭据" }
    ]);
    assert.equal(await p.page.getAttribute("#serverAddress", "placeholder"), "https://kestil.example");

    await p.page.locator("#savedServerRows .server-row").nth(2).locator("button").click();
    await p.flush();
    assert.deepEqual(await p.calls("deleteSavedServer"), [["https://other.example"]]);
    assert.equal((await rows()).length, 2);

    await p.setResult("deleteSavedServer", { reject: "服务器记录不存在" });
    await p.page.locator("#savedServerRows .server-row").nth(1).locator("button").click();
    await p.flush();
    assert.equal(await p.content("#serverDialogNote"), "服务器记录不存在");
    assert.equal(await p.page.locator("#savedServerRows .server-row").nth(1).locator("button").isDisabled(), false);
    assert.equal(await p.count("sendMessage"), 0, "deleting never chooses");

    await p.page.locator("#serverAddress").fill("  http://fileserver:9000  ");
    await p.page.locator("#serverAddress").press("Enter");
    await p.flush();
    assert.deepEqual(await p.calls("sendMessage"), [["server http://fileserver:9000"]]);
    assert.equal(await p.isOpen("#serverDialog"), false);

    await p.receive({ kind: "idle" });
    await p.click("#server");
    await p.page.locator("#savedServerRows .server-row").nth(1).click();
    await p.flush();
    assert.deepEqual((await p.calls("sendMessage"))[1], ["server http://fileserver:8080"]);
    await p.close();
  });

  it("does not open while a request runs", async () => {
    const p = await openPage(browser, { results: { savedServers: { hold: true } } });
    await p.page.evaluate(() => document.getElementById("server").click());
    await p.waitCalls("savedServers");
    await p.receive({ kind: "open-download", url: "https://kestil.example/d/q" });
    await p.settle("savedServers", { value: servers });
    assert.equal(await p.isOpen("#serverDialog"), false);
    await p.close();
  });
});

describe("language", () => {
  it("re-renders a paused box and the page in English", async () => {
    const p = await openPage(browser);
    await sendText(p, "/home/ana/big.iso");
    await p.advance(2200);
    await p.receive(
      { kind: "progress", done: 3 * MB, total: 9 * MB, filesDone: 1, filesTotal: 2, filesSkipped: 1 },
      { kind: "message", text: "已暂停。输入“继续”可以恢复传输。", at: "2025-03-14T09:31:02Z" },
      { kind: "idle" }
    );
    assert.equal(await p.content("#progressLabel"), "已暂停");
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.deepEqual(await p.calls("setLanguage"), [["en"]]);
    assert.equal(await p.content("#progressLabel"), "Paused");
    assert.equal(await p.content("#progressEta"), "Paused");
    assert.equal(await p.content("#progressText"), "Files 1/2, skipped 1 · 3.0 / 9.0 MB · 33%");
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await p.content("#identity"), "Send files. Share simply.");
    assert.equal(await p.content("#login"), "Sign in");
    assert.equal(await p.content("#file"), "＋ File");
    assert.equal(await p.content(".hint"), "Enter to send · Shift + Enter for a new line · Enter passwords and keys only in separate prompts");
    assert.equal(await p.content(".welcome h1"), "Send a file or folder");
    assert.equal(await p.content(".row.bot time"), "03/14/2025, 09:31:02");
    assert.equal(await p.content("#usage"), "Usage");
    assert.equal(await p.content("#update"), "Check updates");
    await p.close();
  });

  it("says the earlier conversation again in the new language, both ways", async () => {
    const p = await openPage(browser);
    await sendText(p, "/home/ana/report.pdf");
    await p.receive(
      { kind: "stage", text: "正在读取并校验：report.pdf", texts: { "zh-CN": "正在读取并校验：report.pdf", en: "Reading and verifying: report.pdf" } },
      { kind: "progress", done: 2 * MB, total: 4 * MB },
      { kind: "error", text: "网络连接失败", texts: { "zh-CN": "网络连接失败", en: "Network connection failed" } },
      { kind: "message", text: "下载完成：/home/ana/Downloads/a.bin", outputPath: "/home/ana/Downloads/a.bin",
        texts: { "zh-CN": "下载完成：/home/ana/Downloads/a.bin", en: "Download complete: /home/ana/Downloads/a.bin" } },
      { kind: "openable", path: "/home/ana/Downloads/a.bin" },
      { kind: "idle" }
    );
    // The error's line, and the box's result without its path's button.
    const lines = () => p.page.evaluate(() => [
      ...[...document.querySelectorAll("#thread .row:not(.you) .bubble")].map((b) => b.textContent),
      [...document.querySelector("#progressBox .progress-result").childNodes]
        .map((n) => n.nodeType === Node.TEXT_NODE ? n.textContent : n.firstChild.textContent).join("")
    ]);
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.deepEqual(await lines(), ["Network connection failed", "Download complete: /home/ana/Downloads/a.bin"]);
    // The path in the result is still a path with its buttons, not plain text.
    assert.equal(await p.page.locator("#progressBox .progress-result .path button.reveal").count(), 1);
    assert.equal(await p.page.locator("#progressBox .progress-result .path button.open-file").count(), 1);
    await p.page.selectOption("#language", "zh-CN");
    await p.flush();
    assert.deepEqual(await lines(), ["网络连接失败", "下载完成：/home/ana/Downloads/a.bin"]);
    await p.close();
  });

  it("puts the select back when the host refuses", async () => {
    const p = await openPage(browser, { results: { setLanguage: { reject: "不支持的语言" } } });
    await p.page.selectOption("#language", "en");
    await p.flush();
    assert.equal(await p.value("#language"), "zh-CN");
    assert.equal(await p.content(".row.error .bubble"), "不支持的语言");
    assert.equal(await p.content("#send"), "发送 ↑");
    await p.close();
  });
});
