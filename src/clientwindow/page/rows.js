import { busy } from "./chat.js";
import { $, dateTime, errorText, thread } from "./core.js";
import { fillRich, fillSaid } from "./paths.js";
import { setTaskTail, taskTail } from "./request.js";

// ---------------------------------------------------------------- rows

// The link the Copy button copies: the newest one the conversation showed.
export let lastURL = "";

export function scrollToEnd() {
  const c = $("conversation");
  c.scrollTop = c.scrollHeight;
  followEnd = true;
}

// The view follows the newest line while the user has not scrolled away
// from it: a box that grows a result line, or a composer that grows under
// the conversation, would otherwise hide the last line.
let followEnd = true;
$("conversation").addEventListener("scroll", () => {
  const c = $("conversation");
  followEnd = c.scrollHeight - c.scrollTop - c.clientHeight < 24;
});
if (typeof ResizeObserver === "function") {
  const follow = new ResizeObserver(() => {
    if (followEnd) scrollToEnd();
  });
  follow.observe($("conversation"));
  follow.observe(thread);
}

// A request's own lines go under it, in the order they came, even when
// rows for later requests (a queued download) already stand below it.
function appendRow(row) {
  if (busy && taskTail && taskTail.isConnected && row.classList.contains("row") && !row.classList.contains("you")) {
    taskTail.after(row);
    setTaskTail(row);
  } else {
    thread.append(row);
  }
}

export function makeRow(kind) {
  const row = document.createElement("div");
  row.className = "row " + kind;
  if (kind !== "you") {
    const avatar = document.createElement("div");
    avatar.className = "avatar";
    avatar.setAttribute("aria-hidden", "true");
    avatar.textContent = "Ks";
    row.append(avatar);
  }
  const stack = document.createElement("div");
  stack.className = "stack";
  row.append(stack);
  return row;
}

export function stackOf(row) {
  return row.querySelector(".stack");
}

export function stampElement(at) {
  const time = document.createElement("time");
  time.className = "meta";
  const when = typeof at === "string" && at ? at : new Date().toISOString();
  time.dateTime = when;
  time.dataset.at = when;
  time.textContent = dateTime(when);
  return time;
}

export function openLink(url) {
  Promise.resolve()
    .then(() => window.openURL(url))
    .catch((err) => addMessage({ kind: "error", text: errorText(err) }));
}

export function setLastURL(url) {
  lastURL = url;
  $("copy").disabled = !lastURL;
}

// kind: "you", "error" or anything else for the program's own rows.
export function addMessage(msg) {
  const kind = msg.kind === "you" ? "you" : msg.kind === "error" ? "error" : "bot";
  const row = makeRow(kind);
  const stack = stackOf(row);
  const bubble = document.createElement("div");
  bubble.className = "bubble";
  if (msg.texts) {
    const said = document.createElement("span");
    fillSaid(said, msg, msg.outputPath);
    bubble.append(said);
  } else {
    fillRich(bubble, msg.text, msg.outputPath);
  }
  if (msg.url) {
    const line = document.createElement("span");
    line.className = "link-line";
    const link = document.createElement("button");
    link.type = "button";
    link.className = "link";
    link.textContent = msg.url;
    link.title = msg.url;
    link.addEventListener("click", () => {
      setLastURL(msg.url);
      openLink(msg.url);
    });
    line.append(link);
    bubble.append(line);
    setLastURL(msg.url);
  }
  stack.append(bubble, stampElement(msg.at));
  appendRow(row);
  scrollToEnd();
  return row;
}
