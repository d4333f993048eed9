// Transfer dispatch, the task history and the file primitives every resumable
// transfer relies on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/task.h"

namespace kestil::client {

inline constexpr size_t kHistoryLimit = 200;

// Lower-case hex SHA-256 of the text: names state files and tasks.
std::string taskID(std::string_view text);
bool newerTask(const Task& a, const Task& b);
std::string historyPath(const std::string& configDir);
base::Result<std::vector<Task>> LoadTaskHistory(const std::string& configDir);
base::Status saveTask(const std::string& configDir, const Task& task);

// An exclusive lock on the first byte of `path` + ".lock". Never waits; held
// until the returned object is destroyed (or the process ends).
class TaskLock {
 public:
  TaskLock() = default;
  explicit TaskLock(int fd) : fd_(fd) {}
  TaskLock(TaskLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TaskLock& operator=(TaskLock&& o) noexcept;
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;
  ~TaskLock() { unlock(); }
  void unlock();

 private:
  int fd_ = -1;
};
base::Result<TaskLock> lockTask(const std::string& path);

// Moves a finished file into place; fails when the target exists.
base::Status moveCompleted(const std::string& from, const std::string& to);
// Replaces the target and returns once the move is on disk.
base::Status replaceCompleted(const std::string& from, const std::string& to);

}  // namespace kestil::client
