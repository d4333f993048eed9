// Setup programs built in a test: the stub with a payload of the test's own
// choosing attached, run as a user would run them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "clientinstall/install.h"
#include "clientinstall/payload.h"
#include "process.h"
#include "setup_payload.h"

namespace kestil::testsupport {

// Writes a setup program carrying `zip` to `path`.
inline void writeSetup(const std::string& path, const std::string& zip) {
  auto stub = base::readFile(KESTIL_SETUP_STUB_BIN);
  ASSERT_TRUE(stub) << stub.error().message();
  ASSERT_TRUE(base::makeDirs(base::dirName(path)));
  ASSERT_TRUE(clientinstall::atomicFile(path, clientinstall::attachPayload(*stub, zip), 0755));
}

inline void writeSetup(const std::string& path, const Entries& entries) {
  auto zip = clientinstall::buildPayload(entries);
  ASSERT_TRUE(zip) << zip.error().message();
  writeSetup(path, *zip);
}

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not end normally in time
  std::string output;
};

// Runs `program` to its end (bounded) with standard input from /dev/null.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& log,
                            std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  ::unlink(log.c_str());
  RunResult r;
  pid_t pid = startProgram(program, args, log);
  if (pid < 0) return r;
  int status = waitExit(pid, bound);
  if (status >= 0 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.output = base::readFile(log).value_or("");
  return r;
}

}  // namespace kestil::testsupport
