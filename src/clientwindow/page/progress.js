import { busy, pause, send } from "./chat.js";
import { $, ESTIMATE_STALE_MS, clockTime, duration, language, monotonic, t, thread } from "./core.js";
import { megabytes, rateText } from "./estimate.js";
import { fillSaid, textIn } from "./paths.js";
import { estimate, lastProgress, setLastProgress, setTaskRow, setTaskTail, taskFailed, taskRow, taskTail } from "./request.js";
import { makeRow, scrollToEnd, stackOf } from "./rows.js";
import { askDiscard, transferName } from "./confirm.js";
import { voidShareCard } from "./sharing.js";
import { words } from "./words.js";

// ---------------------------------------------------------------- progress box

// The box of the running request; the ones of earlier requests stay in the
// conversation as they ended.
let box = null;

function makeProgressBox() {
  const el = document.createElement("div");
  el.className = "progress-box";
  el.id = "progressBox";
  el.hidden = true;
  el.innerHTML =
    '<div class="progress-head"><span class="progress-label" id="progressLabel"></span>' +
    '<span class="progress-text" id="progressText"></span></div>' +
    '<progress id="progress" max="100" value="0"></progress>' +
    '<div class="progress-eta" id="progressEta"></div>' +
    '<div class="progress-result" hidden></div>' +
    '<div class="progress-actions" hidden></div>';
  const b = {
    el,
    label: el.querySelector(".progress-label"),
    text: el.querySelector(".progress-text"),
    bar: el.querySelector("progress"),
    eta: el.querySelector(".progress-eta"),
    result: el.querySelector(".progress-result"),
    actions: el.querySelector(".progress-actions"),
    // The request this box shows, for Retry.
    target: "",
    // The earlier box whose transfer this one continues.
    continues: null,
    hashing: false,
    completedAt: 0,
    // The last progress it showed, what its time line says once its request
    // ended ("completedAt", "done", "failed", "paused" or none), and the
    // share links its request showed: a language switch draws the box again
    // from these.
    progress: null,
    etaWord: "",
    links: [],
    // What the label shows, so that a language change can say it again.
    source: { word: "transfer" }
  };
  b.label.textContent = t("transfer");
  return b;
}

// Boxes of earlier requests still in the conversation, oldest first.
const retired = [];

// Requests that carry on, or drop, the transfer the previous box left unfinished.
const resumeRequests = ["继续", "resume", "continue"];
const discardRequests = ["取消", "cancel"];

export function retireProgressBox(nextTarget) {
  const old = box;
  box = makeProgressBox();
  box.target = nextTarget || "";
  $("progressSlot").append(box.el);
  if (!old) return;
  for (const node of [old.el, ...old.el.querySelectorAll("[id]")]) node.removeAttribute("id");
  old.actions.textContent = "";
  old.actions.hidden = true;
  if (old.el.hidden) {
    old.el.remove();
    return;
  }
  // A language change draws the boxes that no longer change from their data.
  retired.push(old);
  const unfinished = old.el.classList.contains("final-paused") || old.el.classList.contains("final-failed");
  const target = String(nextTarget || "").trim();
  if (unfinished && (resumeRequests.includes(target.toLowerCase()) || target === old.target)) box.continues = old;
  if (unfinished && discardRequests.includes(target.toLowerCase())) box.discards = old;
}

// Once a later box has carried on a transfer, the earlier ones say where it
// went instead of still claiming "Paused".
function markContinued(b, word) {
  for (let p = b.continues; p; p = p.continues) markEnded(p, word);
}

// A box whose transfer a later request dropped says so, as do the boxes it
// continued.
function markDiscarded(b) {
  for (let p = b.discards; p; p = p.continues) {
    markEnded(p, "taskCancelled");
    // A link shown for the dropped upload will never work.
    for (const url of p.links) voidShareCard(url);
  }
  b.discards = null;
}

// A share card shown while this box's request ran belongs to its transfer.
export function noteShareLink(url) {
  if (box && url && !box.links.includes(url)) box.links.push(url);
}

// Discard asks first, naming the transfer and what it reached.
async function discardAfterAsking(b) {
  let target = b.target;
  let reached = b.progress;
  for (let p = b; p; p = p.continues) {
    if (!resumeRequests.includes(String(p.target).trim().toLowerCase()) && p.target) target = p.target;
    reached = reached || p.progress;
  }
  if (!(await askDiscard(transferName(target), reached))) return;
  send(t("discardCommand"));
}

function markEnded(p, word) {
  p.source = { word };
  p.label.textContent = t(word);
  p.etaWord = "";
  p.eta.textContent = "";
  p.el.classList.remove("final-paused", "final-failed");
  p.el.classList.add("final-continued");
}

function controlButton(word, onClick, extra) {
  const button = document.createElement("button");
  button.type = "button";
  button.dataset.w = word;
  button.dataset.action = word;
  if (extra) button.className = extra;
  button.textContent = t(word);
  button.addEventListener("click", onClick);
  return button;
}

// The current box carries the controls that fit its state.
export function renderControls() {
  if (!box) return;
  const b = box;
  b.actions.textContent = "";
  const state = busy ? "running" : taskFailed ? "failed" : isDone() ? "done" : "paused";
  const buttons = [];
  if (state === "running") {
    buttons.push(controlButton("pause", () => pause()));
  } else if (state === "paused") {
    buttons.push(controlButton("resumeTask", () => send(t("resumeCommand")), "primary"));
    buttons.push(controlButton("discardTask", () => discardAfterAsking(b)));
  } else if (state === "failed" && b.target) {
    buttons.push(controlButton("retryTask", () => send(b.target), "primary"));
    buttons.push(controlButton("discardTask", () => discardAfterAsking(b)));
  }
  b.actions.append(...buttons);
  b.actions.hidden = buttons.length === 0 || b.el.hidden;
}

function showProgressBox() {
  if (!taskRow || !taskRow.isConnected) {
    setTaskRow(makeRow("you"));
    thread.append(taskRow);
  }
  if (!thread.contains(box.el)) {
    // The box stands where the transfer began: after the request's lines so
    // far (a "Saving to" line), not above them.
    if (taskTail && taskTail !== taskRow && taskTail.isConnected) {
      const row = makeRow("you");
      row.classList.add("box-row");
      taskTail.after(row);
      setTaskTail(row);
      stackOf(row).append(box.el);
    } else {
      stackOf(taskRow).append(box.el);
    }
  }
  box.el.hidden = false;
  renderControls();
  scrollToEnd();
}

function barValue() {
  return box.bar.hasAttribute("value") ? Number(box.bar.value) : -1;
}

function setBar(pct) {
  box.bar.value = Math.max(0, Math.min(100, pct));
}

function isDone() {
  return barValue() >= 100 && !box.hashing;
}

function setLabel(source) {
  box.source = source;
  renderLabel();
}

const folderLabels = ["uploadFolder", "downloadFolder", "uploadBatch"];

function progressLabel(ev) {
  if (!ev) return t("transfer");
  const text = ev.text || "";
  for (const key of folderLabels) {
    if (text && (text === words["zh-CN"][key] || text === words.en[key])) return t(key);
  }
  if (text) return textIn(ev);
  return ev.done >= ev.total ? t("confirming") : t("transfer");
}

function renderLabel() {
  const s = box.source;
  let text = "";
  if (s.word) text = t(s.word);
  else if (s.progress) text = lastProgress ? progressLabel(lastProgress) : t("transfer");
  else text = textIn(s) || "";
  box.label.textContent = text;
  box.el.classList.toggle("final-done", s.word === "done");
  box.el.classList.toggle("final-failed", s.word === "failed");
  box.el.classList.toggle("final-paused", s.word === "paused");
}

// The label a box shows once its request has ended.
function finalWord() {
  if (taskFailed) return "failed";
  return isDone() ? "done" : "paused";
}

function progressLine(ev) {
  let text = "";
  if (ev.filesTotal) {
    text = t("files") + " " + ev.filesDone + "/" + ev.filesTotal;
    if (ev.filesSkipped) text += (language === "en" ? ", " : "，") + t("skipped") + " " + ev.filesSkipped;
    text += " · ";
  }
  return text + megabytes(ev.done, ev.total);
}

function etaText(b) {
  if (b.etaWord === "completedAt") return t("completedAt") + " " + clockTime(b.completedAt);
  return b.etaWord ? t(b.etaWord) : "";
}

export function renderEstimate() {
  if (!box || box.el.hidden) return;
  let text = "";
  box.etaWord = "";
  if (taskFailed) {
    box.etaWord = "failed";
    text = etaText(box);
  } else if (!busy) {
    box.etaWord = isDone() && box.completedAt ? "completedAt" : isDone() ? "done" : "paused";
    text = etaText(box);
  } else if (box.hashing || !lastProgress) {
    text = "";
  } else if (lastProgress.done >= lastProgress.total) {
    text = t("confirming");
  } else {
    const now = monotonic();
    const value = estimate.value(now);
    if (!value) {
      text = now - estimate.lastChange > ESTIMATE_STALE_MS ? t("waiting") : t("calculating");
    } else {
      const remainingMs = value.remaining * 1000;
      text = rateText(value.speed) + " · " + t("remaining") + " " + duration(remainingMs) +
        (language === "en" ? " left" : "") + " · " + t("finish") + " " + clockTime(Date.now() + remainingMs);
    }
  }
  box.eta.textContent = text;
}

export function onStage(ev) {
  showProgressBox();
  setLabel({ text: ev.text || "", texts: ev.texts });
  const total = Number(ev.total) || 0;
  if (total > 0) {
    const done = Number(ev.done) || 0;
    box.hashing = true;
    setBar((done / total) * 100);
    box.text.textContent = megabytes(done, total);
    box.eta.textContent = "";
  } else if (!lastProgress) {
    box.bar.removeAttribute("value");
    box.text.textContent = "";
    box.eta.textContent = "";
  }
}

export function onProgress(raw) {
  const total = Number(raw.total) || 0;
  if (total <= 0) return;
  const ev = {
    text: raw.text || "",
    texts: raw.texts,
    done: Number(raw.done) || 0,
    total,
    filesDone: Number(raw.filesDone) || 0,
    filesTotal: Number(raw.filesTotal) || 0,
    filesSkipped: Number(raw.filesSkipped) || 0
  };
  showProgressBox();
  box.hashing = false;
  setLastProgress(ev);
  box.progress = ev;
  estimate.update(ev.done, ev.total, raw.filesSkipped === undefined ? undefined : ev.filesSkipped, monotonic());
  setBar((ev.done / ev.total) * 100);
  setLabel({ progress: true });
  box.text.textContent = progressLine(ev);
  renderEstimate();
}

// The request has ended: its box says how, and the boxes whose transfer it
// carried on or dropped say where that went.
export function settleBox() {
  if (box && !box.el.hidden && !taskFailed) {
    if (isDone()) {
      box.completedAt = Date.now();
      setLabel({ word: "done" });
    } else {
      setLabel({ word: "paused" });
    }
  }
  if (box && !box.el.hidden) markContinued(box, !taskFailed && isDone() ? "finishedLater" : "continuedLater");
  if (box && box.discards && !taskFailed) markDiscarded(box);
}

export function showFailed() {
  if (!box || box.el.hidden) return;
  setLabel({ word: "failed" });
  // The box keeps the bytes it reached; a bar with nothing behind it goes.
  if (!lastProgress && !box.hashing) box.bar.hidden = true;
  renderEstimate();
  renderControls();
}

// Draws an earlier box again from what it keeps.
function redrawRetired(b) {
  const s = b.source;
  b.label.textContent = s.word ? t(s.word) : s.progress ? progressLabel(b.progress) : textIn(s) || "";
  if (b.progress && !b.hashing) b.text.textContent = progressLine(b.progress);
  b.eta.textContent = etaText(b);
}

// Says every box again in the language just chosen.
export function relabelBox() {
  for (const b of retired) if (b.el.isConnected) redrawRetired(b);
  if (box && !box.el.hidden) {
    if (!busy) box.source = { word: finalWord() };
    renderLabel();
    if (lastProgress && !box.hashing) box.text.textContent = progressLine(lastProgress);
    renderEstimate();
  } else if (box) {
    renderLabel();
  }
}

export function onResult(ev) {
  showProgressBox();
  box.result.textContent = "";
  fillSaid(box.result, ev.text ? ev : { text: ev.outputPath }, ev.outputPath);
  box.result.hidden = false;
  box.hashing = false;
  setBar(100);
  setLabel({ word: "done" });
}
