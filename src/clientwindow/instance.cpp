#include "clientwindow/instance.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/utf8.h"
#include "client/config.h"
#include "client/launch_target.h"
#include "client/task_history.h"

namespace kestil::clientwindow {
namespace {

constexpr size_t kMaxHeaderBytes = 4096;
constexpr size_t kMaxBody = 16384;
constexpr size_t kMaxMetadata = 4096;
constexpr auto kClaimLimit = std::chrono::seconds(6);
constexpr auto kClaimRetry = std::chrono::milliseconds(100);
constexpr auto kForwardLimit = std::chrono::milliseconds(750);

void answer(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

bool tokenMatches(const std::string& given, const std::string& expected) {
  // The token's length is no secret; its bytes are compared in constant time.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

size_t headerBytes(const httplib::Request& req) {
  size_t n = req.method.size() + req.target.size() + req.version.size() + 4;
  for (const auto& [name, value] : req.headers) n += name.size() + value.size() + 4;
  return n;
}

}  // namespace

struct WindowInstance::Impl {
  std::once_flag closed;
  TextQueue queue{kActivationCapacity};
  httplib::Server server;
  std::thread serving;
  std::atomic<bool> servingEnded{false};
  client::TaskLock lock;
  std::string metadata;
  std::string authorization;

  void route();
};

void WindowInstance::Impl::route() {
  server.set_default_headers({{"Cache-Control", "no-store"}});
  server.set_read_timeout(std::chrono::seconds(2));
  server.set_write_timeout(std::chrono::seconds(3));
  server.set_keep_alive_max_count(1);
  // One byte over the limit is still read, so a larger body is told apart
  // from a fitting one and refused as an invalid activation.
  server.set_payload_max_length(kMaxBody + 1);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (headerBytes(req) > kMaxHeaderBytes) {
      answer(res, 431, "Request Header Fields Too Large");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Web pages always send an Origin; the window's own starts never do.
    if (req.method != "POST" || req.path != "/activate" || req.has_header("Origin") ||
        !tokenMatches(req.get_header_value("Authorization"), authorization)) {
      answer(res, 403, "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post("/activate", [this](const httplib::Request& req, httplib::Response& res) {
    auto decoded = req.body.size() > kMaxBody ? std::nullopt : client::decodeActivationBody(req.body);
    if (!decoded) return answer(res, 400, "Invalid activation");
    auto target = client::ParseDownloadLaunchTarget(*decoded);
    if (!target) return answer(res, 400, "Invalid download URL");
    if (!queue.tryPush(*target)) return answer(res, 429, "Too many pending links");
    res.status = 202;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413) answer(res, 400, "Invalid activation");
        return httplib::Server::HandlerResponse::Unhandled;
      }));
}

WindowInstance::WindowInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowInstance::~WindowInstance() { close(); }

TextQueue& WindowInstance::activations() { return impl_->queue; }

void WindowInstance::close() {
  std::call_once(impl_->closed, [this] {
    if (impl_->serving.joinable()) {
      // A stop before the server loop has started would be lost, so wait
      // for the loop (or its failure) first; it starts right away.
      while (!impl_->server.is_running() && !impl_->servingEnded) std::this_thread::yield();
      impl_->server.stop();
      impl_->serving.join();
    }
    ::unlink(impl_->metadata.c_str());
    impl_->lock.unlock();
  });
}

namespace {

base::Result<std::unique_ptr<WindowInstance>> serveInstance(client::TaskLock lock, const std::string& metadata) {
  auto random = base::randomBytes(32);
  if (!random) return std::unexpected(random.error());
  auto impl = std::make_unique<WindowInstance::Impl>();
  impl->lock = std::move(lock);
  impl->metadata = metadata;
  std::string token = base::hexEncode(*random);
  impl->authorization = "Bearer " + token;
  impl->route();
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::fail(base::systemError("listen", "127.0.0.1:0", errno));
  base::OrderedJson address = {{"port", port}, {"token", token}, {"pid", static_cast<uint32_t>(::getpid())}};
  if (auto st = client::SaveJSON(metadata, address); !st) return std::unexpected(st.error());
  WindowInstance::Impl* raw = impl.get();
  impl->serving = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->servingEnded = true;
  });
  return std::make_unique<WindowInstance>(std::move(impl));
}

}  // namespace

base::Result<std::unique_ptr<WindowInstance>> claimWindowInstance(const std::string& configDir,
                                                                  std::string_view target) {
  auto normalized = client::ParseDownloadLaunchTarget(target);
  if (!normalized) return std::unexpected(normalized.error());
  if (auto st = base::makeDirs(configDir); !st) return std::unexpected(st.error());
  const std::string metadata = base::joinPath(configDir, "window-instance.json");
  const std::string lockBase = base::joinPath(configDir, "window-instance");
  const auto until = std::chrono::steady_clock::now() + kClaimLimit;
  for (;;) {
    auto lock = client::lockTask(lockBase);
    if (lock) return serveInstance(std::move(*lock), metadata);
    if (!lock.error().is(base::ErrorKind::TaskLocked)) return std::unexpected(lock.error());
    if (forwardWindowActivation(metadata, *normalized)) return std::unique_ptr<WindowInstance>();
    if (std::chrono::steady_clock::now() >= until) return base::fail("客户端正在启动，请稍后重试");
    std::this_thread::sleep_for(kClaimRetry);
  }
}

bool forwardWindowActivation(const std::string& metadataPath, std::string_view target) {
  auto text = base::readFile(metadataPath);
  if (!text || text->size() > kMaxMetadata) return false;
  auto j = base::parseJson(*text);
  if (!j || !j->is_object()) return false;
  auto port = base::getInt(*j, "port");
  auto token = base::getString(*j, "token");
  if (!port || *port < 1 || *port > 65535 || !token || token->size() != 64) return false;

  // A client of its own: nothing is reused and nothing outlives this call.
  base::http::Client http;
  base::Context ctx;
  auto limited = ctx.withTimeout(kForwardLimit);
  std::string body = base::dumpCompact(base::OrderedJson{{"target", std::string(target)}});
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/activate";
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  req.body = body;
  auto res = http.fetch(limited, req, 1024);
  return res && res->status == 202;
}

}  // namespace kestil::clientwindow
