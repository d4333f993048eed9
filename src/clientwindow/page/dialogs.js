import { busy, focusInput, loginEmail, pause, send, server } from "./chat.js";
import { $, errorText, hasHost, t } from "./core.js";
import { addMessage } from "./rows.js";

// ---------------------------------------------------------------- prompt dialog

// What OK does with the prompt's answer.
let dialogAction = null;

function openDialog(title, note, secret, value, action) {
  const dialog = $("dialog");
  const field = $("dialogInput");
  $("dialogTitle").textContent = title;
  $("dialogNote").textContent = note;
  field.type = secret ? "password" : "text";
  field.value = value || "";
  dialogAction = action;
  if (!dialog.open) dialog.showModal();
  field.focus();
  field.select();
}

export function closePrompt() {
  $("dialogInput").value = "";
  dialogAction = null;
  $("dialog").close();
}

export function openPrompt(ev) {
  openDialog(ev.text || "", t("promptNote"), ev.secret === true, ev.defaultValue || "", (value) => {
    Promise.resolve()
      .then(() => window.answerPrompt(value))
      .catch((err) => addMessage({ kind: "error", text: errorText(err) }));
  });
}

function dialogOK() {
  const value = $("dialogInput").value;
  const action = dialogAction;
  closePrompt();
  focusInput();
  if (action) action(value);
}

function dialogCancel() {
  closePrompt();
  if (busy) pause();
  focusInput();
}

$("dialogOK").addEventListener("click", dialogOK);
$("dialogCancel").addEventListener("click", dialogCancel);
$("dialogInput").addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.isComposing) {
    e.preventDefault();
    dialogOK();
  }
});
$("dialog").addEventListener("cancel", (e) => {
  e.preventDefault();
  dialogCancel();
});

$("login").addEventListener("click", () => {
  if (busy) return;
  openDialog(t("loginTitle"), t("loginNote"), false, loginEmail, (value) => send("login " + value));
});

// ---------------------------------------------------------------- server chooser

let shownServers = [];

function renderServerRows(list) {
  shownServers = Array.isArray(list) ? list : [];
  const rows = $("savedServerRows");
  rows.textContent = "";
  for (const s of shownServers) {
    const row = document.createElement("div");
    row.className = "server-row";
    row.tabIndex = 0;
    const who = document.createElement("div");
    who.className = "who";
    const name = document.createElement("b");
    name.textContent = s.server;
    if (s.current) {
      const tag = document.createElement("span");
      tag.className = "tag";
      tag.textContent = t("currentServer");
      name.append(tag);
    }
    const sub = document.createElement("div");
    sub.className = "sub";
    sub.textContent = s.email || (s.hasKey ? t("savedKey") : t("noAccount"));
    who.append(name, sub);
    const del = document.createElement("button");
    del.type = "button";
    del.textContent = t("deleteServer");
    del.disabled = !!s.current;
    del.title = s.current ? t("switchBeforeDelete") : t("deleteServerNote");
    del.addEventListener("click", async (e) => {
      e.stopPropagation();
      del.disabled = true;
      try {
        renderServerRows(await window.deleteSavedServer(s.server));
      } catch (err) {
        $("serverDialogNote").textContent = errorText(err);
        del.disabled = false;
      }
    });
    row.append(who, del);
    row.addEventListener("click", () => chooseServer(s.server));
    row.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && e.target === row) chooseServer(s.server);
    });
    rows.append(row);
  }
}

// Says the open server chooser again in the language just chosen.
export function relabelServerRows() {
  if ($("serverDialog").open) renderServerRows(shownServers);
}

async function openServerChooser() {
  if (busy) return;
  let list;
  if (hasHost("savedServers")) {
    try {
      list = await window.savedServers();
    } catch (err) {
      addMessage({ kind: "error", text: errorText(err) });
      return;
    }
  } else {
    list = [{ server, current: true, hasKey: false }];
  }
  if (busy) return;
  $("serverDialogNote").textContent = t("serverNote");
  $("serverAddress").value = "";
  renderServerRows(list);
  $("serverDialog").showModal();
  $("serverAddress").focus();
}

function chooseServer(address) {
  address = String(address || "").trim();
  if (!address || busy) return;
  $("serverDialog").close();
  send("server " + address);
}

$("server").addEventListener("click", openServerChooser);
$("serverUse").addEventListener("click", () => chooseServer($("serverAddress").value));
$("serverAddress").addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.isComposing) {
    e.preventDefault();
    chooseServer($("serverAddress").value);
  }
});
$("serverCancel").addEventListener("click", () => $("serverDialog").close());
$("serverDialog").addEventListener("close", focusInput);
