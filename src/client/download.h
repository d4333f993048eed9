// Downloads: the link forms, the resume record kept beside the target, the
// checks that decide whether a file on disk is the one being downloaded, and
// the chunk fetchers that fill the part file.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/url.h"

namespace kestil::client {

class Engine;

inline constexpr int64_t kChunkSize = 8 << 20;
inline constexpr const char* kPartSuffix = ".kestil-vo.part";
inline constexpr const char* kRecordSuffix = ".kestil-vo.json";

// The pause between probes while the file is still being uploaded.
inline constexpr std::chrono::seconds kUploadWait{3};

// What a pasted text names: a file (a bare ID becomes a link on the current
// server) or a folder.
struct DownloadLink {
  enum class Kind { File, Folder };
  Kind kind = Kind::File;
  std::string url;  // the resolved link
  std::string id;   // the file ID, or the site ID with its "st_"
  base::Url parsed;
};
base::Result<DownloadLink> parseDownloadLink(std::string_view text, std::string_view server);

// A server-given name made safe to create in a folder: never a path, never a
// device name, never empty; "download.bin" when nothing usable is left.
std::string safeFilename(std::string_view name);
// The file name a "Content-Disposition" value carries (the extended UTF-8
// form wins over the plain one); empty when there is none or it is malformed.
std::string dispositionFilename(std::string_view value);

// The 64 lower-case hex digits of the SHA-256 in a "Repr-Digest", or "".
std::string digestHeader(std::string_view value);
// A 206 answer's headers against the range asked for: "Content-Range"
// exactly "bytes first-last/size", the probe's ETag, and a Content-Length of
// the asked bytes. Anything else means the file changed under the download.
bool rangeAnswerMatches(const base::http::Headers& h, int64_t first, int64_t last, int64_t size,
                        std::string_view etag);
// Whether the regular file at `path` has `size` bytes and the expected digest
// (64 hex digits, or "sha256 " + Base64 as folder manifests write it).
base::Result<bool> matchesLocalFile(const base::Context& ctx, const std::string& path, int64_t size,
                                    std::string_view expected);
// The SHA-256 of everything in `fd` from offset 0, checking the context
// between reads.
base::Result<base::Digest256> sha256OfFd(const base::Context& ctx, int fd);

// The resume record beside the target, as a value. Its bytes on disk are
// SaveJSON's: the keys in this order, indented by two spaces, chunk indices
// in increasing order.
struct DownloadState {
  std::string URL;
  std::string ETag;
  std::string Digest;
  int64_t Size = 0;
  int64_t ChunkSize = kChunkSize;
  std::map<int64_t, std::string> Done;  // chunk index → hex SHA-256 as written

  // Reads a stored record over `current`: keys present in the file override,
  // missing ones keep the current values; a null "Done" is empty.
  static base::Result<DownloadState> read(std::string_view bytes, DownloadState current);
  std::string write() const;
  bool sameFile(const DownloadState& o) const {
    return URL == o.URL && ETag == o.ETag && Size == o.Size && Digest == o.Digest && ChunkSize == o.ChunkSize;
  }
  bool operator==(const DownloadState&) const = default;
};

inline int64_t chunkCount(int64_t size) { return (size + kChunkSize - 1) / kChunkSize; }
inline int64_t chunkLength(int64_t i, int64_t size) { return std::min(kChunkSize, size - i * kChunkSize); }

// The resume record while chunk workers add to it. The list changes under one
// lock; the file is written outside it, so no worker waits for another's
// flush. Every change takes the next generation number, saves run one at a
// time and write the newest list there is, and a save whose generation is
// already on disk is skipped: an older list never replaces a newer one.
class RecordKeeper {
 public:
  using Writer = std::function<base::Status(const std::string& path, std::string_view bytes)>;
  // `write` stands in for the atomic file write in tests.
  RecordKeeper(std::string path, DownloadState state, Writer write = {});

  bool has(int64_t i) const;
  // Notes chunk i with the hash of its bytes as written and returns once a
  // list holding it is on disk. True when the chunk was not listed before.
  base::Result<bool> add(int64_t i, std::string hash);
  DownloadState snapshot() const;

 private:
  base::Status saveThrough(uint64_t generation);

  const std::string path_;
  const Writer write_;
  mutable std::mutex mu_;  // guards state_ and generation_
  DownloadState state_;
  uint64_t generation_ = 0;
  std::mutex saveMu_;  // one save at a time; guards onDisk_
  uint64_t onDisk_ = 0;
};

// What every range request of one download needs: the link engine that sends
// it, the link, the probe's answer and header set, and what a 206 must match.
struct RangeSource {
  const Engine& link;
  std::string url;
  base::http::Response probe;
  base::http::Headers headers;  // the probe's header set
  std::string etag;
  int64_t size = 0;

  int64_t chunks() const { return chunkCount(size); }
};

// Where fetched chunks go, shared by all workers of one download: the part
// file (at full size), the resume record, and the count of done bytes that
// progress events report. complete() is the one place a chunk becomes done.
class ChunkSink {
 public:
  ChunkSink(const Engine& events, int fd, std::string partPath, RecordKeeper& record, int64_t size,
            int64_t doneBytes)
      : events_(events), fd_(fd), partPath_(std::move(partPath)), record_(record), size_(size), done_(doneBytes) {}

  bool has(int64_t i) const { return record_.has(i); }
  // Hashes, writes and flushes the chunk, then records it; counts it once.
  base::Status complete(int64_t i, std::string_view bytes);
  int64_t doneBytes() const { return done_.load(); }

 private:
  const Engine& events_;
  const int fd_;
  const std::string partPath_;
  RecordKeeper& record_;
  const int64_t size_;
  std::atomic<int64_t> done_;
};

// Attempts per chunk in the parallel fetch; a dropped or stalled connection
// gets the rest, after a pause of 1 s, then 2 s, ...
inline constexpr int kChunkAttempts = 3;
inline constexpr std::chrono::seconds kChunkBackoff{1};

base::Status fetchParallel(const base::Context& ctx, const RangeSource& src, ChunkSink& sink, int workers);
base::Status fetchStream(const base::Context& ctx, const RangeSource& src, ChunkSink& sink);

}  // namespace kestil::client
