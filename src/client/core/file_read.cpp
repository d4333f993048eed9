#include "client/core/file_read.h"

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "client/core/config.h"
#include "client/core/engine_core.h"
#include "client/core/stage_progress.h"
#include "client/files/file_ops.h"
#include "client/core/task_history.h"

namespace kestil::client {

namespace {

constexpr size_t kHashBuffer = 1 << 20;
constexpr std::string_view kChecksumPrefix = "sha256 ";

// Plain reads from the descriptor's current position.
Reader sequentialReader(int fd) {
  return [fd](char* buf, size_t n) { return readSome(fd, buf, n, "/proc/self/fd/" + std::to_string(fd)); };
}

// Copies `r` to its end into a SHA-256, calling `onRead` with the running
// byte count after every read.
template <typename OnRead>
base::Result<base::Digest256> hashAll(const Reader& r, OnRead&& onRead) {
  base::Sha256 sha;
  std::vector<char> buf(kHashBuffer);
  int64_t done = 0;
  for (;;) {
    auto got = r(buf.data(), buf.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    sha.update(buf.data(), *got);
    done += static_cast<int64_t>(*got);
    onRead(done);
  }
  return sha.finish();
}

std::string cachePath(const std::string& configDir, std::string_view key) {
  return base::joinPath(base::joinPath(configDir, "checksums"), taskID(key) + ".json");
}

}  // namespace

std::string checksumText(const base::Digest256& digest) {
  return std::string(kChecksumPrefix) + base::base64Encode(base::bytesOf(digest));
}

bool validChecksumText(std::string_view text) {
  if (!text.starts_with(kChecksumPrefix)) return false;
  auto raw = base::base64Decode(text.substr(kChecksumPrefix.size()));
  return raw && raw->size() == 32;
}

base::Error fileChangedError() { return base::Error("上传时文件发生变化，请重新上传"); }

base::Result<std::string> digestFile(const base::Context& ctx, int fd) {
  auto digest = sha256ToEnd(ctxReader(ctx, sequentialReader(fd)));
  if (!digest) return std::unexpected(digest.error());
  return checksumText(*digest);
}

base::Result<base::Digest256> sha256ToEnd(const Reader& r) {
  return hashAll(r, [](int64_t) {});
}

Reader fileRangeReader(int fd, int64_t offset, int64_t length) {
  auto pos = std::make_shared<int64_t>(offset);
  const int64_t end = offset + length;
  return [fd, pos, end](char* buf, size_t n) -> base::Result<size_t> {
    if (*pos >= end) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - *pos));
    auto got = readAt(fd, buf, want, *pos, "/proc/self/fd/" + std::to_string(fd));
    if (got) *pos += static_cast<int64_t>(*got);
    return got;
  };
}

base::Status readFull(const Reader& r, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = r(buf + have, n - have);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(fileChangedError());
    have += *got;
  }
  return {};
}

void forgetChecksum(const std::string& configDir, std::string_view key) {
  (void)removeFile(cachePath(configDir, key));
}

base::Result<std::string> checksumForUpload(const EngineCore& engine, const base::Context& ctx, int fd,
                                            std::string_view name, int64_t size) {
  StageProgress progress(engine, "正在读取并校验：" + std::string(name), size);
  progress.start();
  auto sum = hashAll(ctxReader(ctx, sequentialReader(fd)), [&](int64_t n) { progress(n); });
  if (!sum) return std::unexpected(sum.error());
  progress.finish();
  return checksumText(*sum);
}

std::string cachedChecksum(const EngineCore& engine, std::string_view key, std::string_view stamp) {
  if (stamp.empty()) return {};
  const std::string path = cachePath(engine.configStore().dir(), key);
  auto text = base::readFile(path);
  if (!text) return {};
  auto j = base::parseJson(*text);
  if (!j || !j->is_object()) return {};
  auto storedStamp = base::getString(*j, "Stamp");
  auto checksum = base::getString(*j, "Checksum");
  if (!storedStamp || !checksum || *storedStamp != stamp || !validChecksumText(*checksum)) return {};
  if (stampIsRacy(stamp, path)) return {};
  return *checksum;
}

void saveChecksum(const EngineCore& engine, std::string_view key, std::string_view stamp, std::string_view checksum) {
  if (stamp.empty()) return;
  base::OrderedJson j = base::OrderedJson::object();
  j["Stamp"] = std::string(stamp);
  j["Checksum"] = std::string(checksum);
  // The same file may be uploaded by two programs at once (to two servers, or
  // a console run beside the window). Taking the entry's lock also sweeps the
  // temporary file of a save that was killed before its rename; while another
  // program holds it, that program's save stands for this one. The cache only
  // saves time: a skipped or failed write costs a hash next time.
  const std::string path = cachePath(engine.configStore().dir(), key);
  auto lock = lockTask(path);
  if (!lock) return;
  (void)SaveJSON(path, j);
}

}  // namespace kestil::client
