import { TransferEstimate } from "./estimate.js";

// ---------------------------------------------------------------- the request under way

// What the running request has put in the conversation and what its transfer
// reached. Sending starts a request; the progress box and the rows it adds
// move its tail; an error marks it failed.

export let taskRow = null;
// The last row that belongs to the running request.
export let taskTail = null;
export let taskFailed = false;
export let lastProgress = null;
export let estimate = null;

export function beginRequest(row) {
  taskRow = row;
  taskTail = row;
  taskFailed = false;
  lastProgress = null;
  estimate = new TransferEstimate();
}

// Progress that finds no row of its request in the conversation gets a new
// one to stand under.
export function setTaskRow(row) {
  taskRow = row;
  taskTail = row;
}

export function setTaskTail(row) {
  taskTail = row;
}

export function failRequest() {
  taskFailed = true;
}

export function setLastProgress(ev) {
  lastProgress = ev;
}

export function resetEstimate() {
  estimate = new TransferEstimate();
}
