/*
 * Builds and sends requests to the configured server and turns the answers into results. request()
 * takes the server and its sealed key from one config snapshot and refuses any other origin. It
 * then merges the caller's headers over the defaults and maps transport failures through
 * transportError(). api() sits on request(): it sends a JSON body, caps how much of the answer it
 * keeps by status and need, and decodes the first JSON value of a 2xx answer. Non-2xx answers
 * become API errors through responseError(), whose message falls back to reasonPhrase().
 */
#include "client/core/api_requests.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/ascii_case.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/core/storage.h"
#include "client/core/config.h"
#include "client/core/engine_core.h"

namespace kestil::client {

namespace http = base::http;

std::string userAgent() { return std::string("Kestil-Vo/") + kVersion; }

// This is the last fallback for an error message, so a code not listed here, such as 499, gives an
// empty string.
std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

base::Result<base::Json> parseFirstJson(std::string_view text) {
  std::istringstream in{std::string(text)};
  base::Json j;
  try {
    // The stream reader stops after one value, which is what lets trailing
    // data be ignored.
    in >> j;
  } catch (const base::Json::exception& e) {
    // A malformed value throws instead of returning, and the exception's text becomes the error.
    return base::fail(e.what());
  }
  return j;
}

base::Error responseError(int status, std::string_view body, const base::http::Headers& headers) {
  std::string message;
  std::string error;
  std::string code;
  // Only a JSON object body is consulted; any other body leaves all three fields empty.
  if (auto j = parseFirstJson(body); j && j->is_object()) {
    message = base::getString(*j, "message").value_or("");
    error = base::getString(*j, "error").value_or("");
    code = base::getString(*j, "code").value_or("");
  }
  if (message.empty()) message = error;
  // The message falls back from "message" to "error" to the reason phrase. For example, status 429
  // with the body {"error":"quota"} gives "quota", and 503 with a plain-text body gives "Service
  // Unavailable".
  if (message.empty()) message = reasonPhrase(status);
  // Only the delta-seconds form: a date would need the server's clock to agree with ours.
  int retryAfter = -1;
  if (auto value = http::header(headers, "Retry-After")) {
    const std::string v = base::trimSpace(*value);
    int seconds = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // The whole trimmed value must parse as a non-negative int. "120" gives 120. "1.5" stops at
    // the dot and "-5" is negative, so both leave -1, which means no hint.
    if (!v.empty() && ec == std::errc() && ptr == v.data() + v.size() && seconds >= 0) retryAfter = seconds;
  }
  return base::Error::apiError(status, std::move(message), std::move(code), retryAfter);
}

base::Error transportError(base::Error err, std::chrono::milliseconds stallLimit) {
  if (!err.is(base::ErrorKind::Stalled)) return err;
  // Rounds the limit up to whole seconds, with at least one: 1500 ms gives 2, and 0 ms gives 1.
  const auto seconds = std::max<int64_t>(1, (stallLimit.count() + 999) / 1000);
  return base::Error::withCause(
      base::format("连接已停滞：%s 秒没有数据传输，已停止；进度已保留，可以稍后继续", {std::to_string(seconds)}),
      std::move(err));
}

base::Result<http::Response> EngineCore::request(const base::Context& ctx, http::Request req,
                                                 const http::ResponseHandler& handler) const {
  // The server and its key come from one snapshot, so a server switch on
  // another thread can never pair one server's key with another's address.
  auto [server, sealed] = config_->read([](const Config& c) {
    auto it = c.Profiles.find(c.Server);
    // When the current server has no profile, the sealed key is empty.
    return std::pair(c.Server, it == c.Profiles.end() ? std::string() : it->second.Secret);
  });
  // This check runs before the key is unsealed or any header is built.
  if (!base::sameOrigin(req.url, server)) {
    return base::fail("服务器返回了不同来源的地址，已停止以保护凭据");
  }
  auto apiKey = openKey(sealed);
  if (!apiKey) return std::unexpected(apiKey.error());
  http::Headers headers{{"User-Agent", userAgent()}, {"Accept-Encoding", "identity"}};
  // An empty key sends no X-API-Key header at all.
  if (!apiKey->empty()) headers.emplace_back("X-API-Key", *apiKey);
  for (auto& [name, value] : req.headers) {
    // Each caller header replaces any earlier header of the same name, ignoring case, so a later
    // caller header also wins over an earlier one. For example, api() puts Content-Type first, and
    // an extra "content-type" then replaces it.
    std::erase_if(headers, [&](const auto& h) { return base::equalsIgnoreCase(h.first, name); });
    headers.emplace_back(name, value);
  }
  req.headers = std::move(headers);
  limit(req);
  auto resp = http_->send(ctx, req, handler);
  // A failure carries this client's own stall timeout into its message.
  if (!resp) return std::unexpected(transportError(std::move(resp.error()), http_->settings().stallTimeout));
  return resp;
}

base::Status EngineCore::api(const base::Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<base::OrderedJson>& body, base::Json* target,
                             const http::Headers& extra) const {
  http::Request req;
  req.method = std::string(method);
  req.url = server() + std::string(path);
  std::string encoded;
  if (body) {
    encoded = base::dumpCompact(*body);
    req.body = encoded;
  }
  // Content-Type is set even when there is no body. `extra` is appended after it, so an extra
  // Content-Type overrides it in request().
  req.headers = {{"Content-Type", "application/json"}};
  for (const auto& h : extra) req.headers.push_back(h);

  int status = 0;
  http::Headers answerHeaders;
  std::string received;
  size_t limit = 0;
  http::ResponseHandler handler;
  // Runs once the status is known and chooses how much body to keep. A 2xx answer that will be
  // decoded keeps up to kAPIBodyLimit, one that will not keeps up to kDiscardLimit, and any other
  // status keeps up to kErrorBodyLimit.
  handler.onHeaders = [&](const http::Response& r) {
    status = r.status;
    answerHeaders = r.headers;
    bool ok = status >= 200 && status <= 299;
    // An answer nobody reads is still read to its end when it is short, so
    // its connection goes back to the pool instead of being dropped: a
    // folder download sends two receipts per file.
    limit = ok ? (target == nullptr ? kDiscardLimit : kAPIBodyLimit) : kErrorBodyLimit;
    return true;
  };
  handler.onBody = [&](std::string_view piece) {
    // room cannot underflow, because received never grows past limit. For example, 10 bytes short
    // of the limit, a 100-byte piece adds 10 and returns false.
    size_t room = limit - received.size();
    received.append(piece.substr(0, room));
    return received.size() < limit;
  };
  auto resp = request(ctx, std::move(req), handler);
  if (!resp) return std::unexpected(resp.error());
  // The error body passed on here holds at most kErrorBodyLimit bytes.
  if (status < 200 || status > 299) return std::unexpected(responseError(status, received, answerHeaders));
  // With no target, the answer is only drained, never parsed.
  if (target == nullptr) return {};
  auto decoded = parseFirstJson(received);
  if (!decoded) return std::unexpected(decoded.error());
  *target = std::move(*decoded);
  return {};
}

}  // namespace kestil::client
