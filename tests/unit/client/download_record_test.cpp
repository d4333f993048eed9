// The download resume record: its bytes on disk, the keeper that saves it
// while several chunk workers add to it, and the flush small files share.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/download/download.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// A record as this client has always written it: indices in numeric order
// (so "10" after "2"), two-space indentation, no final line break.
const char* const kRecordFile = R"({
  "URL": "http://127.0.0.1:41235/d/abcdef",
  "ETag": "\"5f1c0e-1\"",
  "Digest": "0f343b0931126a20f133d67c2b018a3b5e4c7a3b1d2e3f405162738495a6b7c8",
  "Size": 83886085,
  "ChunkSize": 8388608,
  "Done": {
    "0": "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
    "2": "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9",
    "10": "ad7facb2586fc6e966c004d7d1d16b024f5805ff7cb47c7a85dabd8b48892ca7"
  }
})";

const char* const kFreshRecordFile = R"({
  "URL": "http://127.0.0.1:41235/d/abcdef",
  "ETag": "\"e\"",
  "Digest": "",
  "Size": 0,
  "ChunkSize": 8388608,
  "Done": {}
})";

}  // namespace

TEST(DownloadRecord, RecordFilesReadAndWriteBackByteForByte) {
  for (const char* file : {kRecordFile, kFreshRecordFile}) {
    SCOPED_TRACE(file);
    auto read = DownloadState::read(file, DownloadState{});
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->write(), file);
    auto again = DownloadState::read(read->write(), DownloadState{});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
  }
  auto r = DownloadState::read(kRecordFile, DownloadState{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 83886085);
  EXPECT_EQ(r->ETag, "\"5f1c0e-1\"");
  EXPECT_EQ(r->Done.size(), 3u);
  EXPECT_TRUE(r->Done.contains(10));
}

TEST(DownloadRecord, MissingKeysKeepCurrentValuesAndBadIndexesAreRefused) {
  DownloadState current;
  current.URL = "u";
  current.ETag = "e";
  current.Size = 10;
  auto partial = DownloadState::read(R"({"etag":"e","Done":null})", current);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->sameFile(current));
  EXPECT_TRUE(partial->Done.empty());
  auto other = DownloadState::read(R"({"ETag":"other"})", current);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->sameFile(current));
  for (const char* bad : {R"({"Done":{"x":"aa"}})", R"({"Done":{"1":5}})", R"({"Done":[]})", "[]"}) {
    SCOPED_TRACE(bad);
    auto r = DownloadState::read(bad, current);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "下载进度记录不正确");
  }
  EXPECT_FALSE(DownloadState::read("{", current));
}

// Many workers record at once. Every save must carry a list at least as new
// as the one before it (so the file always ends with the newest list), and
// the list must be open to other workers while a save is under way.
TEST(RecordKeeper, ConcurrentRecordersNeverPutAnOlderListOnDisk) {
  constexpr int kWorkers = 8;
  constexpr int kPerWorker = 40;
  std::mutex diskMu;
  std::string disk;
  std::vector<size_t> saved;  // chunks listed by each save, in save order
  bool blockedList = false;
  RecordKeeper* keeper = nullptr;
  auto writer = [&](const std::string&, std::string_view bytes) -> base::Status {
    // Another thread must be able to look at the list during the save.
    auto look = std::async(std::launch::async, [&] { return keeper->has(0); });
    if (look.wait_for(std::chrono::seconds(30)) != std::future_status::ready) blockedList = true;
    auto s = DownloadState::read(bytes, DownloadState{});
    EXPECT_TRUE(s);
    std::lock_guard lock(diskMu);
    saved.push_back(s ? s->Done.size() : 0);
    disk = std::string(bytes);
    return {};
  };
  DownloadState start;
  start.URL = "u";
  start.Size = kWorkers * kPerWorker * kChunkSize;
  RecordKeeper record("unused", start, writer);
  keeper = &record;
  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int k = 0; k < kPerWorker; ++k) {
        auto added = record.add(w * kPerWorker + k, std::string(64, 'a' + w));
        EXPECT_TRUE(added && *added);
      }
    });
  }
  workers.clear();

  ASSERT_FALSE(blockedList) << "a save held the list's lock";
  ASSERT_FALSE(saved.empty());
  for (size_t i = 1; i < saved.size(); ++i) EXPECT_GT(saved[i], saved[i - 1]) << "save " << i;
  EXPECT_EQ(saved.back(), static_cast<size_t>(kWorkers * kPerWorker));
  EXPECT_EQ(disk, record.snapshot().write());
  // A chunk recorded again is not new, and the list it is saved in is.
  auto again = record.add(0, std::string(64, 'z'));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(disk, record.snapshot().write());
}

TEST(RecordKeeper, AFailedSaveIsReturnedAndTheNextSaveWritesEverything) {
  int calls = 0;
  std::string disk;
  RecordKeeper record("unused", DownloadState{}, [&](const std::string&, std::string_view bytes) -> base::Status {
    if (++calls == 1) return base::fail("disk full");
    disk = std::string(bytes);
    return {};
  });
  auto first = record.add(0, "h0");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "disk full");
  ASSERT_TRUE(record.add(1, "h1"));
  auto onDisk = DownloadState::read(disk, DownloadState{});
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Done.size(), 2u);
}

// Small files written side by side share one flush: a writer is answered by
// the first flush that began after it asked, never by one already under way
// (its bytes might not be in that one), and a failed flush answers with its
// error exactly the writers it was for.
TEST(GroupFlush, WritersShareAFlushThatBeganAfterTheyAskedAndOnlyItsFailureIsTheirs) {
  struct Case {
    const char* name;
    bool firstFails;
  };
  for (const Case& c : {Case{"all flushes work", false}, Case{"the first flush fails", true}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<uint64_t> askedAtStart;  // per flush: tickets handed out when it began
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> firstStarted;
    GroupFlush* group = nullptr;
    GroupFlush flushes([&](base::FileHandle, const std::string&) -> base::Status {
      size_t n = 0;
      {
        std::lock_guard lock(mu);
        askedAtStart.push_back(group->asked());
        n = askedAtStart.size();
      }
      if (n == 1) {
        firstStarted.set_value();
        released.wait();
        if (c.firstFails) return base::fail("disk gone");
      }
      return {};
    });
    group = &flushes;

    // The first writer's flush is under way; eight more ask meanwhile.
    auto first = std::async(std::launch::async, [&] { return flushes.flush(-1, "first"); });
    firstStarted.get_future().wait();
    constexpr int kLater = 8;
    std::vector<std::future<base::Status>> later;
    for (int i = 0; i < kLater; ++i) {
      later.push_back(std::async(std::launch::async, [&] { return flushes.flush(-1, "later"); }));
    }
    while (flushes.asked() < 1 + kLater) std::this_thread::yield();
    release.set_value();

    const base::Status firstResult = first.get();
    EXPECT_EQ(static_cast<bool>(firstResult), !c.firstFails);
    if (!firstResult) {
      EXPECT_EQ(firstResult.error().message(), "disk gone");
    }
    for (auto& f : later) EXPECT_TRUE(f.get()) << "a later writer got an earlier flush's answer";
    // One flush for the first writer, one more for all eight later ones.
    std::lock_guard lock(mu);
    ASSERT_EQ(askedAtStart.size(), 2u);
    EXPECT_EQ(askedAtStart[0], 1u);
    EXPECT_EQ(askedAtStart[1], 1u + kLater);
  }
}
