// One request as a handler sees it (Call), the refusals it answers with, and
// the JSON bodies it reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "devserver/hooks.h"
#include "devserver/http_server.h"

namespace kestil::devserver {

using json = nlohmann::json;

constexpr size_t kMaxJSONBody = 1 << 20;

enum class Origin { API, Storage };

struct Call {
  const http::Request& req;
  http::Response& res;
  const http::BodyReader* reader = nullptr;
  Origin origin = Origin::API;
  std::optional<Fault> fault;
  bool bodyRead = false;
};

// What a handler answers: ok once it has filled the response, or the refusal
// that the route wrapper turns into the JSON error body.
using Reply = base::Status;

// A refusal as clients see it: {"error": error, "message": message, "code": code}
// with `status`. The short `error` title is the Error's own text; the API cause
// carries the status, the message and the code.
base::Error refusal(int status, std::string error, std::string message, std::string code);
inline std::unexpected<base::Error> refuse(int status, std::string error, std::string message, std::string code) {
  return std::unexpected<base::Error>(refusal(status, std::move(error), std::move(message), std::move(code)));
}
// A field check that failed: 400 "invalid request".
inline std::unexpected<base::Error> invalid(std::string message, std::string code) {
  return refuse(400, "invalid request", std::move(message), std::move(code));
}
// Writes `e` as the JSON error body; errors that are not refusals become 500.
void sendFailure(Call& c, const base::Error& e);

constexpr bool kRequired = true;

// Reads the fields of a JSON request body without throwing. The first missing
// required field or wrong type is kept; status() reports it.
class Fields {
 public:
  explicit Fields(const json& j) : j_(j) {}
  Fields& text(const char* key, std::string& out, bool required = false);
  Fields& integer(const char* key, int64_t& out, bool required = false);
  Fields& flag(const char* key, bool& out, bool required = false);
  base::Status status() const;

 private:
  const json* find(const char* key, bool required);
  const json& j_;
  std::optional<base::Error> err_;
};

// Always ok, so handlers can end with `return sendJSON(...)`.
Reply sendJSON(Call& c, int status, const json& body);
// Reads the body into memory (JSON endpoints), refusing more than `limit` bytes.
base::Result<std::string> readBody(Call& c, size_t limit);
// Reads and parses a JSON object body.
base::Result<json> readJSON(Call& c);
// Discards the rest of a request body, so the connection stays usable.
void drainBody(Call& c);
std::string header(const http::Request& req, const char* name);
void setHeader(http::Response& res, const std::string& name, const std::string& value);
void removeHeader(http::Response& res, const std::string& name);

}  // namespace kestil::devserver
