import { copyText, flash } from "./composer.js";
import { $, MiB, dateTime, duration, historyMode, t } from "./core.js";
import { fillRich } from "./paths.js";
import { openLink } from "./rows.js";

// ---------------------------------------------------------------- task list

// The tasks the history window has heard of, by id, as last told.
const tasksByID = new Map();
let taskRenderQueued = false;

export function mergeTask(task) {
  if (!task || typeof task.id !== "string" || !task.id) return;
  const kept = tasksByID.get(task.id);
  tasksByID.set(task.id, kept ? Object.assign(kept, task) : Object.assign({}, task));
  queueTaskRender();
}

export function hasTask(id) {
  return tasksByID.has(id);
}

function queueTaskRender() {
  if (taskRenderQueued) return;
  taskRenderQueued = true;
  queueMicrotask(() => {
    taskRenderQueued = false;
    renderTasks();
  });
}

export function sizeLabel(n) {
  n = Number(n) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + " GB";
  if (n >= MiB) return (n / MiB).toFixed(1) + " MB";
  if (n >= 1024) return (n / 1024).toFixed(1) + " KB";
  return n + " B";
}

const taskKinds = { upload: "taskUpload", "upload-folder": "taskPublish", publish: "taskPublish", download: "taskDownload", "download-folder": "taskDownloadFolder" };
const taskStatuses = { running: "taskRunning", completed: "taskCompleted", paused: "taskPaused", failed: "taskFailed", interrupted: "taskInterrupted", cancelled: "taskCancelled" };

function copyButton(value) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = t("taskCopy");
  button.addEventListener("click", () => {
    if (copyText(value)) flash(button, t("copied"), 1200, () => (button.textContent = t("taskCopy")));
  });
  return button;
}

// The statuses a task can be resumed or discarded from; the host checks
// again, since the record may have moved on meanwhile.
const actionable = new Set(["paused", "failed", "interrupted"]);

// Resume and Discard run in the chat window, which shows what they say.
function actionButton(task, action, label) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "task-" + action;
  button.textContent = t(label);
  button.addEventListener("click", () => {
    Promise.resolve()
      .then(() => window.taskAction(action, task.id))
      .catch((err) => {
        button.title = err && err.message ? err.message : String(err);
      });
  });
  return button;
}

function cell(tr) {
  const td = document.createElement("td");
  tr.append(td);
  return td;
}

function taskRowElement(task) {
  const tr = document.createElement("tr");
  tr.dataset.id = task.id;

  cell(tr).textContent = dateTime(task.startedAt);

  const content = cell(tr);
  const kind = document.createElement("div");
  kind.className = "task-kind";
  kind.textContent = t(taskKinds[task.kind] || "transfer");
  const target = document.createElement("div");
  target.className = "task-target";
  if (task.target) fillRich(target, task.target);
  else target.textContent = "—";
  content.append(kind, target);

  const status = taskStatuses[task.status] ? task.status : "interrupted";
  const badge = document.createElement("span");
  badge.className = "badge " + status;
  badge.textContent = t(taskStatuses[status]);
  cell(tr).append(badge);

  const size = cell(tr);
  const total = Number(task.total) || 0;
  const done = Number(task.done) || 0;
  if (total > 0) {
    const line = document.createElement("div");
    line.className = "task-size";
    line.textContent = sizeLabel(done) + " / " + sizeLabel(total);
    const bar = document.createElement("div");
    bar.className = "minibar " + status;
    const fill = document.createElement("span");
    fill.style.width = Math.max(0, Math.min(100, (done / total) * 100)) + "%";
    bar.append(fill);
    size.append(line, bar);
  } else {
    size.append(document.createTextNode("—"));
  }
  if (task.filesTotal) {
    const files = document.createElement("div");
    files.className = "muted";
    files.textContent = t("files") + " " + (Number(task.filesDone) || 0) + "/" + task.filesTotal +
      (task.filesSkipped ? " · " + t("skipped") + " " + task.filesSkipped : "");
    size.append(files);
  }

  const result = cell(tr);
  result.className = "task-result";
  if (typeof task.resultUrl === "string" && /^https?:\/\//i.test(task.resultUrl)) {
    const link = document.createElement("button");
    link.type = "button";
    link.className = "link";
    link.textContent = task.resultUrl;
    link.addEventListener("click", () => openLink(task.resultUrl));
    const actions = document.createElement("div");
    actions.append(copyButton(task.resultUrl));
    result.append(link, actions);
  } else if (task.outputPath) {
    const where = document.createElement("div");
    fillRich(where, task.outputPath, task.outputPath);
    const actions = document.createElement("div");
    actions.append(copyButton(task.outputPath));
    result.append(where, actions);
  } else {
    result.textContent = "—";
  }

  const details = document.createElement("details");
  details.className = "task-details";
  const summary = document.createElement("summary");
  summary.textContent = t("taskDetails");
  details.append(summary);
  const lines = [[t("taskServer"), task.server || "—"], [t("taskFinished"), task.finishedAt ? dateTime(task.finishedAt) : "—"]];
  if (task.finishedAt) {
    const elapsed = new Date(task.finishedAt).getTime() - new Date(task.startedAt).getTime();
    if (isFinite(elapsed)) lines.push([t("taskElapsed"), duration(Math.max(0, elapsed))]);
  }
  if (task.error) lines.push([t("taskError"), task.error]);
  for (const [label, value] of lines) {
    const line = document.createElement("div");
    line.textContent = label + ": " + value;
    details.append(line);
  }
  const last = cell(tr);
  last.append(details);
  if (actionable.has(task.status)) {
    const actions = document.createElement("div");
    actions.className = "task-actions";
    actions.append(actionButton(task, "resume", "taskResume"), actionButton(task, "discard", "taskDiscard"));
    last.append(actions);
  }
  return tr;
}

export function renderTasks() {
  if (!historyMode) return;
  const open = new Set([...document.querySelectorAll("#taskRows details[open]")].map((d) => d.closest("tr").dataset.id));
  const tasks = [...tasksByID.values()]
    .sort((a, b) => {
      const x = String(a.startedAt || ""), y = String(b.startedAt || "");
      return x < y ? 1 : x > y ? -1 : 0;
    })
    .slice(0, 200);
  const rows = $("taskRows");
  rows.textContent = "";
  for (const task of tasks) {
    const tr = taskRowElement(task);
    if (open.has(task.id)) tr.querySelector("details").open = true;
    rows.append(tr);
  }
  $("taskCount").textContent = tasks.length + " " + t("taskCount");
  $("taskEmpty").hidden = tasks.length > 0;
}
