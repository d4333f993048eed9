// Speed limits against the reference service: a download and an upload over
// three connections keep together to one limit (this run's, or the one saved
// for the server), and "limit off" lifts it. Only a lower bound on the time
// is checked; how close a transfer comes to the limit is measured in bench/.
#include <gtest/gtest.h>

#include <chrono>

#include "client/text/language.h"
#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;

namespace {

constexpr int64_t kRate = 8 << 20;

class SpeedLimit : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    editProfile([](client::Profile& p) { p.Parallel = 3; });
    engine.setDownloadDir(dir());
  }

  // At least 80 % of size ÷ rate: three unshared limits would take a third.
  static void expectAtLeast(std::chrono::steady_clock::duration took, int64_t size) {
    const auto least = std::chrono::milliseconds(size * 1000 / kRate * 8 / 10);
    EXPECT_GE(took, least) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
};

TEST_F(SpeedLimit, ADownloadOverSeveralConnectionsKeepsToThisRunsLimit) {
  const int64_t size = 2 * client::kChunkSize + (2 << 20);
  auto f = seed(patternBytes(size, 9), "name=limited.bin");
  ASSERT_TRUE(engine.UseSpeedLimit("8M"));
  const auto start = std::chrono::steady_clock::now();
  auto st = engine.transfer(base::Context(), "download", f["url"].get<std::string>(), "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(dir() + "/limited.bin"), patternBytes(size, 9));
  EXPECT_GE(ranges("/").size(), 3u) << "the parts came over several connections";
  expectAtLeast(took, size);
}

TEST_F(SpeedLimit, AnUploadOverSeveralConnectionsKeepsToTheSavedLimit) {
  ASSERT_EQ(server->setFlags({{"partSize", 4 << 20}}), "");
  const int64_t size = 20 << 20;
  const std::string source = home.root() + "/limited.bin";
  spit(source, patternBytes(size, 10));
  ASSERT_TRUE(engine.Execute(base::Context(), "limit up 8M"));
  EXPECT_EQ(texts().back(), "上传限速：8M/s");
  EXPECT_EQ(cfg().profile().LimitUp, kRate);
  EXPECT_EQ(cfg().profile().LimitDown, 0);
  const auto start = std::chrono::steady_clock::now();
  auto st = engine.transfer(base::Context(), "upload", source, "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().message();
  expectAtLeast(took, size);

  ASSERT_TRUE(engine.Execute(base::Context(), "limit off"));
  EXPECT_EQ(texts().back(), "上传和下载限速已取消");
  EXPECT_EQ(cfg().profile().LimitUp, 0);
}

TEST_F(SpeedLimit, ALimitMustBeARate) {
  for (const char* typed : {"limit down fast", "limit up 0.5", "限速 下载 8MB"}) {
    auto st = engine.Execute(base::Context(), typed);
    ASSERT_FALSE(st) << typed;
    EXPECT_TRUE(st.error().message().starts_with("限速应写成每秒字节数")) << st.error().message();
    EXPECT_TRUE(client::Translate(st.error().message(), "en").starts_with("Write the speed limit")) << typed;
  }
  EXPECT_FALSE(engine.UseSpeedLimit("fast"));
  EXPECT_EQ(cfg().profile().LimitDown, 0);
}

}  // namespace
