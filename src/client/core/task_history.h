// The task history. One transfer's dispatch and tracking are in transfer.cpp;
// the file primitives every resumable transfer relies on (task locks,
// completed moves) are in file_ops.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/core/config.h"
#include "client/files/file_ops.h"
#include "client/core/task.h"

namespace kestil::client {

inline constexpr size_t kHistoryLimit = 200;

// Lower-case hex SHA-256 of the text: names state files and tasks.
std::string taskID(std::string_view text);
bool newerTask(const Task& a, const Task& b);
std::string historyPath(const std::string& configDir);
base::Result<std::vector<Task>> LoadTaskHistory(const std::string& configDir);
base::Status saveTask(const std::string& configDir, const Task& task);
// Marks every paused, failed or interrupted record of the transfer (its kind
// and target as `transfer` received them, on `server`) "cancelled" at `now`,
// and returns the changed records.
base::Result<std::vector<Task>> cancelTasks(const std::string& configDir, std::string_view server,
                                            std::string_view kind, std::string_view target, std::string_view now);
// The transfer "继续" would carry on in `cfg`, the current server's remembered
// command, with the figures of its newest paused, failed or interrupted
// record; a command without such a record has none. Nothing when no command
// is remembered or another living client is running it now.
base::Result<std::optional<Task>> rememberedTransfer(const Config& cfg);

// The records "resume ID" and "cancel ID" act on.
bool resumableStatus(std::string_view status);
// Why "resume ID" or "cancel ID" cannot act on the record; running refuses
// as TaskLocked.
base::Status taskActionable(const Task& task);
// The one record whose ID starts with `prefix` (at least kMinTaskPrefix
// characters), with records of ended processes "interrupted".
inline constexpr size_t kMinTaskPrefix = 6;
base::Result<Task> findTask(const std::string& configDir, std::string_view prefix);
// The newest paused, failed or interrupted record of the same transfer: its
// command, folder and output, on `server`; nullopt when there is none.
std::optional<Task> resumableTask(const std::string& configDir, std::string_view server, std::string_view command,
                                  std::string_view folder, std::string_view output);
// Starts a run of `fresh`'s transfer. The record `continueID` names, when it
// is still paused, failed or interrupted, is taken over and marked running
// under this process (its ID, start and progress stay); otherwise `fresh` is
// added. Returns the record now running.
Task startTask(const std::string& configDir, const Task& fresh, std::string_view continueID);
// Marks the record `id` "cancelled" at `now` when it is still paused, failed
// or interrupted; returns it as changed.
base::Result<std::optional<Task>> cancelTask(const std::string& configDir, std::string_view id,
                                             std::string_view now);
// Records still "running" whose process has ended become "interrupted"; those
// another living client is running keep their status.
void markInterrupted(std::vector<Task>& tasks);

}  // namespace kestil::client
