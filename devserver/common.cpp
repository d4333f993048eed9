// Helpers every handler shares: JSON bodies and errors, streamed request bodies,
// ranged responses, and the time and text formats of the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>

#include "devserver/crypto.h"
#include "devserver/internal.h"

namespace kestil::devserver {

// Seconds since the Unix epoch from the system clock, the unit of every expiry here.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats in UTC at whole seconds with a "Z" suffix, always 20 characters in the shape
// YYYY-MM-DDTHH:MM:SSZ.
std::string rfc3339(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Accepts a date, "T" or "t", a time, an optional fraction that is ignored, and either "Z"/"z" or
// a ±HH:MM offset; any other text gives nullopt.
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
  // Only coarse ranges are checked; timegm folds overflowing fields forward, so a seconds value of
  // 60 becomes second 0 of the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  int64_t t = timegm(&tm);
  if (m[9].matched) {
    // Groups 9 to 11 are the offset sign, hours and minutes. A positive offset means local time
    // runs ahead of UTC, so "+02:00" subtracts 7200 and "T12:00:00+02:00" becomes 10:00 UTC.
    int64_t off = std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60;
    t += m[9] == "+" ? -off : off;
  }
  return t;
}

void sendJSON(Call& c, int status, const json& body) {
  c.res.status = status;
  c.res.set_content(body.dump(), "application/json");
}

void sendError(Call& c, const APIError& e) {
  sendJSON(c, e.status, json{{"error", e.error}, {"message", e.message}, {"code", e.code}});
}

void sendError(Call& c, int status, std::string error, std::string message, std::string code) {
  sendError(c, APIError{status, std::move(error), std::move(message), std::move(code)});
}

std::string header(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

// Erases every header whose name matches regardless of case, since the map may hold several
// spellings of one name.
void removeHeader(httplib::Response& res, const std::string& name) {
  for (auto it = res.headers.begin(); it != res.headers.end();) {
    if (strcasecmp(it->first.c_str(), name.c_str()) == 0) {
      it = res.headers.erase(it);
    } else {
      ++it;
    }
  }
}

// Removing first leaves exactly one value under the name.
void setHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  removeHeader(res, name);
  res.set_header(name, value);
}

void drainBody(Call& c) {
  if (c.reader == nullptr || c.bodyRead) return;
  c.bodyRead = true;
  (*c.reader)([](const char*, size_t) { return true; });
}

// With no reader or an already consumed stream, the body the server buffered in the request is
// returned. Chunks past the limit are dropped but still read off the connection. err is written on
// failure and must not be null.
std::optional<std::string> readBody(Call& c, size_t limit, APIError* err) {
  std::string body;
  bool tooLarge = false;
  if (c.reader == nullptr || c.bodyRead) return c.req.body;
  c.bodyRead = true;
  (*c.reader)([&](const char* data, size_t n) {
    if (body.size() + n > limit) {
      tooLarge = true;
    } else {
      body.append(data, n);
    }
    return true;
  });
  if (tooLarge) {
    *err = {413, "request too large", "The request body is too large.", "body_too_large"};
    return std::nullopt;
  }
  return body;
}

std::optional<json> readJSON(Call& c, APIError* err) {
  auto body = readBody(c, kMaxJSONBody, err);
  if (!body) return std::nullopt;
  // Parsing without exceptions yields a discarded value for bad syntax; arrays and scalars are
  // refused as well.
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *err = {400, "invalid request", "The request body must be a JSON object.", "invalid_json"};
    return std::nullopt;
  }
  return j;
}

namespace {
// Returns false only for a required field that is missing or null, after filling err; an absent
// optional field returns true with out set to null.
bool field(const json& j, const char* key, const json*& out, APIError* err, bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) *err = {400, "invalid request", std::string("Missing field \"") + key + "\".", "missing_field"};
    out = nullptr;
    return !required;
  }
  out = &*it;
  return true;
}
APIError wrongType(const char* key, const char* type) {
  return {400, "invalid request", std::string("Field \"") + key + "\" must be " + type + ".", "invalid_field"};
}
}  // namespace

// An absent optional field leaves out unchanged and succeeds; a wrong JSON type fills err and
// fails.
bool getString(const json& j, const char* key, std::string& out, APIError* err, bool required) {
  const json* v = nullptr;
  if (!field(j, key, v, err, required)) return false;
  if (v == nullptr) return true;
  if (!v->is_string()) {
    *err = wrongType(key, "a string");
    return false;
  }
  out = v->get_ref<const std::string&>();
  return true;
}

bool getInt(const json& j, const char* key, int64_t& out, APIError* err, bool required) {
  const json* v = nullptr;
  if (!field(j, key, v, err, required)) return false;
  if (v == nullptr) return true;
  if (!v->is_number_integer()) {
    *err = wrongType(key, "an integer");
    return false;
  }
  out = v->get<int64_t>();
  return true;
}

bool getBool(const json& j, const char* key, bool& out, APIError* err, bool required) {
  const json* v = nullptr;
  if (!field(j, key, v, err, required)) return false;
  if (v == nullptr) return true;
  if (!v->is_boolean()) {
    *err = wrongType(key, "true or false");
    return false;
  }
  out = v->get<bool>();
  return true;
}

// Sessions and API keys are stored under the hex SHA-256 of the token (64 characters), so a lookup
// needs only the hash.
std::string hashToken(const std::string& token) { return crypto::hex(crypto::sha256(token)); }

// Accepts "sha256 " followed by the canonical base64 of exactly 32 bytes (44 characters) and
// returns the raw digest; checksumText is its inverse.
std::optional<std::string> parseChecksum(const std::string& text) {
  if (text.rfind("sha256 ", 0) != 0) return std::nullopt;
  auto raw = crypto::unbase64(std::string_view(text).substr(7));
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

std::string checksumText(const std::string& raw) { return "sha256 " + crypto::base64(raw); }

// Divides by 1024 up to TB: 1536 gives "1.5 KB", 1023 gives "1023.0 B", and anything past 1024 TB
// stays in TB.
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

// Up to 254 characters; the domain needs at least one dot, and each label is 1 to 63 letters,
// digits or hyphens with no hyphen at either end.
bool validEmail(const std::string& email) {
  static const std::regex re(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  return email.size() <= 254 && std::regex_match(email, re);
}

// 6 to 64 characters, each a letter, digit, "_" or "-".
bool validID(const std::string& id) {
  static const std::regex re("^[a-zA-Z0-9_-]{6,64}$");
  return std::regex_match(id, re);
}

// Builds a download header with a quoted ASCII filename, plus a percent-encoded UTF-8 filename*
// when the name has control or non-ASCII bytes. For "résumé.pdf" the quoted name is "r_sum_.pdf"
// (one "_" per two-byte é) and filename* is r%C3%A9sum%C3%A9.pdf.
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
      // A quote or backslash is escaped inside the quoted form and does not by itself add
      // filename*.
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
      // Bytes outside this set, space included, become %XX with uppercase hex digits.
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

namespace {
// Owns a descriptor and closes it on destruction; -1 means none is held.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

// Streams bytes [offset, offset+length) of a file through a content provider, so nothing is read
// until the server sends. onSent gets length when the last block is read, or else the bytes
// written when the response is released. A zero length sends an empty body without opening the
// file or calling onSent.
void serveFileRange(Call& c, const fs::path& file, int64_t offset, int64_t length, const std::string& contentType,
                    std::function<void(int64_t)> onSent) {
  if (length == 0) {
    c.res.set_content("", contentType);
    return;
  }
  // Descriptor, progress and callback are shared pointers because the provider runs after this
  // function has returned, over several calls.
  auto fd = std::make_shared<FD>();
  fd->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd->fd < 0) {
    sendError(c, 500, "storage failure", "The stored object cannot be read.", "object_unreadable");
    return;
  }
  // A test fault can cut the stream after closeAfterBytes; -1 means no cut.
  int64_t closeAfter = c.fault ? c.fault->closeAfterBytes : -1;
  struct Progress {
    int64_t sent = 0;
    bool reported = false;
  };
  auto progress = std::make_shared<Progress>();
  auto report = std::make_shared<std::function<void(int64_t)>>(std::move(onSent));
  c.res.set_content_provider(
      static_cast<size_t>(length), contentType,
      [fd, offset, length, closeAfter, progress, report](size_t off, size_t, httplib::DataSink& sink) {
        // One block per call keeps memory flat however large the object is.
        constexpr size_t kBlock = 1 << 20;
        // One buffer per server thread, reused across calls and responses.
        thread_local std::vector<char> buf(kBlock);
        int64_t pos = static_cast<int64_t>(off);
        // off counts bytes already delivered: a 3 MiB range is read in calls at 0, 1 MiB and 2
        // MiB. With closeAfter at 1.5 MiB the second call reads only 0.5 MiB and the third returns
        // false.
        int64_t want = std::min<int64_t>(static_cast<int64_t>(kBlock), length - pos);
        if (closeAfter >= 0) {
          if (pos >= closeAfter) return false;
          want = std::min(want, closeAfter - pos);
        }
        ssize_t n = ::pread(fd->fd, buf.data(), static_cast<size_t>(want), offset + pos);
        // A read error or an early end of file aborts the response.
        if (n <= 0) return false;
        // The last block is accounted before it is written, so whoever reads the
        // final byte already sees it in the usage figures.
        if (pos + n == length && *report) {
          progress->reported = true;
          (*report)(length);
        }
        if (!sink.write(buf.data(), static_cast<size_t>(n))) return false;
        progress->sent += n;
        return true;
      },
      [progress, report](bool) {
        // Runs when the response ends; if the last block was never reached, the bytes actually
        // written are reported.
        if (!progress->reported && *report) (*report)(progress->sent);
      });
}

// Serves a stored object whole (200) or as one byte range (206). Range applies only when If-Range
// is absent or equals the etag exactly, and a test fault can force the full body. onSent gets the
// bytes sent and whether the object's last byte was delivered in full.
void serveObject(Call& c, const fs::path& file, const ObjectRec& obj, const std::string& contentType,
                 std::function<void(int64_t, bool)> onSent) {
  const int64_t size = obj.size;
  setHeader(c.res, "Accept-Ranges", "bytes");
  std::string range = header(c.req, "Range");
  std::string ifRange = header(c.req, "If-Range");
  bool useRange = !range.empty() && (ifRange.empty() || ifRange == obj.etag);
  if (c.fault && c.fault->fullInsteadOfPartial) useRange = false;
  int64_t first = 0, last = size - 1;
  if (useRange) {
    // One range with up to 19 digits per side; lists of ranges do not match and get 416.
    static const std::regex re(R"(^bytes=(\d{0,19})-(\d{0,19})$)");
    std::smatch m;
    bool ok = std::regex_match(range, m, re) && (m[1].length() > 0 || m[2].length() > 0);
    // For size 1000, "bytes=100-" gives 100-999, "bytes=100-5000" is clamped to 100-999, and
    // "bytes=1000-" fails because first is not below size.
    if (ok && m[1].length() > 0) {
      first = std::stoll(m[1]);
      last = m[2].length() > 0 ? std::stoll(m[2]) : size - 1;
      if (last >= size) last = size - 1;
      ok = first <= last && first < size;
    } else if (ok) {
      // "bytes=-300" on 1000 bytes gives 700-999, "bytes=-5000" gives the whole object, and
      // "bytes=-0" or any suffix on an empty object is refused.
      int64_t suffix = std::stoll(m[2]);
      ok = suffix > 0 && size > 0;
      first = std::max<int64_t>(0, size - suffix);
      last = size - 1;
    }
    if (!ok) {
      drainBody(c);
      setHeader(c.res, "Content-Range", "bytes */" + std::to_string(size));
      sendError(c, 416, "range not satisfiable", "The requested range is not satisfiable.", "invalid_range");
      return;
    }
    c.res.status = 206;
    setHeader(c.res, "Content-Range",
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  } else {
    c.res.status = 200;
  }
  // An empty object served without a range has last at -1, so the length is forced to 0.
  int64_t length = size == 0 ? 0 : last - first + 1;
  // "bytes=0-499" on 1000 bytes reports false even when all 500 bytes go out; completion means the
  // object's end was delivered.
  bool reachesEnd = last == size - 1;
  serveFileRange(c, file, first, length, contentType,
                 [onSent = std::move(onSent), length, reachesEnd](int64_t sent) {
                   if (onSent) onSent(sent, reachesEnd && sent == length);
                 });
}

// Stores an upload body in `to` while hashing it. A missing or different Content-Length is refused
// after draining, before the file is touched. The file is created 0600 and truncated, filled
// through a 1 MiB buffer, and removed if the body ends short or a write fails; on success out gets
// size, SHA-256 and, when asked, MD5.
bool receiveBody(Call& c, const fs::path& to, int64_t expectedSize, bool withMD5, Received& out, APIError* err) {
  if (!c.req.has_header("Content-Length")) {
    drainBody(c);
    *err = {411, "length required", "The request must declare Content-Length.", "length_required"};
    return false;
  }
  const std::string declared = c.req.get_header_value("Content-Length");
  // A string comparison, so "0100" or "+100" is refused for 100 although it is the same number.
  if (declared != std::to_string(expectedSize)) {
    drainBody(c);
    *err = {400, "wrong size",
            "The body is " + declared + " bytes; this part must be " + std::to_string(expectedSize) + " bytes.",
            "part_size_mismatch"};
    return false;
  }
  FD fd;
  fd.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd.fd < 0) {
    drainBody(c);
    *err = {500, "storage failure", "The part cannot be stored.", "storage_failure"};
    return false;
  }
  crypto::Hasher sha(crypto::Hasher::Kind::SHA256);
  std::optional<crypto::Hasher> md5;
  if (withMD5) md5.emplace(crypto::Hasher::Kind::MD5);
  std::vector<char> buf;
  buf.reserve(1 << 20);
  bool ioFailed = false;
  // Loops because write may take only part of the buffer; after a failure it stops writing but
  // still clears the buffer, so memory stays bounded while the rest of the body is read off.
  auto flush = [&] {
    size_t done = 0;
    while (!ioFailed && done < buf.size()) {
      ssize_t n = ::write(fd.fd, buf.data() + done, buf.size() - done);
      if (n <= 0) ioFailed = true;
      else done += static_cast<size_t>(n);
    }
    buf.clear();
  };
  int64_t total = 0;
  // Marked before reading so no other reader tries the stream again.
  c.bodyRead = true;
  bool ok = true;
  if (c.reader != nullptr) {
    ok = (*c.reader)([&](const char* data, size_t n) {
      sha.update(data, n);
      if (md5) md5->update(data, n);
      total += static_cast<int64_t>(n);
      buf.insert(buf.end(), data, data + n);
      if (buf.size() >= (1u << 20)) flush();
      return true;
    });
  } else {
    // With no reader the body is already buffered in the request.
    const std::string& b = c.req.body;
    sha.update(b.data(), b.size());
    if (md5) md5->update(b.data(), b.size());
    total = static_cast<int64_t>(b.size());
    buf.assign(b.begin(), b.end());
  }
  flush();
  // A short or aborted body is reported before a write failure; both remove the partial file.
  if (!ok || total != expectedSize) {
    *err = {400, "incomplete body", "The request body ended early.", "incomplete_body"};
    std::error_code ec;
    fs::remove(to, ec);
    return false;
  }
  if (ioFailed) {
    *err = {500, "storage failure", "The part cannot be stored.", "storage_failure"};
    std::error_code ec;
    fs::remove(to, ec);
    return false;
  }
  out.size = total;
  out.sha256 = sha.finish();
  if (md5) out.md5 = md5->finish();
  return true;
}

// The default expiry is now plus the registered or anonymous hour limit. An explicit expiresAt
// must parse and lie in the future, may pass the default by at most 60 seconds, and is then capped
// at it: with 24 hours, now+86430 becomes now+86400 and now+86461 is refused.
std::optional<int64_t> shareExpiry(const Flags& fl, bool registered, const std::string& expiresAt, APIError* err) {
  const int64_t now = nowUnix();
  const int hours = registered ? fl.registeredHours : fl.anonymousHours;
  int64_t expires = now + int64_t(hours) * 3600;
  if (expiresAt.empty()) return expires;
  auto t = parseRFC3339(expiresAt);
  if (!t || *t <= now) {
    *err = APIError{400, "invalid request", "expiresAt must be a future RFC 3339 time.", "invalid_expiry"};
    return std::nullopt;
  }
  // A minute of slack for clocks that disagree slightly.
  if (*t > expires + 60) {
    *err = APIError{400, "invalid request", "有效期超出服务器允许的范围（最多 " + std::to_string(hours) + " 小时）。",
                    "expiry_too_long"};
    return std::nullopt;
  }
  return std::min(*t, expires);
}

}  // namespace kestil::devserver
