// What every part of the page uses: the document's fixed elements, the
// language and its words, host checks and time formats.
import { words } from "./words.js";

export const MiB = 1048576;
export const ESTIMATE_STALE_MS = 15000;
export const ESTIMATE_WINDOW_MS = 20000;

export let language = "zh-CN";
// The task-history window shows the same page with only the task table.
export let historyMode = false;

// Only start-up and the language menu change the language; they re-say the
// page's words after it.
export function setPageLanguage(value) {
  language = value;
}

export function setHistoryMode(value) {
  historyMode = value;
}

export const $ = (id) => document.getElementById(id);
export const thread = $("thread");
export const input = $("message");

export function t(key) {
  const table = words[language] || words["zh-CN"];
  if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  return words["zh-CN"][key] ?? key;
}

export function hasHost(name) {
  return typeof window[name] === "function";
}

export function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

// ---------------------------------------------------------------- time

// Monotonic milliseconds for the speed estimate; wall-clock time only for
// what the user reads.
export function monotonic() {
  return performance.now();
}

export function clockTime(ms) {
  const d = new Date(ms);
  if (isNaN(d.getTime())) return "—";
  return d.toLocaleTimeString(t("tag"), { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
}

export function dateTime(value) {
  const d = value instanceof Date ? value : new Date(value);
  if (value === undefined || value === null || value === "" || isNaN(d.getTime())) return "—";
  return d.toLocaleString(t("tag"), {
    year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23"
  });
}

export function duration(ms) {
  const total = Math.max(0, Math.ceil(ms / 1000));
  if (total < 60) return total + t("second");
  if (total < 3600) return Math.floor(total / 60) + t("minute") + " " + (total % 60) + t("second");
  return Math.floor(total / 3600) + t("hour") + " " + Math.ceil((total % 3600) / 60) + t("minute");
}
