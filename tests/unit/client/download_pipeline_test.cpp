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

// A chunk damaged on disk after its own hash was taken (here in the moment
// between its flush and its record) still passes its chunk hash, but the
// whole-file digest is of the damaged bytes, so the whole-file check fails.
TEST(ChunkSink, WholeDigestIsOfTheBytesOnDiskNotOfTheBytesReceived) {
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
    ASSERT_TRUE(sink.complete(0, std::string_view(bytes).substr(0, kChunkSize)));
    ASSERT_TRUE(sink.complete(1, std::string_view(bytes).substr(kChunkSize)));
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
