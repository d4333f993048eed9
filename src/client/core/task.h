// The task record shown in the history and carried by "task" events.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace kestil::client {

// How far a transfer is: bytes, and for a transfer of many files, files. A
// progress event carries the figures a task record keeps.
struct Progress {
  int64_t Done = 0;
  int64_t Total = 0;
  int FilesDone = 0;
  int FilesTotal = 0;
  int FilesSkipped = 0;
};

struct Task : Progress {
  std::string ID;
  std::string Kind;
  std::string Target;
  std::string Server;
  std::string StartedAt;
  std::string UpdatedAt;
  std::string FinishedAt;
  std::string Status;
  std::string ResultURL;
  std::string OutputPath;
  std::string Error;
  // What "resume ID" runs again: the command as the transfer received it
  // ("download <link>"), the folder it ran in and the output it was given
  // (absolute; empty without "-o").
  std::string Command;
  std::string Folder;
  std::string Output;
  // The process running it now and when that run began: a resumed transfer
  // keeps its record, so its ID no longer names the process running it.
  int Pid = 0;
  std::string RunStartedAt;

  base::OrderedJson toJson() const;
  static base::Result<Task> fromJson(const base::Json& j);
};

}  // namespace kestil::client
