const MiB = 1048576;
const ESTIMATE_STALE_MS = 15000;
const ESTIMATE_WINDOW_MS = 20000;

let busy = false;
let language = "zh-CN";
let email = "";
let loginEmail = "";
let server = "";
let lastURL = "";
let taskRow = null;
// The last row that belongs to the running request.
let taskTail = null;
let taskFailed = false;
let lastProgress = null;
let estimate = null;
let pendingDownloads = [];
let dialogAction = null;
let updateState = "available";
let updateURL = "";
let latestUpdate = null;
let lastUpdateEvent = null;
let updateInstallError = "";
// Why the last check by hand failed (a packaged copy is told to use its
// package manager); cleared by the next answer.
let checkError = "";
let checking = false;
let historyMode = false;
let tasksByID = new Map();

// Transient words on the header update button ("checking", "latest",
// "check failed"); they give way to the state-derived text afterwards.
let updateButtonWord = "";
let updateButtonTimer = 0;
let taskRenderQueued = false;
let box = null;

const $ = (id) => document.getElementById(id);
const thread = $("thread");
const input = $("message");

function t(key) {
  const table = words[language] || words["zh-CN"];
  if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  return words["zh-CN"][key] ?? key;
}

function hasHost(name) {
  return typeof window[name] === "function";
}

function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

// ---------------------------------------------------------------- time

// Monotonic milliseconds for the speed estimate; wall-clock time only for
// what the user reads.
function monotonic() {
  return performance.now();
}

function clockTime(ms) {
  const d = new Date(ms);
  if (isNaN(d.getTime())) return "—";
  return d.toLocaleTimeString(t("tag"), { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
}

function dateTime(value) {
  const d = value instanceof Date ? value : new Date(value);
  if (value === undefined || value === null || value === "" || isNaN(d.getTime())) return "—";
  return d.toLocaleString(t("tag"), {
    year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23"
  });
}

function duration(ms) {
  const total = Math.max(0, Math.ceil(ms / 1000));
  if (total < 60) return total + t("second");
  if (total < 3600) return Math.floor(total / 60) + t("minute") + " " + (total % 60) + t("second");
  return Math.floor(total / 3600) + t("hour") + " " + Math.ceil((total % 3600) / 60) + t("minute");
}
