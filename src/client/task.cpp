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

base::Result<Task> Task::fromJson(const base::Json& j) {
  if (!j.is_object()) return base::fail("json: cannot unmarshal task");
  Task t;
  struct TextField {
    const char* key;
    std::string* out;
  };
  for (TextField f : {TextField{"id", &t.ID}, {"kind", &t.Kind}, {"target", &t.Target}, {"server", &t.Server},
                      {"startedAt", &t.StartedAt}, {"updatedAt", &t.UpdatedAt}, {"finishedAt", &t.FinishedAt},
                      {"status", &t.Status}, {"resultUrl", &t.ResultURL}, {"outputPath", &t.OutputPath},
                      {"error", &t.Error}}) {
    auto v = base::getString(j, f.key);
    if (!v) return std::unexpected(v.error());
    *f.out = std::move(*v);
  }
  struct IntField {
    const char* key;
    int64_t* wide;
    int* narrow;
  };
  for (IntField f : {IntField{"done", &t.Done, nullptr}, {"total", &t.Total, nullptr},
                     {"filesDone", nullptr, &t.FilesDone}, {"filesTotal", nullptr, &t.FilesTotal},
                     {"filesSkipped", nullptr, &t.FilesSkipped}}) {
    auto v = base::getInt(j, f.key);
    if (!v) return std::unexpected(v.error());
    if (f.wide) *f.wide = *v;
    else *f.narrow = static_cast<int>(*v);
  }
  return t;
}

}  // namespace kestil::client
