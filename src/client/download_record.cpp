// The resume record of a download: its bytes on disk, the keeper that lets
// chunk workers add to it without queueing behind each other's disk flushes,
// and the sink that turns fetched bytes into recorded chunks.
#include <charconv>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "client/download.h"
#include "client/engine.h"
#include "client/file_ops.h"

namespace kestil::client {

namespace {

// Error text for every malformed record, used both when parsing fails and when a Done entry is
// wrong.
const char* const kBadRecord = "下载进度记录不正确";

// One table serves both write and read, so the scalar fields use the same keys in both directions;
// Done is handled by hand because its keys are chunk indexes.
constexpr base::JsonMember<DownloadState> kMembers[] = {
    {"URL", &DownloadState::URL},
    {"ETag", &DownloadState::ETag},
    {"Digest", &DownloadState::Digest},
    {"Size", &DownloadState::Size},
    {"ChunkSize", &DownloadState::ChunkSize},
};

}  // namespace

std::string DownloadState::write() const {
  base::OrderedJson j = base::writeMembers(*this, kMembers);
  base::OrderedJson done = base::OrderedJson::object();
  // JSON object keys must be strings, so chunk 3 with hash h is written as "3": h.
  for (const auto& [i, hash] : Done) done[std::to_string(i)] = hash;
  j["Done"] = std::move(done);
  return base::dumpIndented(j);
}

base::Result<DownloadState> DownloadState::read(std::string_view bytes, DownloadState current) {
  auto j = base::parseObject(bytes, kBadRecord);
  if (!j) return std::unexpected(j.error());
  // Parsing starts from current, and a record with no Done or a null Done keeps current's chunk
  // list.
  DownloadState s = std::move(current);
  if (auto st = base::readMembers(*j, s, kMembers); !st) return std::unexpected(st.error());
  const base::Json* done = base::findKey(*j, "Done");
  if (!done || done->is_null()) return s;
  if (!done->is_object()) return base::fail(kBadRecord);
  s.Done.clear();
  for (auto it = done->begin(); it != done->end(); ++it) {
    const std::string& key = it.key();
    int64_t index = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
    // Only a whole decimal key passes: "12" parses, but "12a" fails because p stops short of the
    // end. "-1" also parses; chunk range is checked later.
    if (key.empty() || ec != std::errc() || p != key.data() + key.size() || !it.value().is_string()) {
      return base::fail(kBadRecord);
    }
    s.Done[index] = it.value().get<std::string>();
  }
  return s;
}

RecordKeeper::RecordKeeper(std::string path, DownloadState state, Writer write)
    : path_(std::move(path)),
      write_(write ? std::move(write) : Writer(&base::writeFileAtomic)),
      state_(std::move(state)) {}

bool RecordKeeper::has(int64_t i) const {
  std::lock_guard lock(mu_);
  return state_.Done.contains(i);
}

DownloadState RecordKeeper::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Returns true only when chunk i was new. The map and generation change under mu_, but the disk
// write happens outside it, so has and snapshot never wait on a flush.
base::Result<bool> RecordKeeper::add(int64_t i, std::string hash) {
  bool added = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    added = !state_.Done.contains(i);
    state_.Done[i] = std::move(hash);
    generation = ++generation_;
  }
  if (auto st = saveThrough(generation); !st) return std::unexpected(st.error());
  return added;
}

// If workers add generations 5 and 6 and the first save copies generation 6, the second finds
// onDisk_ at 6 and skips its write. A failed write leaves onDisk_ unchanged, so a later save tries
// again.
base::Status RecordKeeper::saveThrough(uint64_t generation) {
  std::lock_guard saving(saveMu_);
  // A save that ran while this one waited wrote a list at least this new.
  if (onDisk_ >= generation) return {};
  uint64_t newest = 0;
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    newest = generation_;
    bytes = state_.write();
  }
  if (auto st = write_(path_, bytes); !st) return st;
  onDisk_ = newest;
  return {};
}

base::Status ChunkSink::complete(int64_t i, std::string_view bytes) {
  std::string hash = base::hexEncode(base::bytesOf(base::sha256(bytes)));
  // The chunk is written at i * kChunkSize and flushed before it is recorded, so the record never
  // lists bytes that are not yet on disk.
  if (auto st = writeAt(fd_, bytes, i * kChunkSize, partPath_); !st) return st;
  if (auto st = flushFile(fd_, partPath_); !st) return st;
  auto added = record_.add(i, std::move(hash));
  if (!added) return std::unexpected(added.error());
  // A chunk that was already recorded adds no progress, so done_ does not count it twice.
  if (!*added) return {};
  const auto n = static_cast<int64_t>(bytes.size());
  Event e;
  e.Kind = "progress";
  e.Done = done_.fetch_add(n) + n;
  e.Total = size_;
  events_.emit(std::move(e));
  return {};
}

}  // namespace kestil::client
