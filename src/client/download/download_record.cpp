// The resume record of a download: its bytes on disk, the keeper that lets
// chunk workers add to it without queueing behind each other's disk flushes,
// and the sink that turns fetched bytes into recorded chunks.
#include <charconv>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "client/download/download.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"

namespace kestil::client {

namespace {

const char* const kBadRecord = "下载进度记录不正确";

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
  for (const auto& [i, hash] : Done) done[std::to_string(i)] = hash;
  j["Done"] = std::move(done);
  return base::dumpIndented(j);
}

base::Result<DownloadState> DownloadState::read(std::string_view bytes, DownloadState current) {
  auto j = base::parseObject(bytes, kBadRecord);
  if (!j) return std::unexpected(j.error());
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

base::Result<bool> RecordKeeper::add(int64_t i, std::string hash) {
  std::vector<std::pair<int64_t, std::string>> one;
  one.emplace_back(i, std::move(hash));
  auto added = add(std::move(one));
  if (!added) return std::unexpected(added.error());
  return added->front();
}

base::Result<std::vector<bool>> RecordKeeper::add(std::vector<std::pair<int64_t, std::string>> chunks) {
  std::vector<bool> added;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [i, hash] : chunks) {
      added.push_back(!state_.Done.contains(i));
      state_.Done[i] = std::move(hash);
    }
    generation = ++generation_;
  }
  if (auto st = saveThrough(generation); !st) return std::unexpected(st.error());
  return added;
}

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

ChunkSink::ChunkSink(const EngineCore& events, int fd, std::string partPath, RecordKeeper& record, int64_t size,
                     int64_t doneBytes, PrefixHasher* whole, GroupFlush* group)
    : events_(events),
      fd_(fd),
      partPath_(std::move(partPath)),
      record_(record),
      size_(size),
      done_(doneBytes),
      whole_(whole),
      group_(group),
      committer_([this](std::stop_token stop) { commitLoop(stop); }) {}

ChunkSink::~ChunkSink() {
  (void)settle();
  committer_.request_stop();
}

base::Status ChunkSink::Chunk::write(std::string_view piece) {
  hash_.update(piece);
  const int64_t first = i_ * kChunkSize;
  if (auto st = writeAt(sink_->fd_, piece, first + written_, sink_->partPath_); !st) return st;
  if (sink_->whole_) sink_->whole_->wrote(i_, attempt_, written_, piece);
  written_ += static_cast<int64_t>(piece.size());
  // The disk starts on each step once it is written, so the flush that
  // follows finds it under way.
  if (written_ - sent_ >= kFlushStep) {
    startWriteBack(sink_->fd_, first + sent_, written_ - sent_);
    sent_ = written_;
  }
  sink_->wrote(static_cast<int64_t>(piece.size()));
  return {};
}

void ChunkSink::wrote(int64_t n) {
  std::unique_lock lock(mu_);
  writtenBytes_ += n;
  if (!flushDue()) return;
  cv_.notify_all();
  cv_.wait(lock, [&] { return writtenBytes_ - flushedBytes_ <= kUnflushedCap || failed_; });
}

base::Status ChunkSink::commit(Chunk&& chunk) {
  // The disk starts on the chunk's last step now, so the committer's flush
  // mostly finds it written already.
  startWriteBack(fd_, chunk.i_ * kChunkSize + chunk.sent_, chunk.written_ - chunk.sent_);
  std::string hash = base::hexEncode(base::bytesOf(chunk.hash_.finish()));
  {
    std::lock_guard lock(mu_);
    if (failed_) return std::unexpected(*failed_);
    pending_.push_back({chunk.i_, chunk.written_, std::move(hash), chunk.attempt_});
  }
  if (whole_) whole_->handedOver(chunk.i_, chunk.attempt_);
  cv_.notify_all();
  return {};
}

base::Status ChunkSink::complete(int64_t i, std::string_view bytes) {
  Chunk chunk = begin(i);
  if (auto st = chunk.write(bytes); !st) return st;
  if (auto st = commit(std::move(chunk)); !st) return st;
  return settle();
}

base::Status ChunkSink::settle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (pending_.empty() && !busy_) || failed_; });
  if (failed_) return std::unexpected(*failed_);
  return {};
}

void ChunkSink::commitLoop(std::stop_token stop) {
  for (;;) {
    std::vector<Written> batch;
    int64_t written = 0;
    {
      std::unique_lock lock(mu_);
      // A stop leaves nothing behind: what was handed over is still settled.
      cv_.wait(lock, stop, [&] { return !pending_.empty() || flushDue(); });
      if (pending_.empty() && !flushDue()) return;
      batch.swap(pending_);
      written = writtenBytes_;  // every write counted here ended before the flush starts
      busy_ = true;
    }
    auto st = commitBatch(batch);
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (st) flushedBytes_ = std::max(flushedBytes_, written);
      if (!st && !failed_) failed_ = st.error();
    }
    cv_.notify_all();
  }
}

// One flush covers every chunk of the batch: each was completely written
// before it was handed over. Only then are they recorded, in one save.
base::Status ChunkSink::commitBatch(std::vector<Written>& batch) {
  auto flushed = group_ != nullptr ? group_->flush(fd_, partPath_) : flushFile(fd_, partPath_);
  if (!flushed) return flushed;
  if (batch.empty()) return {};
  std::vector<std::pair<int64_t, std::string>> listed;
  for (auto& w : batch) listed.emplace_back(w.index, std::move(w.hash));
  auto added = record_.add(std::move(listed));
  if (!added) return std::unexpected(added.error());
  for (size_t k = 0; k < batch.size(); ++k) {
    if (whole_) whole_->ready(batch[k].index, batch[k].attempt);
    if (!(*added)[k]) continue;
    Event e;
    e.Kind = EventKind::Progress;
    e.Done = done_.fetch_add(batch[k].length) + batch[k].length;
    e.Total = size_;
    events_.emit(std::move(e));
  }
  return {};
}

}  // namespace kestil::client
