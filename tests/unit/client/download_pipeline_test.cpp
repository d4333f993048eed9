// The download's write pipeline: chunks written piece by piece by several
// workers, flushed and recorded by the sink's committer, and the whole-file
// hash that follows the recorded prefix of the part file in file order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "client/download/download.h"
#include "client/core/engine.h"
#include "client/files/file_ops.h"
#include "client/core/front_end.h"
#include "engine_doors.h"
#include "file_bytes.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;
using kestil::testsupport::patternBytes;
using kestil::testsupport::slurp;

namespace {

std::string hexOf(const base::Digest256& d) { return base::hexEncode(base::bytesOf(d)); }
std::string hexSHA256(std::string_view bytes) { return hexOf(base::sha256(bytes)); }

// A part file of `size` zero bytes in a test folder.
struct PartFile {
  testsupport::TempHome home;
  std::string path = home.root() + "/x.part";
  base::Fd fd;
  explicit PartFile(int64_t size) {
    auto made = replaceSized(path, size);
    EXPECT_TRUE(made);
    if (made) fd = std::move(*made);
  }
  void put(std::string_view bytes, int64_t at) { ASSERT_TRUE(writeAt(fd.get(), bytes, at, path)); }
};

}  // namespace

// Chunks become final in any order; the digest is of the file in file order,
// and no chunk is read before it is final: until then the file holds zeros
// there, which would show in the digest.
TEST(PrefixHasher, ChunksFinishingOutOfOrderHashTheFileInOrder) {
  constexpr int64_t kPiece = 4096;
  const int64_t size = 10 * kPiece + 123;  // eleven chunks, the last short
  const std::string bytes = patternBytes(size, 3);
  std::vector<int64_t> inOrder(11);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  std::vector<int64_t> reversed(inOrder.rbegin(), inOrder.rend());
  const std::vector<std::vector<int64_t>> orders = {inOrder, reversed, {3, 0, 7, 1, 10, 2, 5, 4, 9, 6, 8}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    PartFile part(size);
    PrefixHasher whole(part.fd.get(), part.path, size, kPiece);
    for (int64_t i : order) {
      part.put(std::string_view(bytes).substr(i * kPiece, kPiece), i * kPiece);
      whole.ready(i);
    }
    auto digest = whole.finish(base::Context());
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(hexOf(*digest), hexSHA256(bytes));
  }
}

// finish() reads whatever the thread has not reached, from the file as it is
// then; a pause stops it.
TEST(PrefixHasher, FinishReadsTheRestAndStopsOnAPause) {
  const std::string bytes = patternBytes(5000, 4);
  PartFile part(5000);
  part.put(bytes, 0);
  {
    PrefixHasher whole(part.fd.get(), part.path, 5000, 1024);
    whole.ready(1);  // not a prefix: nothing can be hashed ahead
    auto digest = whole.finish(base::Context());
    ASSERT_TRUE(digest);
    EXPECT_EQ(hexOf(*digest), hexSHA256(bytes));
  }
  base::Context paused;
  paused.cancel();
  PrefixHasher whole(part.fd.get(), part.path, 5000, 1024);
  auto digest = whole.finish(paused);
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error().is(base::ErrorKind::Cancelled));
  PrefixHasher empty(part.fd.get(), part.path, 0, 1024);
  EXPECT_EQ(hexOf(empty.finish(base::Context()).value()), hexSHA256(""));
}

// The digest follows the chunks as their pieces are written: the chunk it
// has reached is hashed from the written pieces; a chunk written ahead of it
// is read back, only as far as it got; a try that breaks off leaves the
// digest, so it is the file's bytes however the writes and tries interleave.
// A step writes `length` bytes at `offset` of chunk `chunk` as try
// `attempt` (garbage bytes when `junk`: a try that breaks off and is
// written over), or with length -1 marks the chunk recorded as that try.
TEST(PrefixHasher, HashesWrittenPiecesInOrderAndReadsBackOnlyWhatCameEarly) {
  constexpr int64_t kPiece = 4096;
  const int64_t size = 3 * kPiece + 100;  // four chunks, the last short
  const std::string bytes = patternBytes(size, 7);
  struct Step {
    int64_t chunk;
    uint64_t attempt;
    int64_t offset;
    int64_t length;  // -1: recorded
    bool junk = false;
  };
  const int64_t whole = kPiece, last = 100, half = kPiece / 2;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t maxReadBack;
  };
  const std::vector<Case> cases = {
      {"in order, piece by piece",
       {{0, 1, 0, half}, {0, 1, half, half}, {0, 1, -1, -1}, {1, 2, 0, whole}, {1, 2, -1, -1},
        {2, 3, 0, half}, {2, 3, half, half}, {2, 3, -1, -1}, {3, 4, 0, last}, {3, 4, -1, -1}},
       0},
      {"the next chunk half written before the digest reaches it",
       {{0, 1, 0, half}, {1, 2, 0, half}, {0, 1, half, half}, {0, 1, -1, -1}, {1, 2, half, half},
        {1, 2, -1, -1}, {2, 3, 0, whole}, {2, 3, -1, -1}, {3, 4, 0, last}, {3, 4, -1, -1}},
       half},
      {"reversed: every chunk but the first read back",
       {{3, 1, 0, last}, {3, 1, -1, -1}, {2, 2, 0, whole}, {2, 2, -1, -1}, {1, 3, 0, whole}, {1, 3, -1, -1},
        {0, 4, 0, whole}, {0, 4, -1, -1}},
       size - whole},
      {"a try breaks off inside the digest's chunk and the next writes it again",
       {{0, 1, 0, half, true}, {0, 2, 0, whole}, {0, 2, -1, -1}, {1, 3, 0, half, true}, {1, 3, half, 10, true},
        {1, 4, 0, half}, {1, 4, half, half}, {1, 4, -1, -1}, {2, 5, 0, whole}, {2, 5, -1, -1},
        {3, 6, 0, last}, {3, 6, -1, -1}},
       0},
      {"a broken try is followed by one that began before the digest got there",
       {{0, 1, 0, whole}, {1, 2, 0, half, true}, {0, 1, -1, -1}, {1, 3, 0, half}, {1, 3, half, half},
        {1, 3, -1, -1}, {2, 4, 0, whole}, {3, 5, 0, last}, {2, 4, -1, -1}, {3, 5, -1, -1}},
       last},
      {"recorded by an earlier run, then the rest in order",
       {{0, 0, -1, -1}, {1, 0, -1, -1}, {2, 1, 0, whole}, {2, 1, -1, -1}, {3, 2, 0, last}, {3, 2, -1, -1}},
       2 * whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartFile part(size);
    if (c.steps.front().attempt == 0) part.put(std::string_view(bytes).substr(0, 2 * kPiece), 0);
    PrefixHasher hasher(part.fd.get(), part.path, size, kPiece);
    std::vector<bool> recorded(4, false);
    for (const Step& s : c.steps) {
      if (s.length < 0) {
        hasher.ready(s.chunk, s.attempt);
        recorded[static_cast<size_t>(s.chunk)] = true;
        // The hasher's thread takes up a recorded prefix on its own; the
        // next step waits for it, so the case is the same every run.
        const auto prefix = std::ranges::find(recorded, false) - recorded.begin();
        while (hasher.hashed() < prefix) std::this_thread::yield();
        continue;
      }
      const int64_t at = s.chunk * kPiece + s.offset;
      std::string piece = bytes.substr(static_cast<size_t>(at), static_cast<size_t>(s.length));
      if (s.junk) std::ranges::fill(piece, 'x');
      part.put(piece, at);
      hasher.wrote(s.chunk, s.attempt, s.offset, piece);
    }
    auto digest = hasher.finish(base::Context());
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(hexOf(*digest), hexSHA256(bytes));
    EXPECT_EQ(slurp(part.path), bytes);
    EXPECT_LE(hasher.readBack(), c.maxReadBack);
  }
}

namespace {

// A sink on a real part file with an engine that keeps its progress events.
struct SinkFixture {
  explicit SinkFixture(int64_t size, RecordKeeper::Writer writer = {})
      : part(size),
        engine(Engine::New(Config{})),
        record(part.home.root() + "/x.json", DownloadState{}, writer ? std::move(writer) : saveInMemory()),
        whole(part.fd.get(), part.path, size) {
    engine.setFrontEnd(makeFrontEnd([this](const Event& e) {
      std::lock_guard lock(mu);
      if (e.Kind == EventKind::Progress) progress.push_back(e.Done);
    }));
  }
  RecordKeeper::Writer saveInMemory() {
    return [this](const std::string&, std::string_view bytes) -> base::Status {
      std::lock_guard lock(mu);
      saved = std::string(bytes);
      return {};
    };
  }
  std::vector<int64_t> events() {
    std::lock_guard lock(mu);
    return progress;
  }

  PartFile part;
  Engine engine;
  std::mutex mu;
  std::vector<int64_t> progress;
  std::string saved;
  RecordKeeper record;
  PrefixHasher whole;
};

}  // namespace

// Four workers take chunks from a shared counter, so chunks finish out of
// order, and write each in odd-sized pieces as a body arrives. Every chunk
// ends up in place, recorded with the hash of its bytes and counted once; the
// whole-file digest is the file's.
TEST(ChunkSink, ParallelWorkersWritePiecesAndEveryChunkIsRecordedOnce) {
  const int64_t size = 4 * kChunkSize + 777;
  const std::string bytes = patternBytes(size, 5);
  SinkFixture f(size);
  {
    ChunkSink sink(testsupport::core(f.engine), f.part.fd.get(), f.part.path, f.record, size, 0, &f.whole);
    std::atomic<int64_t> nextChunk{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int64_t i; (i = nextChunk++) < chunkCount(size);) {
          ChunkSink::Chunk chunk = sink.begin(i);
          std::string_view rest = std::string_view(bytes).substr(i * kChunkSize, chunkLength(i, size));
          while (!rest.empty()) {
            const size_t n = std::min<size_t>(rest.size(), 100003);
            ASSERT_TRUE(chunk.write(rest.substr(0, n)));
            rest.remove_prefix(n);
          }
          ASSERT_TRUE(sink.commit(std::move(chunk)));
        }
      });
    }
    workers.clear();
    ASSERT_TRUE(sink.settle());
    EXPECT_EQ(sink.doneBytes(), size);
  }
  EXPECT_EQ(slurp(f.part.path), bytes);
  DownloadState onDisk = DownloadState::read(f.saved, DownloadState{}).value();
  ASSERT_EQ(onDisk.Done.size(), 5u);
  for (int64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(onDisk.Done[i], hexSHA256(std::string_view(bytes).substr(i * kChunkSize, chunkLength(i, size))));
  }
  std::vector<int64_t> progress = f.events();
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), size);
  EXPECT_EQ(hexOf(f.whole.finish(base::Context()).value()), hexSHA256(bytes));
}

// A chunk that arrived before the whole-file digest reached it is read back:
// damaged on disk after its own hash was taken (here in the moment between
// its flush and its record), it still passes its chunk hash, but the
// whole-file digest is of the damaged bytes, so the whole-file check fails.
// (A chunk that arrives in order is hashed as written, from memory.)
TEST(ChunkSink, WholeDigestOfAChunkReadBackIsOfTheBytesOnDisk) {
  const int64_t size = 2 * kChunkSize;
  const std::string bytes = patternBytes(size, 6);
  SinkFixture* self = nullptr;
  SinkFixture f(size, [&](const std::string&, std::string_view list) -> base::Status {
    if (list.find("\"1\"") != std::string_view::npos) self->part.put("damage", kChunkSize + 10);
    return {};
  });
  self = &f;
  {
    ChunkSink sink(testsupport::core(f.engine), f.part.fd.get(), f.part.path, f.record, size, 0, &f.whole);
    ASSERT_TRUE(sink.complete(1, std::string_view(bytes).substr(kChunkSize)));
    ASSERT_TRUE(sink.complete(0, std::string_view(bytes).substr(0, kChunkSize)));
  }
  EXPECT_EQ(f.record.snapshot().Done[1], hexSHA256(std::string_view(bytes).substr(kChunkSize)));
  const std::string onDisk = slurp(f.part.path);
  ASSERT_NE(onDisk, bytes);
  const std::string digest = hexOf(f.whole.finish(base::Context()).value());
  EXPECT_NE(digest, hexSHA256(bytes));
  EXPECT_EQ(digest, hexSHA256(onDisk));
}

// A record that cannot be saved stops the pipeline: the failure reaches the
// workers' next hand-over and settle(), and nothing is counted.
TEST(ChunkSink, AFailedSaveReachesTheWorkersAndCountsNothing) {
  const int64_t size = 3000;
  SinkFixture f(size, [](const std::string&, std::string_view) -> base::Status { return base::fail("disk full"); });
  ChunkSink sink(testsupport::core(f.engine), f.part.fd.get(), f.part.path, f.record, size, 0, &f.whole);
  auto st = sink.complete(0, patternBytes(size, 7));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  ChunkSink::Chunk again = sink.begin(0);
  auto later = sink.commit(std::move(again));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "disk full");
  EXPECT_EQ(sink.doneBytes(), 0);
  EXPECT_TRUE(f.events().empty());
}
