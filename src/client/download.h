// Downloads: the link forms, the resume record kept beside the target, the
// checks that decide whether a file on disk is the one being downloaded, and
// the chunk fetchers that fill the part file.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
// Whether the regular file at `path` has `size` bytes and the expected digest
// (64 hex digits, or "sha256 " + Base64 as folder manifests write it).
base::Result<bool> matchesLocalFile(const base::Context& ctx, const std::string& path, int64_t size,
                                    std::string_view expected);
// The SHA-256 of everything in `fd` from offset 0, checking the context
// between reads.
base::Result<base::Digest256> sha256OfFd(const base::Context& ctx, int fd);

// The resume record beside the target.
struct DownloadState {
  std::string URL;
  std::string ETag;
  std::string Digest;
  int64_t Size = 0;
  int64_t ChunkSize = kChunkSize;
  std::map<int64_t, std::string> Done;  // chunk index → hex SHA-256 as written

  base::OrderedJson toJson() const;
  // Reads a stored record over `current`: keys present in the file override,
  // missing ones keep the current values.
  static base::Result<DownloadState> parseOver(std::string_view text, DownloadState current);
  bool sameFile(const DownloadState& o) const {
    return URL == o.URL && ETag == o.ETag && Size == o.Size && Digest == o.Digest && ChunkSize == o.ChunkSize;
  }
};

inline int64_t chunkCount(int64_t size) { return (size + kChunkSize - 1) / kChunkSize; }
inline int64_t chunkLength(int64_t i, int64_t size) { return std::min(kChunkSize, size - i * kChunkSize); }

// Everything the chunk fetchers share for one download.
struct ChunkJob {
  const Engine* link = nullptr;  // sends the requests and emits progress
  std::string url;
  base::http::Response probe;
  base::http::Headers headers;  // the probe's header set
  std::string etag;
  int64_t size = 0;
  int fd = -1;  // the part file, at full size
  std::string recordPath;
  DownloadState* state = nullptr;
  std::mutex* mu = nullptr;  // guards state and its file
  std::atomic<int64_t>* done = nullptr;

  int64_t chunks() const { return chunkCount(size); }
  // Hashes, writes and flushes the chunk, then records it; counts it once.
  base::Status record(int64_t i, std::string_view bytes) const;
};

base::Status fetchParallel(const base::Context& ctx, const ChunkJob& job, int workers);
base::Status fetchStream(const base::Context& ctx, const ChunkJob& job);

}  // namespace kestil::client
