#include "client/engine.h"

namespace kestil::client {

// Folder and multi-file publishing arrive with their own change; until then
// the dispatch answers as for a transfer it does not know.
base::Status Engine::Publish(const base::Context&, std::string_view) { return base::fail("未知传输任务"); }

base::Status Engine::PublishSelection(const base::Context&, const std::vector<std::string>&) {
  return base::fail("未知传输任务");
}

}  // namespace kestil::client
