/*
 * Converts a Task record to and from JSON through one member table. The saved history and task
 * events therefore share the same keys and key order. Members flagged true in the table are the
 * optional ones described above.
 */
#include "client/core/task.h"

namespace kestil::client {

namespace {

// Finish time, result and error are written only once a task has them.
constexpr base::JsonMember<Task> kMembers[] = {
    {"id", &Task::ID},
    {"kind", &Task::Kind},
    {"target", &Task::Target},
    {"server", &Task::Server},
    {"startedAt", &Task::StartedAt},
    {"updatedAt", &Task::UpdatedAt},
    {"finishedAt", &Task::FinishedAt, true},
    {"status", &Task::Status},
    {"resultUrl", &Task::ResultURL, true},
    {"outputPath", &Task::OutputPath, true},
    {"error", &Task::Error, true},
    {"command", &Task::Command, true},
    {"folder", &Task::Folder, true},
    {"output", &Task::Output, true},
    {"runStartedAt", &Task::RunStartedAt, true},
    {"done", &Task::Done},
    {"total", &Task::Total},
    {"filesDone", &Task::FilesDone},
    {"filesTotal", &Task::FilesTotal},
    {"filesSkipped", &Task::FilesSkipped},
    {"pid", &Task::Pid, true},
};

}  // namespace

base::OrderedJson Task::toJson() const { return base::writeMembers(*this, kMembers); }

base::Result<Task> Task::fromJson(const base::Json& j) {
  // Unlike the upload options, null is refused here; only an object is a task.
  if (!j.is_object()) return base::fail("json: cannot unmarshal task");
  Task t;
  // Any member that fails to read rejects the whole record.
  if (auto st = base::readMembers(j, t, kMembers); !st) return std::unexpected(st.error());
  return t;
}

}  // namespace kestil::client
