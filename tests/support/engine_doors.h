// The doors tests need past an engine's public calls: an HTTP client of the
// test's own, a configuration change without the settings' checks, the
// configuration store, and the core a test of a single step passes to it.
// Front ends have none of them; they go through the engine's core
// (client/core/engine_core.h).
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/http.h"
#include "client/core/config.h"
#include "client/core/config_store.h"
#include "client/core/engine.h"
#include "client/core/engine_core.h"

namespace kestil::testsupport {

inline client::EngineCore& core(const client::Engine& engine) { return engine.core(); }

inline void setHTTP(const client::Engine& engine, std::shared_ptr<base::http::Client> client) {
  engine.core().setHTTP(std::move(client));
}

inline base::Status editConfig(const client::Engine& engine, const std::function<void(client::Config&)>& change) {
  return engine.core().editConfig(change);
}

inline client::ConfigStore& store(const client::Engine& engine) { return engine.core().configStore(); }

}  // namespace kestil::testsupport
