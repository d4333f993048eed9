// Downloads: the link forms, the resume record kept beside the target, the
// checks that decide whether a file on disk is the one being downloaded, and
// the chunk fetchers that fill the part file.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/url.h"
#include "client/core/disk_space.h"
#include "client/core/api_requests.h"
#include "client/files/group_flush.h"
#include "client/files/user_files.h"

namespace kestil::client {

class EngineCore;

inline constexpr int64_t kChunkSize = 8 << 20;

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
  // Notes several chunks with one save; for each, whether it is new.
  base::Result<std::vector<bool>> add(std::vector<std::pair<int64_t, std::string>> chunks);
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
  const EngineCore& link;
  std::string url;
  base::http::Response probe;
  base::http::Headers headers;  // the probe's header set
  std::string etag;
  int64_t size = 0;

  int64_t chunks() const { return chunkCount(size); }
};

// The whole file's SHA-256, worked out while the chunks still arrive. The
// bytes of the chunk the digest has reached are hashed from memory as they
// are written, straight from the received buffer; a chunk written before the
// digest reached it is read back from the part file, only for its part
// written so far when it is still arriving. Each try at a chunk has its own
// number: the digest covers the bytes of the try that was handed over and
// recorded, and a try that breaks off is taken back out of it (the state at
// the chunk's start is kept for that), so the digest is one of exactly the
// bytes the finished file holds. Chunks recorded by an earlier run are read
// back whole, on a thread of the hasher's own, once flushed and recorded.
class PrefixHasher {
 public:
  PrefixHasher(int fd, std::string what, int64_t size, int64_t chunkSize = kChunkSize);
  ~PrefixHasher();
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // Try `attempt` of chunk i has just written `piece` at `offset` inside the
  // chunk (its pieces come in order from the chunk's start).
  void wrote(int64_t i, uint64_t attempt, int64_t offset, std::string_view piece);
  // Try `attempt` wrote all of chunk i and handed it over: nothing writes it
  // again, so when the digest holds all of it, the digest moves on now, not
  // only once the chunk is flushed and recorded.
  void handedOver(int64_t i, uint64_t attempt);
  // Chunk i, as try `attempt` wrote it (0: an earlier run), is on disk and
  // recorded, and nothing will write it again.
  void ready(int64_t i, uint64_t attempt = 0);
  // Stops the thread after the chunk in hand, reads the rest on the calling
  // thread (cancellable) and gives the digest of the whole part file.
  base::Result<base::Digest256> finish(const base::Context& ctx);
  // Chunks hashed so far, from the start of the file.
  int64_t hashed() const;
  // Bytes read back from the part file so far.
  int64_t readBack() const;

 private:
  void follow(std::stop_token stop);
  // Completes chunk next_ (ready, or the fetch is over) from the part file.
  base::Status completeChunk(const base::Context& ctx);
  base::Status hashRange(int64_t from, int64_t to, const base::Context& ctx);
  int64_t chunkEnd(int64_t i) const { return std::min(size_, (i + 1) * chunkSize_); }

  const int fd_;
  const std::string what_;
  const int64_t size_;
  const int64_t chunkSize_;
  const int64_t chunks_;
  // sha_ and start_ change under mu_, or outside it on the one thread that
  // holds chunk next_: its try while writing_, or the thread completing it.
  base::Sha256 sha_;
  base::Sha256 start_;  // the digest's state where chunk next_ starts
  std::string buf_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::vector<uint64_t> ready_;  // per chunk: 0 not ready, else the try recorded + 1
  int64_t next_ = 0;             // the first chunk not wholly in the digest
  int64_t at_ = 0;               // bytes of chunk next_ in the digest
  uint64_t owner_ = 0;           // the try whose bytes those are (0: read back)
  bool completing_ = false;      // a thread is reading chunk next_ back
  bool writing_ = false;         // a try's piece of chunk next_ is being hashed
  std::atomic<int64_t> readBack_{0};
  std::optional<base::Error> failed_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Where fetched chunks go, shared by all workers of one download: the part
// file (at full size), the resume record, and the count of done bytes that
// progress events report. A worker writes a chunk's pieces at their offsets
// as they arrive and hands the written chunk over; the sink's committer
// thread flushes the part file once for everything handed over since its
// last flush, records those chunks in one save and counts them. Workers go
// on receiving while the committer works; they wait only when more than
// kUnflushedCap written bytes are not flushed yet.
class ChunkSink {
 public:
  // With `group`, the part file's flushes are one file-system flush shared
  // with the other files written beside it (a folder of many small files).
  ChunkSink(const EngineCore& events, int fd, std::string partPath, RecordKeeper& record, int64_t size,
            int64_t doneBytes, PrefixHasher* whole = nullptr, GroupFlush* group = nullptr);
  // Settles what was handed over (a paused download keeps every written
  // chunk), then stops the committer.
  ~ChunkSink();
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;

  // The committer also flushes, chunk or not, once kFlushStep written bytes
  // wait for it, and a worker that would leave more than kUnflushedCap
  // unflushed waits for that flush. A network faster than the disk is so
  // held to the disk's pace instead of piling up written memory, and the
  // flush after the last byte only has the last moments' bytes to write.
  static constexpr int64_t kFlushStep = 1 << 20;
  static constexpr int64_t kUnflushedCap = 8 << 20;

  bool has(int64_t i) const { return record_.has(i); }

  // One chunk's bytes on their way in: each piece is hashed and written at
  // its offset straight from the caller's buffer, so no chunk is held in
  // memory and no byte is copied on the way to the file.
  class Chunk {
   public:
    base::Status write(std::string_view piece);
    int64_t index() const { return i_; }
    int64_t written() const { return written_; }

   private:
    friend class ChunkSink;
    Chunk(ChunkSink& sink, int64_t i) : sink_(&sink), i_(i) {}
    ChunkSink* sink_;
    int64_t i_;
    int64_t written_ = 0;
    int64_t sent_ = 0;  // bytes whose write-back was started
    uint64_t attempt_ = 0;
    base::Sha256 hash_;
  };
  Chunk begin(int64_t i) {
    Chunk c(*this, i);
    c.attempt_ = ++attempts_;
    return c;
  }
  // Hands over a chunk whose bytes are all written; it counts once flushed
  // and recorded. Returns at once, with a failure of an earlier commit if
  // there was one.
  base::Status commit(Chunk&& chunk);
  // Writes, hands over and settles one chunk.
  base::Status complete(int64_t i, std::string_view bytes);
  // Returns once everything handed over is flushed and recorded, or with the
  // committer's first failure.
  base::Status settle();
  int64_t doneBytes() const { return done_.load(); }

 private:
  struct Written {
    int64_t index;
    int64_t length;
    std::string hash;
    uint64_t attempt;
  };
  void wrote(int64_t n);
  bool flushDue() const { return !failed_ && writtenBytes_ - flushedBytes_ >= kFlushStep; }
  void commitLoop(std::stop_token stop);
  base::Status commitBatch(std::vector<Written>& batch);

  const EngineCore& events_;
  const int fd_;
  const std::string partPath_;
  RecordKeeper& record_;
  const int64_t size_;
  std::atomic<int64_t> done_;
  PrefixHasher* const whole_;
  GroupFlush* const group_;
  std::atomic<uint64_t> attempts_{0};
  std::mutex mu_;  // guards pending_, the byte counts, busy_ and failed_
  std::condition_variable_any cv_;
  std::vector<Written> pending_;
  int64_t writtenBytes_ = 0;  // written into the part file through this sink
  int64_t flushedBytes_ = 0;  // of those, covered by a finished flush
  bool busy_ = false;
  std::optional<base::Error> failed_;
  std::jthread committer_;  // last: joined before the rest goes
};

// Attempts per chunk in the parallel fetch; a dropped or stalled connection
// gets the rest, after a pause of 1 s, then 2 s, ...
inline constexpr int kChunkAttempts = 3;
inline constexpr std::chrono::seconds kChunkBackoff{1};

// One file of a folder download, to the place the folder chose for it. A
// fresh file of one chunk keeps no resume record: its chunk is flushed and
// the file moves into place right after, so a record would only add two
// flushes per file. A run that ends before that removes its part file; one
// killed leaves it for the next run, which replaces it.
struct FolderFileChoice {
  // The file of an earlier download that the folder saw at the target and
  // lets this one replace (unchanged since); nothing seen when the name was
  // free or holds an identical file.
  SeenFile replaceable;
  // Where the file goes when, at the moment of placing, the target holds
  // something else; empty when no such name is free in the folder's plan.
  std::string beside;
  // The manifest's checksum: the bytes must match it, and the server's
  // digest as well when it sends one.
  std::string checksum;
  // Where the plain file of an envelope goes, from its sealed name (made
  // safe): the folder keeps it off the names of its own files.
  std::function<std::string(const std::string&)> plainName;
  // When set, the folder makes the names of many files durable together: a
  // file that took its name tells it so, in place of flushing its folder
  // itself. Its bytes are on disk before it takes the name either way.
  std::function<void()> named;
  // When set, the folder sends the file's receipts for it, in the order
  // handed over, while the file goes on.
  std::function<void(const EngineCore& via, const std::string& fileID, const std::string& token,
                     std::string_view event)>
      receipt;
  // When set, the file's bytes are flushed together with those of the other
  // files of the folder written at the same time. They are on disk before
  // the file takes its name either way.
  GroupFlush* flush = nullptr;
};
struct FolderFileResult {
  std::string path;     // where the file is now
  bool beside = false;  // saved beside a file that was not ours
  bool fetched = false; // bytes were fetched (not an identical file)
  std::string plain;    // the decrypted file, for an envelope
  FileInfo placed;      // the fetched file as it was placed (when fetched)
};
base::Result<FolderFileResult> downloadFolderFile(const base::Context& ctx, const EngineCore& e, DownloadLink link,
                                                  const std::string& target, const FolderFileChoice& choice);

// Clears what a killed run of the download of `url` left beside `target`,
// an identical finished file: the record when it is that link's, its part
// file, and the empty lock file. Anything else stays; so does everything
// while another run holds the lock.
void dropLeftovers(const std::string& target, std::string_view url);

// The 64 hex digits of a checksum in either form matchesLocalFile takes;
// empty when it is neither.
std::string checksumHex(std::string_view checksum);

base::Status fetchParallel(const base::Context& ctx, const RangeSource& src, ChunkSink& sink, int workers);
// The first `length` bytes of the file (all of it when shorter) through one
// range request, held in memory.
base::Result<std::string> fetchPrefix(const base::Context& ctx, const RangeSource& src, int64_t length);
base::Status fetchStream(const base::Context& ctx, const RangeSource& src, ChunkSink& sink);

}  // namespace kestil::client
