import { busy, focusInput, hasPendingDownloads, setBusy } from "./chat.js";
import { $, errorText, hasHost, t } from "./core.js";
import { Kind } from "generated/kinds.js";

// ---------------------------------------------------------------- updates

// available, downloading, ready, installing or install-error.
export let updateState = "available";
let updateURL = "";
let latestUpdate = null;
let lastUpdateEvent = null;
let updateInstallError = "";
// Why the last check by hand failed (a packaged copy is told to use its
// package manager); cleared by the next answer.
let checkError = "";
let checking = false;
// Transient words on the header update button ("checking", "latest",
// "check failed"); they give way to the state-derived text afterwards.
let updateButtonWord = "";
let updateButtonTimer = 0;
// What the banner said when the user closed it; it stays closed until it has
// something else to say.
let dismissedBanner = null;
let shownBanner = "";

function setUpdateButtonWord(key, ms) {
  clearTimeout(updateButtonTimer);
  updateButtonWord = key;
  if (ms) {
    updateButtonTimer = setTimeout(() => {
      updateButtonWord = "";
      renderUpdate();
    }, ms);
  }
  renderUpdate();
}

export function renderUpdate() {
  const header = $("update");
  const banner = $("updateBanner");
  const bannerText = $("updateText");
  const bannerButton = $("installUpdate");
  const available = !!(latestUpdate && latestUpdate.available);
  const version = latestUpdate ? latestUpdate.latestVersion || "" : "";
  header.classList.toggle("marked", available);

  let headerText = available ? t("found") + version : t("update");
  let headerDisabled = false;
  let text = available ? t("newVersion") + version : "";
  let buttonText = t("downloadUpdate");
  let buttonDisabled = false;
  const ev = lastUpdateEvent;

  if (updateState === "downloading") {
    headerDisabled = buttonDisabled = true;
    buttonText = t("downloading");
    text = t("updateDownloading");
    if (ev && ev.kind === Kind.updateProgress) text = t("updateProgress") + updatePercent(ev) + "%";
  } else if (updateState === "available" && ev && ev.kind === Kind.updateError) {
    text = t("updateFailed") + (ev.text || "");
    buttonText = t("retry");
  } else if (updateState === "install-error") {
    text = t("updateFailed") + updateInstallError;
    headerText = buttonText = t("retryInstall");
  } else if (updateState === "installing") {
    text = headerText = buttonText = t("autoInstalling");
    headerDisabled = buttonDisabled = true;
  } else if (updateState === "ready") {
    headerText = buttonText = t("autoWaiting");
    headerDisabled = buttonDisabled = true;
    if (ev && ev.kind === Kind.updateReady && ev.version) text = t("newVersion") + ev.version;
    else if (!text) text = t("autoWaiting");
  }
  if (updateButtonWord && updateState === "available") headerText = t(updateButtonWord);
  const onlyReason = !text && !!checkError && updateState === "available";
  if (onlyReason) text = checkError;

  // What the banner says, whatever the language: closing it holds across a
  // language switch but not past news.
  shownBanner = JSON.stringify([updateState, available && version, ev && [ev.kind, ev.text, ev.version],
    updateState === "install-error" ? updateInstallError : "", onlyReason ? checkError : ""]);

  header.textContent = headerText;
  header.disabled = headerDisabled;
  bannerText.textContent = text;
  bannerButton.textContent = buttonText;
  bannerButton.disabled = buttonDisabled;
  bannerButton.hidden = onlyReason;
  banner.hidden = !text || shownBanner === dismissedBanner;
}

function updatePercent(ev) {
  const total = Number(ev.total) || 0;
  if (total <= 0) return 0;
  return Math.min(100, Math.floor(((Number(ev.done) || 0) / total) * 100));
}

export async function checkForUpdate(manual) {
  if (checking || !hasHost("checkUpdate")) return;
  checking = true;
  if (manual) setUpdateButtonWord("checking");
  try {
    const result = await window.checkUpdate();
    checkError = "";
    latestUpdate = result || null;
    if (result && result.available) {
      updateURL = result.setupUrl || "";
      setUpdateButtonWord("");
    } else {
      setUpdateButtonWord("latest", 2200);
    }
  } catch (err) {
    if (manual) checkError = errorText(err);
    if (manual) setUpdateButtonWord("checkFailed", 2200);
    else renderUpdate();
  } finally {
    checking = false;
  }
}

async function updateAction() {
  if (updateState === "downloading" || updateState === "installing") return;
  if (updateState === "ready" || updateState === "install-error") {
    tryInstall(true);
    return;
  }
  if (!updateURL) {
    checkForUpdate(true);
    return;
  }
  updateState = "downloading";
  lastUpdateEvent = null;
  renderUpdate();
  try {
    await window.downloadUpdate();
  } catch (err) {
    onUpdateEvent({ kind: Kind.updateError, text: errorText(err) });
  }
}

export function onUpdateEvent(ev) {
  lastUpdateEvent = ev;
  if (ev.kind === Kind.updateError) {
    updateState = "available";
  } else if (ev.kind === Kind.updateReady) {
    if (updateState !== "installing" && updateState !== "install-error") updateState = "ready";
    renderUpdate();
    tryInstall(false);
    return;
  }
  renderUpdate();
}

export async function tryInstall(manual) {
  if (!(updateState === "ready" || (updateState === "install-error" && manual))) return;
  if (busy || hasPendingDownloads()) {
    if (updateState === "install-error") updateState = "ready";
    renderUpdate();
    return;
  }
  updateState = "installing";
  setBusy(true);
  renderUpdate();
  try {
    await window.applyUpdate();
  } catch (err) {
    updateState = "install-error";
    updateInstallError = errorText(err);
    setBusy(false);
    renderUpdate();
    focusInput();
  }
}

$("update").addEventListener("click", () => {
  // Asking again shows the banner again.
  dismissedBanner = null;
  updateAction();
});
$("updateClose").addEventListener("click", () => {
  dismissedBanner = shownBanner;
  renderUpdate();
});
$("installUpdate").addEventListener("click", updateAction);
