import { $, errorText, historyMode, input, t, thread } from "./core.js";
import { closePrompt, openPrompt } from "./dialogs.js";
import { Kind } from "generated/kinds.js";
import { onOpenable } from "./paths.js";
import { onProgress, onResult, onStage, renderControls, renderEstimate, retireProgressBox, settleBox, showFailed } from "./progress.js";
import { beginRequest, failRequest, taskRow } from "./request.js";
import { addMessage, scrollToEnd, stackOf } from "./rows.js";
import { recheckServer, serverShown } from "./reach.js";
import { shareCard } from "./sharing.js";
import { renderUnfinished } from "./unfinished.js";
import { mergeTask } from "./tasks.js";
import { onUpdateEvent, tryInstall, updateState } from "./update.js";

// ---------------------------------------------------------------- busy

// While a request runs the page takes no other.
export let busy = false;
// The account as the host last told it.
export let email = "";
export let loginEmail = "";
export let server = "";
// Download links the host handed over while a request ran, in their order.
const pendingDownloads = [];

export function setBusy(value) {
  busy = value;
  renderControls();
  for (const id of ["server", "login", "help", "file", "directory", "resume", "parallel", "language", "message"]) {
    $(id).disabled = busy;
  }
  renderUnfinished();
  renderSend();
}

export function renderSend() {
  const send = $("send");
  send.textContent = busy ? t("pause") : t("send");
  send.disabled = updateState === "installing";
}

function anyDialogOpen() {
  return !!document.querySelector("dialog[open]");
}

export function focusInput() {
  if (historyMode || busy || input.disabled || anyDialogOpen() || updateState === "installing") return;
  input.focus({ preventScroll: true });
}
window.focusChatInput = focusInput;

export function autosize() {
  input.style.height = "47px";
  input.style.height = Math.min(112, Math.max(47, input.scrollHeight)) + "px";
}

// ---------------------------------------------------------------- sending

export async function send(text, row, keepInput) {
  text = String(text ?? "").trim();
  if (!text || busy) return;
  retireProgressBox(text);
  if (row) {
    thread.append(row);
    scrollToEnd();
  } else {
    row = addMessage({ kind: "you", text });
  }
  row.dataset.target = text;
  beginRequest(row);
  if (!keepInput) {
    input.value = "";
    autosize();
  }
  setBusy(true);
  try {
    await window.sendMessage(text);
  } catch (err) {
    setBusy(false);
    failRequest();
    addMessage({ kind: "error", text: errorText(err) });
    focusInput();
  }
}

export function pause() {
  Promise.resolve().then(() => window.pauseTask()).catch((err) => addMessage({ kind: "error", text: errorText(err) }));
}

// ---------------------------------------------------------------- account

export function showAccount(info) {
  if (!info) return;
  if (typeof info.server === "string" && info.server) {
    server = info.server;
    $("serverText").textContent = server;
    serverShown(server);
  }
  email = info.email || "";
  loginEmail = info.loginEmail || "";
  renderIdentity();
  const count = Number(info.parallel);
  if (count > 0) {
    const select = $("parallel");
    const value = String(count);
    if (![...select.options].some((o) => o.value === value)) {
      const option = document.createElement("option");
      option.textContent = value;
      const after = [...select.options].find((o) => Number(o.value) > count);
      select.insertBefore(option, after || null);
    }
    select.value = value;
  }
}

export function renderIdentity() {
  $("identity").textContent = historyMode ? t("taskTitle") : email || t("identity");
  $("login").textContent = email ? t("account") : t("login");
}

// ---------------------------------------------------------------- receiving

function onIdle(ev) {
  const dialog = $("dialog");
  if (dialog.open) closePrompt();
  settleBox();
  setBusy(false);
  renderEstimate();
  showAccount(ev);
  tryInstall(false);
  startNextPending();
  focusInput();
}

function onError(ev) {
  recheckServer();
  failRequest();
  showFailed();
  addMessage(ev);
}

window.receive = function receive(ev) {
  if (!ev || typeof ev !== "object") return;
  if (ev.kind === Kind.share) return shareCard(ev);
  const kind = String(ev.kind || "");
  switch (kind) {
    case Kind.openDownload:
      return onOpenDownload(ev.url);
    case Kind.task:
      if (historyMode && ev.task) mergeTask(ev.task);
      return;
    case Kind.updateProgress:
    case Kind.updateReady:
    case Kind.updateError:
      return onUpdateEvent(ev);
    case Kind.stage:
      return onStage(ev);
    case Kind.progress:
      return onProgress(ev);
    case Kind.prompt:
      return openPrompt(ev);
    case Kind.idle:
      return onIdle(ev);
    case Kind.openable:
      return onOpenable(ev.path);
  }
  if (ev.outputPath && busy && (kind === Kind.message || kind === Kind.skip)) return onResult(ev);
  if (kind === Kind.error) return onError(ev);
  addMessage(ev);
};

// ---------------------------------------------------------------- pending downloads

function onOpenDownload(url) {
  const target = typeof url === "string" ? url.trim() : "";
  if (!target) return;
  if (busy && taskRow && taskRow.dataset.target === target) return;
  if (pendingDownloads.some((p) => p.target === target)) return;
  if (busy || pendingDownloads.length) {
    const row = addMessage({ kind: "you", text: target });
    row.dataset.target = target;
    const note = document.createElement("div");
    note.className = "note";
    note.dataset.w = "pendingDownload";
    note.textContent = t("pendingDownload");
    stackOf(row).querySelector(".bubble").after(note);
    pendingDownloads.push({ target, row, note });
    scrollToEnd();
    return;
  }
  send(target, null, true);
}

export function hasPendingDownloads() {
  return pendingDownloads.length > 0;
}

function startNextPending() {
  if (busy || !pendingDownloads.length || updateState === "installing") return;
  const next = pendingDownloads.shift();
  next.note.remove();
  send(next.target, next.row, true);
}
