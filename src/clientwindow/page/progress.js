// ---------------------------------------------------------------- progress box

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
    '<div class="progress-result" hidden></div>';
  const b = {
    el,
    label: el.querySelector(".progress-label"),
    text: el.querySelector(".progress-text"),
    bar: el.querySelector("progress"),
    eta: el.querySelector(".progress-eta"),
    result: el.querySelector(".progress-result"),
    hashing: false,
    completedAt: 0,
    // What the label shows, so that a language change can say it again.
    source: { word: "transfer" }
  };
  b.label.textContent = t("transfer");
  return b;
}

function retireProgressBox() {
  const old = box;
  box = makeProgressBox();
  $("progressSlot").append(box.el);
  if (!old) return;
  for (const node of [old.el, ...old.el.querySelectorAll("[id]")]) node.removeAttribute("id");
  if (old.el.hidden) old.el.remove();
}

function showProgressBox() {
  if (!taskRow || !taskRow.isConnected) {
    taskRow = makeRow("you");
    thread.append(taskRow);
  }
  if (box.el.parentElement !== stackOf(taskRow)) stackOf(taskRow).append(box.el);
  box.el.hidden = false;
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
  const text = ev.text || "";
  for (const key of folderLabels) {
    if (text && (text === words["zh-CN"][key] || text === words.en[key])) return t(key);
  }
  if (text) return text;
  return ev.done >= ev.total ? t("confirming") : t("transfer");
}

function renderLabel() {
  const s = box.source;
  let text = "";
  if (s.word) text = t(s.word);
  else if (s.progress) text = lastProgress ? progressLabel(lastProgress) : t("transfer");
  else text = s.text || "";
  box.label.textContent = text;
  box.el.classList.toggle("final-done", s.word === "done");
  box.el.classList.toggle("final-failed", s.word === "failed");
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

function renderEstimate() {
  if (!box || box.el.hidden) return;
  let text = "";
  if (taskFailed) {
    text = t("failed");
  } else if (!busy) {
    text = isDone() && box.completedAt ? t("completedAt") + " " + clockTime(box.completedAt) : isDone() ? t("done") : t("paused");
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

function onStage(ev) {
  showProgressBox();
  setLabel({ text: ev.text || "" });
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

function onProgress(raw) {
  const total = Number(raw.total) || 0;
  if (total <= 0) return;
  const ev = {
    text: raw.text || "",
    done: Number(raw.done) || 0,
    total,
    filesDone: Number(raw.filesDone) || 0,
    filesTotal: Number(raw.filesTotal) || 0,
    filesSkipped: Number(raw.filesSkipped) || 0
  };
  showProgressBox();
  box.hashing = false;
  lastProgress = ev;
  estimate.update(ev.done, ev.total, raw.filesSkipped === undefined ? undefined : ev.filesSkipped, monotonic());
  setBar((ev.done / ev.total) * 100);
  setLabel({ progress: true });
  box.text.textContent = progressLine(ev);
  renderEstimate();
}

function onResult(ev) {
  showProgressBox();
  box.result.textContent = "";
  fillRich(box.result, ev.text || ev.outputPath, ev.outputPath);
  box.result.hidden = false;
  box.hashing = false;
  setBar(100);
  setLabel({ word: "done" });
}
