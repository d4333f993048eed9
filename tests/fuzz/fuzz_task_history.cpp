// The task history file, shared by every client of the user and cut short by
// crashes: loading either fails or gives records sorted newest first.
#include "base/files.h"
#include "client/core/task_history.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  const std::string dir = fuzz::scratchHome() + "/config";
  static const bool made = base::makeDirs(dir + "/tasks").has_value();
  fuzz::require(made, "scratch folder");
  fuzz::require(base::writeFileAtomic(dir + "/tasks/history.json", fuzz::text(data, size)).has_value(),
                "write the input");
  auto tasks = client::LoadTaskHistory(dir);
  if (!tasks) return 0;
  for (size_t i = 1; i < tasks->size(); ++i) {
    fuzz::require(!client::newerTask((*tasks)[i], (*tasks)[i - 1]), "newest first");
  }
  return 0;
}
