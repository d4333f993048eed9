import { busy, focusInput, renderIdentity, renderSend, showAccount } from "./chat.js";
import { $, dateTime, errorText, hasHost, historyMode, language, setHistoryMode, setPageLanguage, t } from "./core.js";
import { relabelServerRows } from "./dialogs.js";
import { sayAgain } from "./paths.js";
import { relabelBox, renderEstimate, retireProgressBox } from "./progress.js";
import { resetEstimate } from "./request.js";
import { addMessage, openLink } from "./rows.js";
import { hasTask, mergeTask, renderTasks } from "./tasks.js";
import { checkForUpdate, renderUpdate } from "./update.js";
import { showUnfinished } from "./unfinished.js";

// ---------------------------------------------------------------- language

function applyLanguage(value) {
  setPageLanguage(/^zh/i.test(String(value || "")) ? "zh-CN" : "en");
  document.documentElement.lang = t("tag");
  $("language").value = language;
  for (const el of document.querySelectorAll("[data-w]")) el.textContent = t(el.dataset.w);
  for (const el of document.querySelectorAll("[data-w-placeholder]")) el.placeholder = t(el.dataset.wPlaceholder);
  for (const el of document.querySelectorAll("[data-w-title]")) {
    el.title = t(el.dataset.wTitle);
    el.setAttribute("aria-label", t(el.dataset.wTitle));
  }
  for (const el of document.querySelectorAll("time[data-at]")) el.textContent = dateTime(el.dataset.at);
  if ($("copy").disabled || !$("copy")._flashTimer) $("copy").textContent = t("copy");
  renderIdentity();
  renderSend();
  renderUpdate();
  relabelServerRows();
  relabelBox();
  renderTasks();
  sayAgain();
  document.dispatchEvent(new CustomEvent("kestil-language"));
}

$("language").addEventListener("change", async () => {
  const select = $("language");
  const previous = language;
  const wanted = select.value;
  if (!hasHost("setLanguage")) {
    applyLanguage(wanted);
    return;
  }
  try {
    await window.setLanguage(wanted);
    applyLanguage(wanted);
  } catch (err) {
    select.value = previous;
    addMessage({ kind: "error", text: errorText(err) });
  }
});

// ---------------------------------------------------------------- navigation and focus

document.addEventListener("click", (e) => {
  const link = e.target instanceof Element ? e.target.closest("a") : null;
  if (!link) return;
  e.preventDefault();
  const href = link.getAttribute("href") || "";
  if (/^https?:\/\//i.test(href)) openLink(href);
}, true);
document.addEventListener("submit", (e) => e.preventDefault(), true);
// A file dropped onto the view would replace the page with the file.
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => e.preventDefault());

window.addEventListener("focus", () => {
  const active = document.activeElement;
  if (!active || active === document.body || active.tagName === "BUTTON") focusInput();
});

// While a transfer runs the estimate line counts down even without events;
// renderEstimate leaves a box that is not shown alone.
setInterval(() => {
  if (busy) renderEstimate();
}, 1000);

// ---------------------------------------------------------------- start-up

async function start() {
  let info = null;
  try {
    info = await window.appInfo();
  } catch (err) {
    applyLanguage(navigator.language);
    addMessage({ kind: "error", text: errorText(err) });
    return;
  }
  info = info || {};
  if (info.version) $("version").textContent = "v" + info.version;
  setHistoryMode(info.historyWindow === true);
  applyLanguage(info.language || navigator.language);
  if (!info.language && hasHost("setLanguage")) {
    try {
      await window.setLanguage(language);
    } catch (_) {
      // The page works in the applied language; it is only not remembered.
    }
  }
  if (historyMode) {
    document.body.classList.add("history-window");
    $("tasksPane").hidden = false;
    renderIdentity();
    renderTasks();
    if (hasHost("taskHistory")) {
      try {
        const list = await window.taskHistory();
        for (const task of Array.isArray(list) ? list : []) {
          if (task && typeof task.id === "string" && !hasTask(task.id)) mergeTask(task);
        }
      } catch (err) {
        addMessage({ kind: "error", text: errorText(err) });
        $("taskEmpty").textContent = errorText(err);
      }
    }
    return;
  }
  showAccount(info);
  showUnfinished(info.unfinished);
  focusInput();
  if (hasHost("windowReady")) {
    try {
      await window.windowReady();
    } catch (_) {
      // Focus handling of the host only; nothing to tell the user.
    }
  }
  focusInput();
  checkForUpdate(false);
}

retireProgressBox();
resetEstimate();
renderUpdate();
document.addEventListener("DOMContentLoaded", start);
