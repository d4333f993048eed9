// ---------------------------------------------------------------- busy

function setBusy(value) {
  busy = value;
  renderControls();
  for (const id of ["server", "login", "help", "file", "directory", "resume", "parallel", "language", "message"]) {
    $(id).disabled = busy;
  }
  renderSend();
}

function renderSend() {
  const send = $("send");
  send.textContent = busy ? t("pause") : t("send");
  send.disabled = updateState === "installing";
}

function anyDialogOpen() {
  return !!document.querySelector("dialog[open]");
}

function focusInput() {
  if (historyMode || busy || input.disabled || anyDialogOpen() || updateState === "installing") return;
  input.focus({ preventScroll: true });
}
window.focusChatInput = focusInput;

function autosize() {
  input.style.height = "47px";
  input.style.height = Math.min(112, Math.max(47, input.scrollHeight)) + "px";
}

// ---------------------------------------------------------------- sending

async function send(text, row, keepInput) {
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
  taskRow = row;
  taskTail = row;
  taskFailed = false;
  lastProgress = null;
  estimate = new TransferEstimate();
  if (!keepInput) {
    input.value = "";
    autosize();
  }
  setBusy(true);
  try {
    await window.sendMessage(text);
  } catch (err) {
    setBusy(false);
    taskFailed = true;
    addMessage({ kind: "error", text: errorText(err) });
    focusInput();
  }
}

function pause() {
  Promise.resolve().then(() => window.pauseTask()).catch((err) => addMessage({ kind: "error", text: errorText(err) }));
}

// ---------------------------------------------------------------- account

function showAccount(info) {
  if (!info) return;
  if (typeof info.server === "string" && info.server) {
    server = info.server;
    $("serverText").textContent = server;
    $("server").title = server;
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

function renderIdentity() {
  $("identity").textContent = historyMode ? t("taskTitle") : email || t("identity");
  $("login").textContent = email ? t("account") : t("login");
}

// ---------------------------------------------------------------- receiving

function onIdle(ev) {
  const dialog = $("dialog");
  if (dialog.open) closePrompt();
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
  setBusy(false);
  renderEstimate();
  showAccount(ev);
  tryInstall(false);
  startNextPending();
  focusInput();
}

function onError(ev) {
  taskFailed = true;
  if (box && !box.el.hidden) {
    setLabel({ word: "failed" });
    // The box keeps the bytes it reached; a bar with nothing behind it goes.
    if (!lastProgress && !box.hashing) box.bar.hidden = true;
    renderEstimate();
    renderControls();
  }
  addMessage(ev);
}

window.receive = function receive(ev) {
  if (!ev || typeof ev !== "object") return;
  const kind = String(ev.kind || "");
  switch (kind) {
    case "open-download":
      return onOpenDownload(ev.url);
    case "task":
      if (historyMode && ev.task) mergeTask(ev.task);
      return;
    case "update-progress":
    case "update-ready":
    case "update-error":
      return onUpdateEvent(ev);
    case "stage":
      return onStage(ev);
    case "progress":
      return onProgress(ev);
    case "prompt":
      return openPrompt(ev);
    case "idle":
      return onIdle(ev);
    case "openable":
      return onOpenable(ev.path);
  }
  if (ev.outputPath && busy && (kind === "message" || kind === "skip")) return onResult(ev);
  if (kind === "error") return onError(ev);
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

function startNextPending() {
  if (busy || !pendingDownloads.length || updateState === "installing") return;
  const next = pendingDownloads.shift();
  next.note.remove();
  send(next.target, next.row, true);
}
