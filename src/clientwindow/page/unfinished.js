// What the last session left paused, as the host found it at start-up: the
// transfer "继续" would carry on, with Resume and Discard. The host decides
// what is resumable; the page only lists it.
import { busy, send } from "./chat.js";
import { askDiscard } from "./confirm.js";
import { t, thread } from "./core.js";
import { megabytes } from "./estimate.js";
import { makeRow, scrollToEnd, stackOf } from "./rows.js";
import { extendWords } from "./words.js";

extendWords({
  "zh-CN": {
    unfinishedTitle: "上次有未完成的传输：",
    unfinishedResumed: "已继续",
    unfinishedDiscarded: "已放弃"
  },
  en: {
    unfinishedTitle: "Unfinished from last time:",
    unfinishedResumed: "Resumed",
    unfinishedDiscarded: "Discarded"
  }
});

const kindWords = { upload: "taskUpload", publish: "taskPublish", "upload-folder": "taskPublish", download: "taskDownload", "download-folder": "taskDownloadFolder" };
const statusWords = { paused: "taskPaused", interrupted: "taskInterrupted", failed: "taskFailed" };

// Each listed item keeps its data and what became of it, so that a language
// switch can draw it again.
const items = [];
let list = null;

function drawItem(item) {
  const { el, data } = item;
  el.textContent = "";
  const what = document.createElement("div");
  what.className = "unfinished-what";
  const name = document.createElement("b");
  name.textContent = data.name || data.target || "";
  name.title = data.target || "";
  what.append(name);
  const facts = [];
  if (kindWords[data.kind]) facts.push(t(kindWords[data.kind]));
  if (Number(data.total) > 0) facts.push(megabytes(Number(data.done) || 0, Number(data.total)));
  if (item.outcome) facts.push(t(item.outcome));
  else if (statusWords[data.status]) facts.push(t(statusWords[data.status]));
  const sub = document.createElement("div");
  sub.className = "sub";
  sub.textContent = facts.join(" · ");
  what.append(sub);
  el.append(what);
  if (item.outcome) return;
  const resume = document.createElement("button");
  resume.type = "button";
  resume.className = "primary";
  resume.dataset.action = "resumeTask";
  resume.textContent = t("resumeTask");
  resume.disabled = busy;
  resume.addEventListener("click", () => {
    if (busy) return;
    settle(item, "unfinishedResumed");
    send(t("resumeCommand"));
  });
  const discard = document.createElement("button");
  discard.type = "button";
  discard.dataset.action = "discardTask";
  discard.textContent = t("discardTask");
  discard.disabled = busy;
  discard.addEventListener("click", async () => {
    if (busy) return;
    if (!(await askDiscard(data.name || data.target || "", data))) return;
    if (busy) return;
    settle(item, "unfinishedDiscarded");
    send(t("discardCommand"));
  });
  el.append(resume, discard);
}

function settle(item, outcome) {
  item.outcome = outcome;
  drawItem(item);
}

function drawAll() {
  if (!list) return;
  list.querySelector(".unfinished-title").textContent = t("unfinishedTitle");
  for (const item of items) drawItem(item);
}

// The host's list from appInfo; nothing is shown for an empty one.
export function showUnfinished(transfers) {
  const given = (Array.isArray(transfers) ? transfers : []).filter((d) => d && typeof d === "object");
  if (!given.length) return;
  const row = makeRow("bot");
  row.classList.add("unfinished");
  const bubble = document.createElement("div");
  bubble.className = "bubble";
  bubble.id = "unfinished";
  const title = document.createElement("div");
  title.className = "unfinished-title";
  bubble.append(title);
  for (const data of given) {
    const el = document.createElement("div");
    el.className = "unfinished-item";
    bubble.append(el);
    items.push({ el, data, outcome: "" });
  }
  stackOf(row).append(bubble);
  thread.append(row);
  list = bubble;
  drawAll();
  scrollToEnd();
}

// The buttons follow whether a request runs.
export function renderUnfinished() {
  if (!list) return;
  for (const button of list.querySelectorAll("button")) button.disabled = busy;
}

document.addEventListener("kestil-language", drawAll);
