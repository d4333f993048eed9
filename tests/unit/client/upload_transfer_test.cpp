// The read pipeline that hashes a source while its parts are sent (the
// worker pool it shares with downloads is tested with the task history).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "client/core/storage.h"
#include "client/core/file_read.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// A reader over a byte string, handing out at most `step` bytes per call.
Reader stringReader(std::shared_ptr<std::string> data, size_t step = 7777) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, step](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, step, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// An endless reader of zeros, for sizes that would be wasteful to build.
Reader zeroReader() {
  return [](char* buf, size_t n) -> base::Result<size_t> {
    std::memset(buf, 0, n);
    return n;
  };
}

std::shared_ptr<std::string> pattern(size_t n) {
  auto s = std::make_shared<std::string>(n, '\0');
  for (size_t i = 0; i < n; ++i) (*s)[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
  return s;
}

}  // namespace

TEST(PipelineUpload, WorkerCounts) {
  struct Row {
    int64_t partSize;
    int workers;
    size_t parts;
    size_t want;
  } rows[] = {
      {64LL << 20, 16, 100, 2},  // the 128 MiB budget holds two 64 MiB parts
      {10LL << 20, 3, 100, 3},   // parallelism is the limit
      {1LL << 20, 16, 5, 5},     // never more workers than parts
      {1LL << 20, 0, 5, 1},      // at least one worker
      {200LL << 20, 4, 5, 1},    // a part larger than the budget still gets one
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.partSize) + "/" + std::to_string(r.workers));
    EXPECT_EQ(pipelineWorkerCount(r.partSize, r.workers, r.parts), r.want);
  }
}

TEST(PipelineUpload, CompletedPartsAreHashedButNotSent) {
  const int64_t P = 1000;
  auto data = pattern(4500);  // five parts, the last of 500 bytes
  std::mutex mu;
  std::map<size_t, std::string> sent;
  auto sum = pipelineUpload(base::Context(), stringReader(data), 4500, P, {true, true, false, false, false}, 3,
                            [&](const base::Context&, size_t pos, std::string_view bytes) -> base::Status {
                              std::lock_guard lock(mu);
                              sent[pos] = std::string(bytes);
                              return {};
                            });
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, checksumText(base::sha256(*data)));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], data->substr(2000, 1000));
  EXPECT_EQ(sent[3], data->substr(3000, 1000));
  EXPECT_EQ(sent[4], data->substr(4000, 500));
}

TEST(PipelineUpload, ShortReaderFails) {
  auto data = pattern(2500);
  std::atomic<int> sends{0};
  auto sum = pipelineUpload(base::Context(), stringReader(data), 4000, 1000, {false, false, false, false}, 2,
                            [&](const base::Context&, size_t, std::string_view) -> base::Status {
                              ++sends;
                              return {};
                            });
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "上传时文件发生变化，请重新上传");
  EXPECT_LE(sends.load(), 2);  // the incomplete third part is never handed out
}

TEST(PipelineUpload, FirstSendErrorWinsAndReadingStops) {
  auto reads = std::make_shared<std::atomic<int64_t>>(0);
  Reader counting = [reads, zero = zeroReader()](char* buf, size_t n) {
    *reads += static_cast<int64_t>(n);
    return zero(buf, n);
  };
  const int64_t P = 1 << 16;
  auto sum = pipelineUpload(base::Context(), counting, 1000 * P, P, std::vector<bool>(1000, false), 2,
                            [&](const base::Context&, size_t pos, std::string_view) -> base::Status {
                              if (pos == 1) return base::fail("part 2 refused");
                              return {};
                            });
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "part 2 refused");
  // Only a few parts beyond the failing one can have been read.
  EXPECT_LT(reads->load(), 10 * P);
}

TEST(PipelineUpload, CallerCancellationIsReturned) {
  base::Context root;
  auto sum = pipelineUpload(root, zeroReader(), 10 << 16, 1 << 16, std::vector<bool>(10, false), 2,
                            [&](const base::Context&, size_t pos, std::string_view) -> base::Status {
                              if (pos == 2) root.cancel();
                              return {};
                            });
  ASSERT_FALSE(sum);
  EXPECT_TRUE(sum.error().is(base::ErrorKind::Cancelled));
}

TEST(PipelineUpload, RunsAsManySendsAtOnceAsWorkers) {
  // Ten-MiB parts with parallelism 3: three sends must be in flight together.
  const int64_t P = 10LL << 20;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int most = 0;
  bool released = false;
  auto sum = pipelineUpload(base::Context(), zeroReader(), 6 * P, P, std::vector<bool>(6, false), 3,
                            [&](const base::Context&, size_t, std::string_view bytes) -> base::Status {
                              EXPECT_EQ(static_cast<int64_t>(bytes.size()), P);
                              std::unique_lock lock(mu);
                              most = std::max(most, ++active);
                              cv.notify_all();
                              released = released || cv.wait_for(lock, std::chrono::seconds(20),
                                                                 [&] { return active == 3 || released; });
                              --active;
                              return {};
                            });
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(most, 3);
}
