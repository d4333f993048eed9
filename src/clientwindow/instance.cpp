/*
 * Keeps one chat window per configuration folder. The start that wins the window-instance lock
 * serves a loopback activation endpoint guarded by a random bearer token and records its port,
 * token and process ID in window-instance.json; a start that finds the lock held posts its target
 * to that endpoint instead. Retries come every 100 ms for up to six seconds while the lock is held
 * but no window accepts. Accepted targets wait in a bounded queue that the chat window's forwarder
 * pops, and close undoes the claim exactly once.
 */
#include "clientwindow/instance.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "client/core/config.h"
#include "client/files/file_ops.h"
#include "client/desktop/launch_target.h"
#include "client/core/task_history.h"
#include "clientwindow/activation_server.h"

namespace kestil::clientwindow {
namespace {

// The largest window-instance.json a later start will parse.
constexpr size_t kMaxMetadata = 4096;
// How long a start keeps trying to take the lock or hand its target over.
constexpr auto kClaimLimit = std::chrono::seconds(6);
constexpr auto kClaimRetry = std::chrono::milliseconds(100);
// Each hand-over attempt ends after this, so one stalled window cannot use up the claim limit in a
// single try.
constexpr auto kForwardLimit = std::chrono::milliseconds(750);

bool tokenMatches(const std::string& given, const std::string& expected) {
  // The token's length is no secret; its bytes are compared in constant time.
  return base::sameSecret(given, expected);
}

}  // namespace

// `authorization` holds the full header value ("Bearer " and the token), compared as a whole; the
// queue refuses targets beyond kActivationCapacity (16) instead of growing.
struct WindowInstance::Impl {
  std::once_flag closed;
  TextQueue queue{kActivationCapacity};
  std::unique_ptr<ActivationServer> server;
  client::TaskLock lock;
  std::string metadata;
  std::string authorization;

  std::optional<ActivationReply> admit(const ActivationHead& head) const;
  ActivationReply activate(std::optional<std::string_view> body);
};

// Every refusal gets the same 403, whichever check failed; nullopt lets the request on to
// activate.
std::optional<ActivationReply> WindowInstance::Impl::admit(const ActivationHead& head) const {
  // Web pages always send an Origin; the window's own starts never do.
  if (head.method != "POST" || head.path != "/activate" || head.hasOrigin ||
      !tokenMatches(head.authorization, authorization)) {
    return ActivationReply{403, "Forbidden"};
  }
  return std::nullopt;
}

// A target is parsed again with the parser the sending start used; a full queue answers 429 rather
// than waiting, and 202 is the only answer forwardWindowActivation counts as accepted.
ActivationReply WindowInstance::Impl::activate(std::optional<std::string_view> body) {
  auto decoded = body ? client::decodeActivationBody(*body) : std::nullopt;
  if (!decoded) return {400, "Invalid activation"};
  auto target = client::ParseDownloadLaunchTarget(*decoded);
  if (!target) return {400, "Invalid download URL"};
  if (!queue.tryPush(*target)) return {429, "Too many pending links"};
  return {202, ""};
}

WindowInstance::WindowInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowInstance::~WindowInstance() { close(); }

TextQueue& WindowInstance::activations() { return impl_->queue; }

// The endpoint stops before the file goes and the file before the lock, so a later start never
// takes the lock while the old address is still served; a failed removal is ignored.
void WindowInstance::close() {
  std::call_once(impl_->closed, [this] {
    if (impl_->server) impl_->server->stop();
    (void)client::removeFile(impl_->metadata);
    impl_->lock.unlock();
  });
}

namespace {

// The 32 random bytes hex-encode to the 64 characters forwardWindowActivation requires. The
// handlers keep a raw Impl pointer, which stays valid because the Impl moves into the
// WindowInstance by pointer and close stops the server first. The port is known once the server
// listens, so the file is written before the server starts.
base::Result<std::unique_ptr<WindowInstance>> serveInstance(client::TaskLock lock, const std::string& metadata) {
  auto random = base::randomBytes(32);
  if (!random) return std::unexpected(random.error());
  auto impl = std::make_unique<WindowInstance::Impl>();
  impl->lock = std::move(lock);
  impl->metadata = metadata;
  std::string token = base::hexEncode(*random);
  impl->authorization = "Bearer " + token;
  WindowInstance::Impl* raw = impl.get();
  auto server = listenForActivations(
      ActivationLimits{}, [raw](const ActivationHead& head) { return raw->admit(head); },
      [raw](std::optional<std::string_view> body) { return raw->activate(body); });
  if (!server) return std::unexpected(server.error());
  const int port = (*server)->port();
  base::OrderedJson address = {{"port", port}, {"token", token}, {"pid", static_cast<uint32_t>(base::processID())}};
  if (auto st = client::SaveJSON(metadata, address); !st) return std::unexpected(st.error());
  impl->server = std::move(*server);
  impl->server->start();
  return std::make_unique<WindowInstance>(std::move(impl));
}

}  // namespace

// The target is checked before the lock is touched. A held lock with no window accepting, as while
// the first start is still serving, leads to another try until the deadline; a null instance means
// the running window took the target.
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

// An unreadable, oversized or malformed file, a port outside 1 to 65535 or a token not of 64
// characters gives false, so the caller tries again. The request carries no Origin header, which
// admit requires.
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
  // A fresh context, so the 750 ms deadline bounds this one post alone.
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
