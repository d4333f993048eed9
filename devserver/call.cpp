// Helpers every handler shares: JSON bodies and errors, streamed request bodies,
// ranged responses, and the time and text formats of the service.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>

#include "base/temp_file.h"
#include "devserver/crypto.h"
#include "devserver/server_impl.h"
#include "devserver/platform.h"

namespace kestil::devserver {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<int64_t> parseRFC3339(const std::string& text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  int64_t t = timegm(&tm);
  if (m[9].matched) {
    int64_t off = std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60;
    t += m[9] == "+" ? -off : off;
  }
  return t;
}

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

void drainBody(Call& c) {
  if (c.reader == nullptr || c.bodyRead) return;
  c.bodyRead = true;
  (*c.reader)([](const char*, size_t) { return true; });
}

base::Result<std::string> readBody(Call& c, size_t limit) {
  if (c.reader == nullptr || c.bodyRead) return std::string();
  std::string body;
  bool tooLarge = false;
  c.bodyRead = true;
  (*c.reader)([&](const char* data, size_t n) {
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
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid("The request body must be a JSON object.", "invalid_json");
  return j;
}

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

std::string hashToken(const std::string& token) { return crypto::hex(crypto::sha256(token)); }

std::optional<std::string> parseChecksum(const std::string& text) {
  if (text.rfind("sha256 ", 0) != 0) return std::nullopt;
  auto raw = crypto::unbase64(std::string_view(text).substr(7));
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

std::string checksumText(const std::string& raw) { return "sha256 " + crypto::base64(raw); }

std::string sizeText(int64_t bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

bool validEmail(const std::string& email) {
  static const std::regex re(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  return email.size() <= 254 && std::regex_match(email, re);
}

bool validID(const std::string& id) {
  static const std::regex re("^[a-zA-Z0-9_-]{6,64}$");
  return std::regex_match(id, re);
}

bool allDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char ch) { return ch >= '0' && ch <= '9'; });
}

std::string contentDisposition(const std::string& filename) {
  std::string ascii;
  bool plain = true;
  for (unsigned char ch : filename) {
    if (ch < 0x20 || ch == 0x7f) {
      ascii.push_back('_');
      plain = false;
    } else if (ch >= 0x80) {
      plain = false;
      // One "_" per UTF-8 sequence: continuation bytes add nothing.
      if ((ch & 0xC0) != 0x80) ascii.push_back('_');
    } else if (ch == '"' || ch == '\\') {
      ascii.push_back('\\');
      ascii.push_back(static_cast<char>(ch));
    } else {
      ascii.push_back(static_cast<char>(ch));
    }
  }
  std::string out = "attachment; filename=\"" + ascii + "\"";
  if (!plain) {
    static const char digits[] = "0123456789ABCDEF";
    std::string enc;
    for (unsigned char ch : filename) {
      if (std::isalnum(ch) || std::strchr("!#$&+-.^_`|~", ch) != nullptr) {
        enc.push_back(static_cast<char>(ch));
      } else {
        enc.push_back('%');
        enc.push_back(digits[ch >> 4]);
        enc.push_back(digits[ch & 15]);
      }
    }
    out += "; filename*=UTF-8''" + enc;
  }
  return out;
}

base::Status writeAll(int fd, std::string_view data, const fs::path& p) {
  return base::writeAll(fd, data.data(), data.size(), p.string());
}

Reply serveFileRange(Call& c, const fs::path& file, int64_t offset, int64_t length, const std::string& contentType,
                     std::function<void(int64_t)> onSent) {
  if (length == 0) {
    c.res.setContent("", contentType);
    return {};
  }
  auto fd = std::make_shared<base::Fd>(platform::openForReading(file));
  if (!*fd) return refuse(500, "storage failure", "The stored object cannot be read.", "object_unreadable");
  setHeader(c.res, "Content-Type", contentType);
  c.res.file = http::FileBody{fd, offset, length, std::move(onSent)};
  if (c.fault && c.fault->closeAfterBytes >= 0) c.res.cutAfter = c.fault->closeAfterBytes;
  return {};
}

namespace {

struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};

// One "bytes=a-b", "a-" or "-n" range of an object of `size` bytes.
std::optional<ByteRange> parseRange(const std::string& range, int64_t size) {
  static const std::regex re(R"(^bytes=(\d{0,19})-(\d{0,19})$)");
  std::smatch m;
  if (!std::regex_match(range, m, re) || (m[1].length() == 0 && m[2].length() == 0)) return std::nullopt;
  if (m[1].length() > 0) {
    ByteRange r{std::stoll(m[1]), m[2].length() > 0 ? std::stoll(m[2]) : size - 1};
    r.last = std::min(r.last, size - 1);
    if (r.first > r.last || r.first >= size) return std::nullopt;
    return r;
  }
  int64_t suffix = std::stoll(m[2]);
  if (suffix <= 0 || size <= 0) return std::nullopt;
  return ByteRange{std::max<int64_t>(0, size - suffix), size - 1};
}

}  // namespace

Reply serveObject(Call& c, const fs::path& file, const ObjectRec& obj, const std::string& contentType,
                  std::function<void(int64_t, bool)> onSent) {
  const int64_t size = obj.size;
  setHeader(c.res, "Accept-Ranges", "bytes");
  std::string range = header(c.req, "Range");
  std::string ifRange = header(c.req, "If-Range");
  bool useRange = !range.empty() && (ifRange.empty() || ifRange == obj.etag);
  if (c.fault && c.fault->fullInsteadOfPartial) useRange = false;
  ByteRange r{0, size - 1};
  if (useRange) {
    auto parsed = parseRange(range, size);
    if (!parsed) {
      drainBody(c);
      setHeader(c.res, "Content-Range", "bytes */" + std::to_string(size));
      return refuse(416, "range not satisfiable", "The requested range is not satisfiable.", "invalid_range");
    }
    r = *parsed;
    c.res.status = 206;
    setHeader(c.res, "Content-Range",
              "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size));
  } else {
    c.res.status = 200;
  }
  int64_t length = size == 0 ? 0 : r.last - r.first + 1;
  bool reachesEnd = r.last == size - 1;
  return serveFileRange(c, file, r.first, length, contentType,
                        [onSent = std::move(onSent), length, reachesEnd](int64_t sent) {
                          if (onSent) onSent(sent, reachesEnd && sent == length);
                        });
}

namespace {

// Hashes and writes a request body in 1 MiB blocks as it arrives.
class BodySink {
 public:
  BodySink(int fd, const fs::path& to, bool withMD5) : fd_(fd), to_(to), sha_(crypto::Hasher::Kind::SHA256) {
    if (withMD5) md5_.emplace(crypto::Hasher::Kind::MD5);
    buf_.reserve(kBlock);
  }
  void add(const char* data, size_t n) {
    sha_.update(data, n);
    if (md5_) md5_->update(data, n);
    total_ += static_cast<int64_t>(n);
    // Large pieces (the listener hands over up to 1 MiB) go straight to the
    // file; small ones are gathered first so the file sees few writes.
    if (buf_.empty() && n >= kBlock / 4) {
      if (written_) written_ = writeAll(fd_, std::string_view(data, n), to_);
      return;
    }
    buf_.insert(buf_.end(), data, data + n);
    if (buf_.size() >= kBlock) flush();
  }
  void flush() {
    if (written_) written_ = writeAll(fd_, std::string_view(buf_.data(), buf_.size()), to_);
    buf_.clear();
  }
  Received finish() {
    Received r{total_, sha_.finish(), md5_ ? md5_->finish() : std::string()};
    return r;
  }
  int64_t total() const { return total_; }
  const base::Status& written() const { return written_; }

 private:
  static constexpr size_t kBlock = 1 << 20;
  int fd_;
  const fs::path& to_;
  crypto::Hasher sha_;
  std::optional<crypto::Hasher> md5_;
  std::vector<char> buf_;
  int64_t total_ = 0;
  base::Status written_;
};

base::Status checkDeclaredLength(Call& c, int64_t expectedSize) {
  if (!c.req.hasHeader("Content-Length")) {
    drainBody(c);
    return refuse(411, "length required", "The request must declare Content-Length.", "length_required");
  }
  const std::string declared = c.req.headerValue("Content-Length");
  if (declared != std::to_string(expectedSize)) {
    drainBody(c);
    return refuse(400, "wrong size",
                  "The body is " + declared + " bytes; this part must be " + std::to_string(expectedSize) + " bytes.",
                  "part_size_mismatch");
  }
  return {};
}

}  // namespace

base::Result<Received> receiveBody(Call& c, const fs::path& to, int64_t expectedSize, bool withMD5) {
  if (auto st = checkDeclaredLength(c, expectedSize); !st) return base::fail(st.error());
  base::Fd fd = platform::createForWriting(to);
  if (!fd) {
    drainBody(c);
    return refuse(500, "storage failure", "The part cannot be stored.", "storage_failure");
  }
  BodySink sink(fd.get(), to, withMD5);
  c.bodyRead = true;
  bool ok = true;
  if (c.reader != nullptr) {
    ok = (*c.reader)([&](const char* data, size_t n) {
      sink.add(data, n);
      return true;
    });
  }
  sink.flush();
  fd.reset();
  std::error_code ec;
  if (!ok || sink.total() != expectedSize) {
    fs::remove(to, ec);
    return refuse(400, "incomplete body", "The request body ended early.", "incomplete_body");
  }
  if (!sink.written()) {
    fs::remove(to, ec);
    return refuse(500, "storage failure", "The part cannot be stored.", "storage_failure");
  }
  return sink.finish();
}

base::Result<int64_t> shareExpiry(const Flags& fl, bool registered, const std::string& expiresAt) {
  const int64_t now = nowUnix();
  const int hours = registered ? fl.registeredHours : fl.anonymousHours;
  int64_t expires = now + int64_t(hours) * 3600;
  if (expiresAt.empty()) return expires;
  auto t = parseRFC3339(expiresAt);
  if (!t || *t <= now) return invalid("expiresAt must be a future RFC 3339 time.", "invalid_expiry");
  // A minute of slack for clocks that disagree slightly.
  if (*t > expires + 60)
    return invalid("有效期超出服务器允许的范围（最多 " + std::to_string(hours) + " 小时）。", "expiry_too_long");
  return std::min(*t, expires);
}

}  // namespace kestil::devserver
