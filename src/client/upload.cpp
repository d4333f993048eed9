/*
 * Defines Engine::Upload to fail every call with a fixed error, ignoring both the context and the
 * path.
 */
#include "client/engine.h"

namespace kestil::client {

base::Result<std::string> Engine::Upload(const base::Context&, std::string_view) { return base::fail("未知传输任务"); }

}  // namespace kestil::client
