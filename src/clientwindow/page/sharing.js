// Transfer options (upload options and speed limits), account usage and share cards.

import { busy, email, focusInput, server } from "./chat.js";
import { copyText, flash } from "./composer.js";
import { dateTime, errorText, language, thread } from "./core.js";
import { noteShareLink } from "./progress.js";
import { addMessage, lastURL, makeRow, scrollToEnd, setLastURL, stackOf, stampElement } from "./rows.js";
import { extendWords } from "./words.js";

extendWords({ "zh-CN": { uploadBatch: "正在批量上传" }, en: { uploadBatch: "Uploading files" } });

export const sharingWords = {
  "zh-CN": {
    advanced: "高级选项",
    usage: "用量",
    advancedTitle: "传输高级选项",
    encryptOption: "本地加密文件 / 目录",
    encryptNote: "上传前加密，密码另行输入且不发给服务器。接收方使用客户端解密。加密目录将打包为 ZIP。",
    expiryOption: "有效期（小时）",
    expiryNote: "0 使用服务器默认，也可选择更短的期限。",
    uploadMail: "上传完成后通知我",
    downloadMail: "有人下载时记录并通知我",
    receiptNote: "下载请求、服务器发送完成、客户端报告完成将分别记录。每个分享仅通知首次同类事件。",
    limitDownOption: "下载限速",
    limitUpOption: "上传限速",
    noLimit: "不限",
    limitNote: "当前服务器的每秒字节数，如 8M 或 512K，各连接合计不超过它；留空表示不限。",
    save: "保存",
    cancel: "取消",
    close: "关闭",
    usageTitle: "账户用量",
    usageNote: "当前服务器的累计用量。直连下载按授权大小估算；上传显示成功存入的数据量，不含重试与未完成任务。历史下载无法追溯。",
    upload: "累计上传",
    download: "累计下载（实测）",
    estimated: "直连下载（估算）",
    storage: "存储占用",
    loginMail: "邮件通知需先使用邮箱登录。",
    mailDisabled: "此服务器暂未开启邮件通知。",
    mailTo: "通知发送到：",
    loading: "正在读取…",
    copyShare: "复制分享文案",
    requested: "有人请求下载",
    reported: "客户端报告下载完成",
    served: "服务器已发送下载数据",
    uploaded: "上传完成",
    linkVoid: "传输已放弃，此链接将无法使用。"
  },
  en: {
    advanced: "Advanced",
    usage: "Usage",
    advancedTitle: "Transfer options",
    encryptOption: "Encrypt file / folder locally",
    encryptNote: "Encrypt before upload. The password is entered separately and never sent to the server. Recipients use Kestil to decrypt. Encrypted folders become ZIP files.",
    expiryOption: "Lifetime (hours)",
    expiryNote: "0 uses the server default. You can choose a shorter lifetime.",
    uploadMail: "Email me when upload completes",
    downloadMail: "Record downloads and email me",
    receiptNote: "Download requests, server delivery and client completion reports are distinct. Only the first event of each kind sends an email.",
    limitDownOption: "Download speed limit",
    limitUpOption: "Upload speed limit",
    noLimit: "No limit",
    limitNote: "Bytes per second on this server, such as 8M or 512K, for all connections together. Leave empty for no limit.",
    save: "Save",
    cancel: "Cancel",
    close: "Close",
    usageTitle: "Account usage",
    usageNote: "Cumulative usage on this server. Direct downloads are estimated from grants. Uploads count successfully stored data, excluding retries and incomplete uploads. Older downloads cannot be attributed.",
    upload: "Uploaded",
    download: "Downloaded (measured)",
    estimated: "Direct downloads (estimated)",
    storage: "Storage used",
    loginMail: "Sign in with email to enable notifications.",
    mailDisabled: "This server has not enabled email notifications.",
    mailTo: "Notifications sent to: ",
    loading: "Loading…",
    copyShare: "Copy sharing message",
    requested: "Download requested",
    reported: "Client reported completion",
    served: "Server sent download data",
    uploaded: "Upload complete",
    linkVoid: "The transfer was discarded. This link will not work."
  }
};

function sw(key) {
  const table = language === "en" ? sharingWords.en : sharingWords["zh-CN"];
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

const shareCards = new Map();
let advancedMarked = false;
let uploadCapabilities = null;
let uploadEmail = "";
// The saved speed limits as the host wrote them ("8M"; empty: none).
let savedLimits = { down: "", up: "" };
const limitFields = [["limitDown", "down"], ["limitUp", "up"]];

function sharingButton(id, key) {
  const button = document.createElement("button");
  button.type = "button";
  button.id = id;
  button.dataset.sw = key;
  button.textContent = sw(key);
  return button;
}

const advancedButton = sharingButton("advanced", "advanced");
const usageButton = sharingButton("usage", "usage");
document.getElementById("copy").after(advancedButton);
document.getElementById("login").after(usageButton);

function relabelSharing() {
  for (const el of document.querySelectorAll("[data-sw]")) el.textContent = sw(el.dataset.sw);
  for (const el of document.querySelectorAll("[data-sw-placeholder]")) el.placeholder = sw(el.dataset.swPlaceholder);
  for (const card of shareCards.values()) {
    card.copy.title = sw("copyShare");
    card.copy.setAttribute("aria-label", sw("copyShare"));
    drawCard(card);
  }
  if (uploadCapabilities) renderAdvancedNotes();
}

document.addEventListener("kestil-language", relabelSharing);

// ---------------------------------------------------------------- upload options

function sharingPolicy() {
  const policy = (uploadCapabilities && uploadCapabilities.sharingPolicy) || {};
  const anonymous = Number(policy.anonymousHours) > 0 ? Number(policy.anonymousHours) : 24;
  const registered = Number(policy.registeredHours) > 0 ? Number(policy.registeredHours) : 168;
  return { anonymous, registered };
}

function notificationsSupported() {
  const n = uploadCapabilities && uploadCapabilities.shareNotifications;
  return !!(n && n.supported === true);
}

function limitText(value) {
  return typeof value === "string" ? value : "";
}

function markAdvanced(options) {
  advancedMarked = options.encrypt || options.notifyUpload || options.notifyDownload || options.expiryHours > 0 ||
    savedLimits.down !== "" || savedLimits.up !== "";
  advancedButton.classList.toggle("marked", advancedMarked);
}

function renderAdvancedNotes() {
  const { anonymous, registered } = sharingPolicy();
  document.getElementById("expiryPolicy").textContent = language === "en"
    ? "Default: guests " + anonymous / 24 + " days · signed in " + registered / 24 + " days"
    : "服务器默认：匿名 " + anonymous / 24 + " 天 · 注册 " + registered / 24 + " 天";
  let note;
  if (!uploadEmail) note = sw("loginMail");
  else if (!notificationsSupported()) note = sw("mailDisabled");
  else note = sw("mailTo") + uploadEmail;
  document.getElementById("notificationNote").textContent = note;
}

advancedButton.addEventListener("click", async () => {
  if (busy) return;
  const error = document.getElementById("advancedError");
  error.textContent = "";
  let settings;
  try {
    settings = await window.uploadSettings();
  } catch (err) {
    addMessage({ kind: "error", text: errorText(err) });
    return;
  }
  if (busy) return;
  settings = settings || {};
  const options = settings.options || {};
  uploadCapabilities = settings.capabilities || {};
  uploadEmail = typeof settings.email === "string" ? settings.email : "";
  const { anonymous, registered } = sharingPolicy();
  const canNotify = !!uploadEmail && notificationsSupported();
  document.getElementById("encryptUpload").checked = options.encrypt === true;
  const expiry = document.getElementById("uploadExpiry");
  expiry.max = String(uploadEmail ? registered : anonymous);
  expiry.value = String(Number(options.expiryHours) || 0);
  for (const [id, key] of [["notifyUpload", "notifyUpload"], ["notifyDownload", "notifyDownload"]]) {
    const check = document.getElementById(id);
    check.checked = options[key] === true;
    check.disabled = !canNotify;
  }
  const limits = settings.limits || {};
  savedLimits = { down: limitText(limits.down), up: limitText(limits.up) };
  for (const [id, key] of limitFields) document.getElementById(id).value = savedLimits[key];
  renderAdvancedNotes();
  relabelSharing();
  document.getElementById("advancedDialog").showModal();
});

document.getElementById("advancedSave").addEventListener("click", async () => {
  const error = document.getElementById("advancedError");
  const expiry = document.getElementById("uploadExpiry");
  const hours = expiry.valueAsNumber;
  const max = Number(expiry.max);
  if (!Number.isInteger(hours) || hours < 0 || hours > max) {
    error.textContent = language === "en" ? "Choose a valid lifetime." : "请选择有效的期限";
    return;
  }
  const notifyUpload = document.getElementById("notifyUpload");
  const notifyDownload = document.getElementById("notifyDownload");
  const options = {
    encrypt: document.getElementById("encryptUpload").checked,
    notifyUpload: !notifyUpload.disabled && notifyUpload.checked,
    notifyDownload: !notifyDownload.disabled && notifyDownload.checked,
    expiryHours: hours
  };
  // Only the limits the user changed go to the host, which checks them the
  // way "limit down/up" does; an empty field lifts its limit.
  const limits = {};
  for (const [id, key] of limitFields) {
    const text = document.getElementById(id).value.trim();
    if (text !== savedLimits[key]) limits[key] = text === "" ? "off" : text;
  }
  error.textContent = "";
  if (Object.keys(limits).length > 0) {
    try {
      const saved = (await window.saveSpeedLimits(limits)) || {};
      savedLimits = { down: limitText(saved.down), up: limitText(saved.up) };
    } catch (err) {
      error.textContent = errorText(err);
      return;
    }
  }
  try {
    await window.saveUploadSettings(options);
  } catch (err) {
    error.textContent = errorText(err);
    return;
  }
  markAdvanced(options);
  document.getElementById("advancedDialog").close();
});

document.getElementById("advancedCancel").addEventListener("click", () => document.getElementById("advancedDialog").close());
document.getElementById("advancedDialog").addEventListener("close", focusInput);

// ---------------------------------------------------------------- usage

function usageSize(value) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let n = Number(value) || 0;
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit++;
  }
  return n.toFixed(1) + " " + units[unit];
}

const usageEventWords = {
  "download-requested": "requested",
  "download-reported-complete": "reported",
  "download-served": "served",
  "upload-completed": "uploaded"
};

usageButton.addEventListener("click", async () => {
  if (busy) return;
  relabelSharing();
  const grid = document.getElementById("usageGrid");
  const list = document.getElementById("usageEvents");
  const status = document.getElementById("usageError");
  document.getElementById("usageIdentity").textContent = server + " · " + (email || sw("loginMail"));
  grid.textContent = "";
  list.textContent = "";
  status.textContent = sw("loading");
  document.getElementById("usageDialog").showModal();
  let usage;
  try {
    usage = (await window.accountUsage()) || {};
  } catch (err) {
    status.textContent = errorText(err);
    return;
  }
  status.textContent = "";
  for (const [key, field] of [["upload", "uploadBytes"], ["download", "downloadBytes"], ["estimated", "downloadEstimatedBytes"], ["storage", "storageBytes"]]) {
    const figure = document.createElement("div");
    figure.className = "figure";
    const label = document.createElement("span");
    label.dataset.sw = key;
    label.textContent = sw(key);
    const number = document.createElement("strong");
    number.textContent = usageSize(usage[field]);
    figure.append(label, number);
    grid.append(figure);
  }
  for (const item of Array.isArray(usage.events) ? usage.events : []) {
    if (!item || typeof item !== "object") continue;
    const li = document.createElement("li");
    const known = usageEventWords[item.event];
    const what = document.createElement("span");
    if (known) {
      what.dataset.sw = known;
      what.textContent = sw(known);
    } else {
      what.textContent = String(item.event ?? "");
    }
    li.append(document.createTextNode(dateTime(item.createdAt) + " · " + (item.name || item.resourceId || "") + " · "), what);
    list.append(li);
  }
});

document.getElementById("usageClose").addEventListener("click", () => document.getElementById("usageDialog").close());
document.getElementById("usageDialog").addEventListener("close", focusInput);

// ---------------------------------------------------------------- share cards

// The host sends a "share" event for a link with the text to send its
// recipient; a second one for the same link updates its card.
export function shareCard(ev) {
  const url = typeof ev.url === "string" ? ev.url : "";
  let card = shareCards.get(url);
  if (!card) {
    const row = makeRow("bot");
    row.classList.add("share");
    const bubble = document.createElement("div");
    bubble.className = "bubble share-card";
    const intro = document.createElement("div");
    intro.className = "share-intro";
    const message = document.createElement("p");
    message.className = "share-message";
    const copy = document.createElement("button");
    copy.type = "button";
    copy.className = "share-copy";
    copy.textContent = "⧉";
    copy.title = sw("copyShare");
    copy.setAttribute("aria-label", sw("copyShare"));
    bubble.append(copy, intro, message);
    stackOf(row).append(bubble, stampElement(ev.at));
    thread.append(row);
    const gone = document.createElement("p");
    gone.className = "share-void";
    gone.dataset.sw = "linkVoid";
    gone.hidden = true;
    bubble.append(gone);
    card = { row, bubble, intro, message, copy, gone, text: "", ev: null, voided: false };
    copy.addEventListener("click", () => {
      if (!copyText(card.text)) return;
      copy.classList.add("copied");
      flash(copy, "✓", 1200, () => {
        copy.textContent = "⧉";
        copy.classList.remove("copied");
      });
    });
    shareCards.set(url, card);
  }
  card.ev = ev;
  drawCard(card);
  noteShareLink(url);
  if (url && !card.voided) setLastURL(url);
  scrollToEnd();
}

// The event's words in the page's language: the host sends the intro and the
// text to send in both languages when they differ.
function cardWords(ev) {
  const forms = ev.shareTexts && typeof ev.shareTexts === "object" ? ev.shareTexts[language] : null;
  if (forms && typeof forms.text === "string") return { intro: String(forms.intro ?? ""), text: forms.text };
  const texts = ev.texts && typeof ev.texts === "object" ? ev.texts : null;
  const intro = texts && typeof texts[language] === "string" ? texts[language] : String(ev.text ?? "");
  return { intro, text: typeof ev.shareText === "string" ? ev.shareText : "" };
}

function drawCard(card) {
  if (!card.ev) return;
  const words = cardWords(card.ev);
  const hasShareText = words.text !== "";
  card.text = hasShareText ? words.text : words.intro;
  card.bubble.dataset.message = card.text;
  card.intro.textContent = hasShareText ? words.intro : "";
  card.intro.hidden = !hasShareText || !words.intro;
  card.message.textContent = card.text;
}

// The transfer behind a card was discarded: its link will never work, so
// the card says so and offers nothing to copy.
export function voidShareCard(url) {
  const card = shareCards.get(url);
  if (!card) return;
  card.voided = true;
  card.row.classList.add("void");
  card.copy.hidden = true;
  card.gone.hidden = false;
  card.gone.textContent = sw("linkVoid");
  if (lastURL === url) setLastURL("");
}
