/*
 * Turns handler failures into JSON error replies and reads request bodies for handlers. A refusal
 * is an Error whose text is the short title and whose API cause holds status, message and code;
 * sendFailure unpacks it, and an error without API information becomes a 500. Body readers consume
 * the request stream at most once, marked by Call::bodyRead, and Fields pulls typed values from a
 * parsed object while keeping only its first error.
 */
#include "devserver/call.h"

namespace kestil::devserver {

// The outer Error's message becomes the "error" title in sendFailure; the cause carries the
// status, message and code the client receives.
base::Error refusal(int status, std::string error, std::string message, std::string code) {
  return base::Error::withCause(std::move(error), base::Error::apiError(status, std::move(message), std::move(code)));
}

void sendFailure(Call& c, const base::Error& e) {
  const base::APIErrorInfo* api = e.api();
  if (api == nullptr) {
    // Our own failure (disk, state file): the client learns what went wrong
    // but nothing it could have fixed.
    sendJSON(c, 500, json{{"error", "internal error"}, {"message", e.message()}, {"code", "internal"}});
    return;
  }
  // A refusal built by refusal() always has a cause, so its title is shown; an API error with no
  // cause gets the generic title "error".
  const std::string title = e.cause() != nullptr ? e.message() : "error";
  sendJSON(c, api->status, json{{"error", title}, {"message", api->message}, {"code", api->code}});
}

Reply sendJSON(Call& c, int status, const json& body) {
  c.res.status = status;
  c.res.setContent(body.dump(), "application/json");
  return {};
}

std::string header(const http::Request& req, const char* name) {
  return req.hasHeader(name) ? req.headerValue(name) : std::string();
}

void removeHeader(http::Response& res, const std::string& name) { res.headers.erase(name); }

void setHeader(http::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.headers.emplace(name, value);
}

// The sink accepts and drops every chunk; bodyRead is set first so later reads see the stream as
// used.
void drainBody(Call& c) {
  if (c.reader == nullptr || c.bodyRead) return;
  c.bodyRead = true;
  (*c.reader)([](const char*, size_t) { return true; });
}

// A missing reader or an already consumed stream yields an empty body, which readJSON then rejects
// as invalid JSON.
base::Result<std::string> readBody(Call& c, size_t limit) {
  if (c.reader == nullptr || c.bodyRead) return std::string();
  std::string body;
  bool tooLarge = false;
  c.bodyRead = true;
  (*c.reader)([&](const char* data, size_t n) {
    // Past the limit the chunk is dropped but true is still returned, so the whole body is read
    // off the connection before the 413 goes out. With kMaxJSONBody a body of 1048577 bytes is
    // refused.
    if (body.size() + n > limit) tooLarge = true;
    else body.append(data, n);
    return true;
  });
  if (tooLarge) return refuse(413, "request too large", "The request body is too large.", "body_too_large");
  return body;
}

base::Result<json> readJSON(Call& c) {
  auto body = readBody(c, kMaxJSONBody);
  if (!body) return base::fail(body.error());
  // Parsing with exceptions off gives a discarded value on bad syntax; arrays and scalars are
  // refused as well.
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid("The request body must be a JSON object.", "invalid_json");
  return j;
}

// Once an error is held every later lookup returns null, so a chain of text, integer and flag
// calls stops at the first problem. A JSON null counts as absent, and an absent optional field
// leaves the caller's variable untouched.
const json* Fields::find(const char* key, bool required) {
  if (err_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) {
    if (required) err_ = refusal(400, "invalid request", std::string("Missing field \"") + key + "\".", "missing_field");
    return nullptr;
  }
  return &*it;
}

namespace {
base::Error wrongType(const char* key, const char* type) {
  return refusal(400, "invalid request", std::string("Field \"") + key + "\" must be " + type + ".", "invalid_field");
}
}  // namespace

Fields& Fields::text(const char* key, std::string& out, bool required) {
  if (const json* v = find(key, required)) {
    if (v->is_string()) out = v->get_ref<const std::string&>();
    else err_ = wrongType(key, "a string");
  }
  return *this;
}

Fields& Fields::integer(const char* key, int64_t& out, bool required) {
  if (const json* v = find(key, required)) {
    if (v->is_number_integer()) out = v->get<int64_t>();
    else err_ = wrongType(key, "an integer");
  }
  return *this;
}

Fields& Fields::flag(const char* key, bool& out, bool required) {
  if (const json* v = find(key, required)) {
    if (v->is_boolean()) out = v->get<bool>();
    else err_ = wrongType(key, "true or false");
  }
  return *this;
}

base::Status Fields::status() const {
  if (err_) return base::fail(*err_);
  return {};
}

}  // namespace kestil::devserver
