/*
 * Login is not offered: every call fails with the unsupported-task message.
 */
#include "client/engine.h"

namespace kestil::client {

base::Status Engine::Login(const base::Context&, std::string_view, std::string_view) {
  return base::fail("暂不支持这个任务，请输入“帮助”查看可用命令");
}

}  // namespace kestil::client
