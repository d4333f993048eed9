// The kinds of event the host hands to window.receive, spelled as the host
// spells them. The page names a kind only through this table, so the table
// can be checked against, or made from, the host's own list.
export const Kind = Object.freeze({
  message: "message",
  skip: "skip",
  error: "error",
  stage: "stage",
  progress: "progress",
  prompt: "prompt",
  idle: "idle",
  task: "task",
  share: "share",
  openDownload: "open-download",
  openable: "openable",
  updateProgress: "update-progress",
  updateReady: "update-ready",
  updateError: "update-error"
});
