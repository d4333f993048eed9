/*
 * Serves stored files as HTTP bodies without reading them here. serveObject works out the status,
 * the range headers and the length from the object record and the Range and If-Range headers.
 * serveFileRange then opens the file and attaches a FileBody, which holds a shared descriptor, the
 * offset, the length and a callback, for the response writer to send. Fault settings on the call
 * can force a full body or cut the connection after a given number of bytes.
 */
#include "devserver/serve_file.h"

#include <algorithm>
#include <memory>
#include <regex>

#include "base/files.h"
#include "devserver/platform.h"

namespace kestil::devserver {

Reply serveFileRange(Call& c, const fs::path& file, int64_t offset, int64_t length, const std::string& contentType,
                     std::function<void(int64_t)> onSent) {
  // An empty body opens no file, so a missing file goes unnoticed, and onSent is never called.
  if (length == 0) {
    c.res.setContent("", contentType);
    return {};
  }
  // Shared, so the descriptor stays open as long as the response body holds it, after this
  // function has returned.
  auto fd = std::make_shared<base::Fd>(platform::openForReading(file));
  if (!*fd) return refuse(500, "storage failure", "The stored object cannot be read.", "object_unreadable");
  setHeader(c.res, "Content-Type", contentType);
  c.res.file = http::FileBody{fd, offset, length, std::move(onSent)};
  // A negative closeAfterBytes means no cut.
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
  // Only one range is allowed; a list such as "bytes=0-1,5-6" fails the pattern and ends in 416.
  static const std::regex re(R"(^bytes=(\d{0,19})-(\d{0,19})$)");
  std::smatch m;
  if (!std::regex_match(range, m, re) || (m[1].length() == 0 && m[2].length() == 0)) return std::nullopt;
  if (m[1].length() > 0) {
    // An open end means the last byte, and the end is then clamped to the size. With size 100,
    // "bytes=90-200" gives 90–99, while "bytes=100-" gives nullopt.
    ByteRange r{std::stoll(m[1]), m[2].length() > 0 ? std::stoll(m[2]) : size - 1};
    r.last = std::min(r.last, size - 1);
    if (r.first > r.last || r.first >= size) return std::nullopt;
    return r;
  }
  int64_t suffix = std::stoll(m[2]);
  if (suffix <= 0 || size <= 0) return std::nullopt;
  // A suffix range takes the last n bytes. With size 100, "bytes=-30" gives 70–99, and a suffix
  // longer than the object starts at 0.
  return ByteRange{std::max<int64_t>(0, size - suffix), size - 1};
}

}  // namespace

Reply serveObject(Call& c, const fs::path& file, const ObjectRec& obj, const std::string& contentType,
                  std::function<void(int64_t, bool)> onSent) {
  const int64_t size = obj.size;
  setHeader(c.res, "Accept-Ranges", "bytes");
  std::string range = header(c.req, "Range");
  std::string ifRange = header(c.req, "If-Range");
  // If-Range must equal the ETag exactly; on a mismatch the Range header is ignored and the full
  // body is sent with 200.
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
  // Used for the callback's second argument. For a 100-byte object, the range 0–49 never counts as
  // complete, even when all 50 bytes are sent.
  bool reachesEnd = r.last == size - 1;
  return serveFileRange(c, file, r.first, length, contentType,
                        [onSent = std::move(onSent), length, reachesEnd](int64_t sent) {
                          // The second argument is true only when the range ends at the last byte
                          // and every byte of it was sent.
                          if (onSent) onSent(sent, reachesEnd && sent == length);
                        });
}

}  // namespace kestil::devserver
