/*
 * Streams an upload body into a file and hashes it on the way. receiveBody first requires
 * Content-Length to equal the expected size, then creates the file and hands each chunk from the
 * call's reader to BodySink. BodySink updates SHA-256 and, when asked, MD5, counts the bytes and
 * writes them out. Afterwards receiveBody flushes, closes, then checks the byte count and the
 * write status, and removes the file on either failure. A write error does not stop reading: it is
 * kept in written_, and every later write is skipped.
 */
#include "devserver/receive_body.h"

#include <optional>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/temp_file.h"
#include "devserver/crypto.h"
#include "devserver/platform.h"

namespace kestil::devserver {

base::Status writeAll(int fd, std::string_view data, const fs::path& p) {
  return base::writeAll(fd, data.data(), data.size(), p.string());
}

namespace {

// Hashes and writes a request body in 1 MiB blocks as it arrives.
class BodySink {
 public:
  // to_ keeps a reference, so the path must outlive the sink; in receiveBody it is the caller's
  // path.
  BodySink(int fd, const fs::path& to, bool withMD5) : fd_(fd), to_(to), sha_(crypto::Hasher::Kind::SHA256) {
    if (withMD5) md5_.emplace(crypto::Hasher::Kind::MD5);
    buf_.reserve(kBlock);
  }
  void add(const char* data, size_t n) {
    sha_.update(data, n);
    if (md5_) md5_->update(data, n);
    // Bytes are counted even after a write has failed, so the short-body check still sees the true
    // length.
    total_ += static_cast<int64_t>(n);
    // Large pieces (the listener hands over up to 1 MiB) go straight to the
    // file; small ones are gathered first so the file sees few writes.
    if (buf_.empty() && n >= kBlock / 4) {
      // The first failure is kept, and every later write is skipped.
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
    // Must follow flush; the digests are returned raw, not hex.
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
  // Each refusal drains the unread body before it returns.
  if (!c.req.hasHeader("Content-Length")) {
    drainBody(c);
    return refuse(411, "length required", "The request must declare Content-Length.", "length_required");
  }
  const std::string declared = c.req.headerValue("Content-Length");
  // The comparison is on text, not on the number, so "0100" or "+100" is refused when 100 bytes
  // are expected.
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
  // Set even when there is no reader. In that case the total stays 0, and any non-zero
  // expectedSize ends as incomplete_body.
  c.bodyRead = true;
  bool ok = true;
  if (c.reader != nullptr) {
    ok = (*c.reader)([&](const char* data, size_t n) {
      sink.add(data, n);
      // Always continues, even after a write error, so the whole body is consumed.
      return true;
    });
  }
  // Writes out any bytes still buffered before the descriptor is closed.
  sink.flush();
  fd.reset();
  std::error_code ec;
  // A reader failure or a body shorter than declared gives 400. Errors from the removal are
  // ignored through ec.
  if (!ok || sink.total() != expectedSize) {
    fs::remove(to, ec);
    return refuse(400, "incomplete body", "The request body ended early.", "incomplete_body");
  }
  // A storage failure is reported only after the body has been found complete.
  if (!sink.written()) {
    fs::remove(to, ec);
    return refuse(500, "storage failure", "The part cannot be stored.", "storage_failure");
  }
  return sink.finish();
}

}  // namespace kestil::devserver
