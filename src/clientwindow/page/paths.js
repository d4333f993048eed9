import { errorText, hasHost, language, t, thread } from "./core.js";

// ---------------------------------------------------------------- local paths

const folderIcon = '<svg viewBox="0 0 16 16" aria-hidden="true"><path fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round" d="M1.8 4.2c0-.8.6-1.4 1.4-1.4h3l1.5 1.6h5.1c.8 0 1.4.6 1.4 1.4v6c0 .8-.6 1.4-1.4 1.4H3.2c-.8 0-1.4-.6-1.4-1.4z"/></svg>';

const windowsPath = /(?<![A-Za-z0-9])(?:[A-Za-z]:[\\/]|\\\\[^\\/\s"<>|?*]+[\\/])[^\r\n"<>|?*]*/g;
// A POSIX path begins a text or follows white space, an opening quote or a
// full-width colon; the "/" after a URL scheme or host never qualifies.
const posixPath = /(^|[\s"'“‘「『：])(\/[^\s"<>|?*][^\r\n"<>|?*]*)/g;
const closingQuote = { "'": "'", "“": "”", "‘": "’", "「": "」", "『": "』" };
const localStart = /^(?:[A-Za-z]:[\\/]|\\\\[^\\/\s"<>|?*]+[\\/]|\/)/;

function trimPath(text) {
  let end = text.length;
  while (end > 0 && /[\s。；，]/.test(text[end - 1])) end--;
  return text.slice(0, end);
}

export function findPaths(text) {
  const found = [];
  for (const m of text.matchAll(windowsPath)) {
    const path = trimPath(m[0]);
    if (path) found.push({ start: m.index, path });
  }
  for (const m of text.matchAll(posixPath)) {
    let path = m[2];
    const close = closingQuote[m[1]];
    if (close && path.includes(close)) path = path.slice(0, path.indexOf(close));
    path = trimPath(path);
    if (path.length < 2) continue;
    found.push({ start: m.index + m[1].length, path });
  }
  found.sort((a, b) => a.start - b.start);
  const kept = [];
  let end = 0;
  for (const f of found) {
    if (f.start < end) continue;
    kept.push(f);
    end = f.start + f.path.length;
  }
  return kept;
}

function isLocalPath(path) {
  return typeof path === "string" && localStart.test(path);
}

function revealButton(path) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "reveal";
  button.dataset.wTitle = "revealPath";
  button.title = t("revealPath");
  button.setAttribute("aria-label", t("revealPath"));
  button.innerHTML = folderIcon;
  button.addEventListener("click", () => pathAction(button, () => window.revealPath(path)));
  return button;
}

// Runs a host call for a path's button; a refusal is said right after the
// path's buttons.
async function pathAction(button, call) {
  const span = button.closest(".path") || button.parentElement;
  const old = span.querySelector(".reveal-status");
  if (old) old.remove();
  button.disabled = true;
  try {
    await call();
  } catch (err) {
    const status = document.createElement("span");
    status.className = "reveal-status";
    status.setAttribute("role", "status");
    status.textContent = errorText(err);
    span.append(status);
  } finally {
    button.disabled = false;
  }
}

// The host names a file this window downloaded and may open; its result
// line offers "Open" beside the folder button.
export function onOpenable(path) {
  if (!isLocalPath(path) || !hasHost("openPath")) return;
  const results = thread.querySelectorAll(".progress-result");
  const result = results[results.length - 1];
  if (!result) return;
  for (const span of result.querySelectorAll(".path")) {
    if (span.firstChild.textContent === path) addOpenButton(span, path);
  }
}

function addOpenButton(span, path) {
  if (span.querySelector("button.open-file")) return;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "open-file";
  button.dataset.w = "openFile";
  button.textContent = t("openFile");
  button.addEventListener("click", () => pathAction(button, () => window.openPath(path)));
  span.querySelector("button.reveal").after(button);
}

function pathElement(path) {
  const span = document.createElement("span");
  span.className = "path";
  span.append(document.createTextNode(path), revealButton(path));
  return span;
}

// Fills an element with text whose local paths get a reveal button. A known
// path (where a download saved its file) is the only one looked for, and is
// added on a line of its own when the text does not mention it.
export function fillRich(target, text, knownPath) {
  text = text == null ? "" : String(text);
  let spans;
  if (isLocalPath(knownPath)) {
    spans = [];
    let from = 0;
    for (;;) {
      const at = text.indexOf(knownPath, from);
      if (at < 0) break;
      spans.push({ start: at, path: knownPath });
      from = at + knownPath.length;
    }
    if (!spans.length) {
      if (text) text += "\n";
      spans.push({ start: text.length, path: knownPath });
      text += knownPath;
    }
  } else {
    spans = findPaths(text);
  }
  let pos = 0;
  for (const s of spans) {
    if (s.start > pos) target.append(document.createTextNode(text.slice(pos, s.start)));
    target.append(pathElement(s.path));
    pos = s.start + s.path.length;
  }
  if (pos < text.length) target.append(document.createTextNode(text.slice(pos)));
}

// The host sends a line that reads differently in the other language with
// both forms; the element keeps them so a language change can say it again.
export function textIn(msg) {
  const texts = msg && msg.texts;
  if (texts && typeof texts === "object" && typeof texts[language] === "string") return texts[language];
  return msg ? msg.text : "";
}

export function fillSaid(target, msg, knownPath) {
  fillRich(target, textIn(msg), knownPath);
  const texts = msg && msg.texts;
  if (!texts || typeof texts !== "object") return;
  target.dataset.texts = JSON.stringify(texts);
  if (knownPath) target.dataset.knownPath = knownPath;
}

export function sayAgain() {
  for (const el of document.querySelectorAll("[data-texts]")) {
    let texts;
    try {
      texts = JSON.parse(el.dataset.texts);
    } catch {
      continue;
    }
    if (typeof texts[language] !== "string") continue;
    // Paths the window offered to open keep their button.
    const openable = new Set([...el.querySelectorAll(".path")]
      .filter((span) => span.querySelector("button.open-file"))
      .map((span) => span.firstChild.textContent));
    el.textContent = "";
    fillRich(el, texts[language], el.dataset.knownPath);
    for (const span of el.querySelectorAll(".path")) {
      if (openable.has(span.firstChild.textContent)) addOpenButton(span, span.firstChild.textContent);
    }
  }
}
