#include "client/engine.h"

namespace kestil::client {

base::Status Engine::Download(const base::Context&, std::string_view, std::string_view) {
  return base::fail("未知传输任务");
}

}  // namespace kestil::client
