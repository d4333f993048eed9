// The dot beside the server's address: grey until the server has answered,
// green once it has, red when it could not be reached. The host asks the
// server; the page only shows the answer.
import { $, errorText, hasHost, language, t } from "./core.js";
import { extendWords } from "./words.js";

extendWords({
  "zh-CN": {
    serverChecking: "正在连接服务器…",
    serverOnline: "服务器已响应",
    serverOffline: "无法连接服务器"
  },
  en: {
    serverChecking: "Contacting the server…",
    serverOnline: "The server answered",
    serverOffline: "Cannot reach the server"
  }
});

// unknown, online or offline, the server it is about, and why it is offline
// in both languages when the host gave them.
let state = "unknown";
let shownServer = "";
let reason = null;
// Only the newest question's answer counts.
let asking = 0;

function reasonText() {
  if (!reason) return "";
  if (reason.texts && typeof reason.texts[language] === "string") return reason.texts[language];
  return reason.text || "";
}

export function renderReach() {
  const dot = $("server").querySelector(".dot");
  dot.classList.toggle("online", state === "online");
  dot.classList.toggle("offline", state === "offline");
  dot.dataset.state = state;
  const word = state === "online" ? t("serverOnline") : state === "offline" ? t("serverOffline") : t("serverChecking");
  const why = reasonText();
  $("server").title = (shownServer ? shownServer + "\n" : "") + word + (why ? (language === "en" ? ": " : "：") + why : "");
}

function settle(serial, next, why) {
  if (serial !== asking) return;
  state = next;
  reason = why;
  renderReach();
}

// Asks whether the server answers; the dot is grey until it is known.
export function checkServer(server) {
  if (server) shownServer = server;
  const serial = ++asking;
  state = "unknown";
  reason = null;
  renderReach();
  if (!hasHost("serverStatus")) return;
  Promise.resolve()
    .then(() => window.serverStatus())
    .then((answer) => {
      if (answer && answer.answered === true) settle(serial, "online", null);
      else settle(serial, "offline", answer || null);
    })
    .catch((err) => settle(serial, "offline", { text: errorText(err) }));
}

// Asks again only when the server changed.
export function serverShown(server) {
  if (server && server !== shownServer) checkServer(server);
}

// A failed request may be the server going away; ask again when it was
// thought to answer.
export function recheckServer() {
  if (shownServer && state === "online") checkServer(shownServer);
}

document.addEventListener("kestil-language", renderReach);
