/*
 * Checks the two tests that decide whether downloaded bytes can be used. matchesLocalFile judges a
 * file already on disk by its size and an expected digest, given either as hex or as "sha256 "
 * followed by base64. rangeAnswerMatches accepts a ranged HTTP answer only when its headers
 * describe exactly the asked range of the same file. Each table row holds one input and the
 * verdict it must get.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "client/download/download.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;

TEST(MatchesLocalFile, Table) {
  testsupport::TempHome home;
  const std::string dir = home.root();
  const std::string content = "the bytes of the download";
  const std::string file = dir + "/f.bin";
  std::ofstream(file, std::ios::binary) << content;
  std::filesystem::create_directory(dir + "/folder");
  // The link points at the right file, so its row shows that a link is refused even when its
  // target matches.
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link.bin").c_str()), 0);
  const auto digest = base::bytesOf(base::sha256(content));
  const std::string hex = base::hexEncode(digest);
  // The same digest in the other accepted form: base64 after the algorithm name instead of hex.
  const std::string manifest = "sha256 " + base::base64Encode(digest);
  const int64_t size = static_cast<int64_t>(content.size());
  struct Row {
    std::string path;
    int64_t size;
    std::string expected;
    bool identical;
  } rows[] = {
      {file, size, hex, true},
      {file, size, manifest, true},
      {file, size, "", false},
      {file, size - 1, hex, false},
      {file, size, std::string(64, '0'), false},
      {file, size, "sha256 " + base::base64Encode(std::string(32, 'x')), false},
      {dir + "/folder", size, hex, false},
      {dir + "/link.bin", size, hex, false},
      {dir + "/missing.bin", size, hex, false},
  };
  // Every row must return a verdict rather than an error, including the folder, the link and the
  // missing path; they all come out as not identical.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path + " " + r.expected);
    auto got = matchesLocalFile(base::Context(), r.path, r.size, r.expected);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.identical);
  }
  // A context cancelled before the call makes it fail with a cancellation error, even though the
  // file matches.
  base::Context cancelled;
  cancelled.cancel();
  auto stopped = matchesLocalFile(cancelled, file, size, hex);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().cancelled());
}

// The second chunk of a 20 MB file: only the exact range text, the probe's
// ETag and the asked length let its bytes be used.
TEST(RangeAnswer, OnlyTheExactRangeOfTheSameFilePasses) {
  // Both byte offsets are inclusive, so 8388608 through 16777215 is 8388608 bytes, the
  // Content-Length every passing row gives.
  const std::string range = "bytes 8388608-16777215/20000000";
  struct Row {
    const char* name;
    base::http::Headers headers;
    bool ok;
  } rows[] = {
      {"exact", {{"Content-Range", range}, {"ETag", "\"e\""}, {"Content-Length", "8388608"}}, true},
      {"names in any case", {{"content-range", range}, {"etag", "\"e\""}, {"content-length", "8388608"}}, true},
      {"other spacing",
       {{"Content-Range", "bytes 8388608 - 16777215/20000000"}, {"ETag", "\"e\""}, {"Content-Length", "8388608"}},
       false},
      {"unknown size",
       {{"Content-Range", "bytes 8388608-16777215/*"}, {"ETag", "\"e\""}, {"Content-Length", "8388608"}},
       false},
      {"weak ETag", {{"Content-Range", range}, {"ETag", "W/\"e\""}, {"Content-Length", "8388608"}}, false},
      {"no ETag", {{"Content-Range", range}, {"Content-Length", "8388608"}}, false},
      {"short length", {{"Content-Range", range}, {"ETag", "\"e\""}, {"Content-Length", "8388607"}}, false},
      {"no length", {{"Content-Range", range}, {"ETag", "\"e\""}}, false},
      {"the first of two ranges counts",
       {{"Content-Range", "bytes 0-1/2"}, {"Content-Range", range}, {"ETag", "\"e\""}, {"Content-Length", "8388608"}},
       false},
  };
  // Every row is judged against the same request: first byte 8388608, last byte 16777215, total
  // 20000000, strong ETag "e".
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(rangeAnswerMatches(r.headers, 8388608, 16777215, 20000000, "\"e\""), r.ok);
  }
}
