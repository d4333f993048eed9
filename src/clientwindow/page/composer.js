import { autosize, busy, focusInput, pause, send } from "./chat.js";
import { $, errorText, hasHost, input, t } from "./core.js";
import { addMessage, lastURL } from "./rows.js";

// ---------------------------------------------------------------- choosing and pasting

function quotePaths(paths) {
  return paths.map((p) => '"' + p + '"').join("\n");
}

async function choose(folder) {
  if (busy) return;
  try {
    const result = await window.choosePath(folder);
    const paths = (Array.isArray(result) ? result : result ? [result] : []).filter((p) => typeof p === "string" && p);
    if (!paths.length) return;
    input.value = quotePaths(paths);
    autosize();
    focusInput();
  } catch (err) {
    addMessage({ kind: "error", text: errorText(err) });
  }
}

$("file").addEventListener("click", () => choose(false));
$("directory").addEventListener("click", () => choose(true));

async function pasteFromHost() {
  if (busy) return;
  try {
    const content = await window.readClipboard();
    if (busy) return;
    const paths = content && Array.isArray(content.paths) ? content.paths.filter((p) => typeof p === "string" && p) : [];
    const start = input.selectionStart;
    const end = input.selectionEnd;
    const value = input.value;
    let text;
    if (paths.length) {
      text = quotePaths(paths);
      if (start > 0 && value[start - 1] !== "\n") text = "\n" + text;
      if (end < value.length && value[end] !== "\n") text += "\n";
    } else {
      text = content && typeof content.text === "string" ? content.text : "";
    }
    if (!text) return;
    input.setRangeText(text, start, end, "end");
    autosize();
  } catch (err) {
    addMessage({ kind: "error", text: errorText(err) });
  }
}

input.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send(input.value);
    return;
  }
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "v" || e.key === "V") && hasHost("readClipboard")) {
    e.preventDefault();
    pasteFromHost();
  }
});
input.addEventListener("paste", (e) => {
  if (!hasHost("readClipboard")) return;
  e.preventDefault();
  pasteFromHost();
});
input.addEventListener("input", autosize);

// ---------------------------------------------------------------- copying

export function copyText(text) {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  area.style.pointerEvents = "none";
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch (_) {
    ok = false;
  }
  area.remove();
  return ok;
}

// Shows a short confirmation on a button and then puts its own word back.
export function flash(button, text, ms, restore) {
  clearTimeout(button._flashTimer);
  button.textContent = text;
  button._flashTimer = setTimeout(() => {
    button._flashTimer = 0;
    restore();
  }, ms);
}

$("copy").addEventListener("click", () => {
  if (!lastURL) return;
  copyText(lastURL);
  const button = $("copy");
  flash(button, t("copied"), 1500, () => (button.textContent = t("copy")));
  focusInput();
});

// ---------------------------------------------------------------- tool row

$("resume").addEventListener("click", () => send(t("resumeCommand")));
$("parallel").addEventListener("change", () => send("parallel " + $("parallel").value));
$("history").addEventListener("click", () => {
  Promise.resolve().then(() => window.openTaskHistory()).catch((err) => addMessage({ kind: "error", text: errorText(err) }));
});
$("send").addEventListener("click", () => {
  if (busy) pause();
  else send(input.value);
});
