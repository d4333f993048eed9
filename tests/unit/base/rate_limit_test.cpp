// Reading a rate as curl's --limit-rate does, and a bucket shared by several
// threads keeping them together under one limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/rate_limit.h"

using namespace kestil;

TEST(RateLimit, RatesReadLikeCurls) {
  const struct {
    const char* text;
    std::optional<int64_t> rate;
  } cases[] = {
      {"300000", 300000},     {"512K", 512 * 1024},   {"512k", 512 * 1024}, {"8M", 8 << 20},
      {"1.5G", 3LL << 29},    {" 2M ", 2 << 20},      {"0", std::nullopt},  {"", std::nullopt},
      {"M", std::nullopt},    {"-1M", std::nullopt},  {"8MB", std::nullopt}, {"8 M", std::nullopt},
      {"0.5", std::nullopt},  {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::parseRate(c.text), c.rate) << c.text;
  EXPECT_EQ(base::formatRate(8 << 20), "8M");
  EXPECT_EQ(base::formatRate(3LL << 29), "1.5G");
  EXPECT_EQ(base::formatRate(1000), "1000");
}

// Four threads together move 4 × 256 KiB through a 1 MiB/s bucket: they
// cannot be done in much under a second, as four separate limits would be.
TEST(RateLimit, ThreadsShareOneLimit) {
  base::RateLimiter limit(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int piece = 0; piece < 16; ++piece) ASSERT_TRUE(limit.take(base::Context(), 16 * 1024));
    });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // One second less the burst credited at the start and the burst a wait
  // ends early by; only a lower bound, however slow the machine.
  EXPECT_GE(took, std::chrono::milliseconds(750));
}

TEST(RateLimit, ACancelledWaitEndsWithTheContextsError) {
  base::RateLimiter limit(1024);
  base::Context ctx;
  ctx.cancel();
  auto st = limit.take(ctx, 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().cancelled());
}
