// Questions asked before work is lost: discarding a transfer, and closing the
// window while one runs. Cancel is always the answer that keeps the work, so
// it takes the focus, and Enter or Escape land on it.
import { $, errorText, t } from "./core.js";
import { megabytes } from "./estimate.js";
import { addMessage } from "./rows.js";
import { extendWords } from "./words.js";

extendWords({
  "zh-CN": {
    discardTitle: "放弃这个传输？",
    discardNote: "“{name}”已完成 {amount}。放弃后已传输的部分会被删除，不能再继续。",
    discardNoteNothing: "“{name}”还没有传输数据。放弃后不能再继续。",
    discardOK: "放弃传输",
    closeTitle: "关闭窗口？",
    closeNote: "{count} 个传输正在进行。暂停并关闭？",
    closeNoteOne: "1 个传输正在进行。暂停并关闭？",
    closeHint: "下次打开窗口时可以继续。",
    closeOK: "暂停并关闭"
  },
  en: {
    discardTitle: "Discard this transfer?",
    discardNote: "\"{name}\": {amount} done. Discarding deletes what was transferred, and it cannot be resumed.",
    discardNoteNothing: "\"{name}\": nothing transferred yet. Discarding means it cannot be resumed.",
    discardOK: "Discard",
    closeTitle: "Close the window?",
    closeNote: "{count} transfers are running. Pause them and close?",
    closeNoteOne: "1 transfer is running. Pause it and close?",
    closeHint: "You can resume it the next time you open the window.",
    closeOK: "Pause and close"
  }
});

function fill(key, values) {
  return t(key).replace(/\{(\w+)\}/g, (all, name) => (name in values ? String(values[name]) : all));
}

// The question shown, as a function of the language, so that a language
// switch says it again.
let asked = null;

function render() {
  if (!asked) return;
  const q = asked.question();
  $("confirmTitle").textContent = q.title;
  $("confirmNote").textContent = q.note;
  $("confirmHint").textContent = q.hint || "";
  $("confirmHint").hidden = !q.hint;
  $("confirmOK").textContent = q.ok;
}

function finish(answer) {
  const was = asked;
  asked = null;
  if ($("confirmDialog").open) $("confirmDialog").close();
  if (was) was.resolve(answer);
}

// Shows the question; true once the user chose its action, false for Cancel,
// Escape or a later question taking its place.
export function confirmAction(question) {
  finish(false);
  return new Promise((resolve) => {
    asked = { question, resolve };
    render();
    if (!$("confirmDialog").open) $("confirmDialog").showModal();
    $("confirmCancel").focus();
  });
}

export function confirmOpen() {
  return asked !== null;
}

$("confirmCancel").addEventListener("click", () => finish(false));
$("confirmOK").addEventListener("click", () => finish(true));
$("confirmDialog").addEventListener("cancel", (e) => {
  e.preventDefault();
  finish(false);
});
document.addEventListener("kestil-language", render);

// How a transfer is named to the user: a local path by its last element, a
// link or anything else as it was typed.
export function transferName(target) {
  let text = String(target ?? "").trim();
  const lines = text.split(/\r?\n/).filter((l) => l.trim());
  if (lines.length > 1) text = lines[0].trim();
  text = text.replace(/^["'“]+|["'”]+$/g, "");
  let name = text;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    const parts = text.replace(/[\\/]+$/, "").split(/[\\/]/);
    name = parts[parts.length - 1] || text;
  }
  if (name.length > 80) name = name.slice(0, 77) + "…";
  return lines.length > 1 ? name + " …" : name;
}

// Asks before a transfer is dropped. `progress` is what it reached
// ({done, total}), or nothing when no byte moved.
export function askDiscard(name, progress) {
  const total = progress ? Number(progress.total) || 0 : 0;
  return confirmAction(() => ({
    title: t("discardTitle"),
    note: total > 0
      ? fill("discardNote", { name, amount: megabytes(Number(progress.done) || 0, total) })
      : fill("discardNoteNothing", { name }),
    ok: t("discardOK")
  }));
}

// The host asks before its window closes while transfers run; the transfers
// are paused (they stay resumable) and the window closes only on the user's word.
window.confirmClose = async function confirmClose(count) {
  const n = Math.max(1, Number(count) || 1);
  const yes = await confirmAction(() => ({
    title: t("closeTitle"),
    note: n === 1 ? t("closeNoteOne") : fill("closeNote", { count: n }),
    hint: t("closeHint"),
    ok: t("closeOK")
  }));
  if (!yes) return;
  try {
    await window.pauseAndClose();
  } catch (err) {
    addMessage({ kind: "error", text: errorText(err) });
  }
};
