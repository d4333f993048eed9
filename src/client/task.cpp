/*
 * Converts a Task to and from the JSON object that the task history stores for each transfer.
 */
#include "client/task.h"

namespace kestil::client {

base::OrderedJson Task::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = ID;
  j["kind"] = Kind;
  j["target"] = Target;
  j["server"] = Server;
  j["startedAt"] = StartedAt;
  j["updatedAt"] = UpdatedAt;
  // finishedAt, resultUrl, outputPath and error are written only when they are non-empty; the
  // other fields are always written.
  if (!FinishedAt.empty()) j["finishedAt"] = FinishedAt;
  j["status"] = Status;
  if (!ResultURL.empty()) j["resultUrl"] = ResultURL;
  if (!OutputPath.empty()) j["outputPath"] = OutputPath;
  if (!Error.empty()) j["error"] = Error;
  j["done"] = Done;
  j["total"] = Total;
  j["filesDone"] = FilesDone;
  j["filesTotal"] = FilesTotal;
  j["filesSkipped"] = FilesSkipped;
  return j;
}

// Anything other than a JSON object is rejected before any field is read.
base::Result<Task> Task::fromJson(const base::Json& j) {
  if (!j.is_object()) return base::fail("json: cannot unmarshal task");
  Task t;
  base::JsonFields f{j};
  f.text("id", t.ID).text("kind", t.Kind).text("target", t.Target).text("server", t.Server);
  f.text("startedAt", t.StartedAt).text("updatedAt", t.UpdatedAt).text("finishedAt", t.FinishedAt);
  f.text("status", t.Status).text("resultUrl", t.ResultURL).text("outputPath", t.OutputPath).text("error", t.Error);
  f.number("done", t.Done).number("total", t.Total);
  f.number("filesDone", t.FilesDone).number("filesTotal", t.FilesTotal).number("filesSkipped", t.FilesSkipped);
  // Any field that failed to read makes the whole task fail, and no partly filled Task is
  // returned.
  if (auto st = f.status(); !st) return std::unexpected(st.error());
  return t;
}

}  // namespace kestil::client
