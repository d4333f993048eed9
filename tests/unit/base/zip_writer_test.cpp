/*
 * Packs three fixed entries into a zip file through writeZip, feeding their bytes from the
 * in-memory Strings content, then reads the archive back with libzip to check names, the stored
 * method, sizes, times, Unix modes and data. The writer drives Strings: open(i) selects entry i
 * and rewinds, read copies out the next chunk, and end(i, copied) records the count or fails for
 * the index in refuse_. The other tests pack the same entries twice, or under three TZ settings,
 * and require identical bytes. The last one checks that a content error is the status writeZip
 * returns.
 */
#include "base/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "env_var.h"
#include "temp_home.h"

using namespace kestil;

namespace {

class Strings : public base::ZipContent {
 public:
  explicit Strings(std::vector<std::string> data) : data_(std::move(data)) {}
  base::Status open(size_t i) override {
    current_ = i;
    at_ = 0;
    return {};
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    const std::string& d = data_[current_];
    // k is 0 once at_ reaches the end of the current string. For the empty third entry that
    // happens on the first call.
    size_t k = std::min(n, d.size() - at_);
    std::memcpy(buf, d.data() + at_, k);
    at_ += k;
    return k;
  }
  base::Status end(size_t i, int64_t copied) override {
    // For the refused index the copied count is not recorded in ended.
    if (refuse_ && i == *refuse_) return base::fail("changed while packing");
    ended.push_back(copied);
    return {};
  }
  std::optional<size_t> refuse_;
  std::vector<int64_t> ended;

 private:
  std::vector<std::string> data_;
  size_t current_ = 0;
  size_t at_ = 0;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each entry gives a name, size, mtime and mode. The sizes 5, 3 and 0 match the lengths of the
// strings in kData.
const std::vector<base::ZipEntry> kEntries = {
    {"a.txt", 5, 1700000000, S_IFREG | 0644},
    {"sub/\xe6\x96\x87\xe4\xbb\xb6.bin", 3, 1600000000, S_IFREG | 0755},
    {"sub/empty", 0, 1500000000, S_IFREG | 0600},
};
const std::vector<std::string> kData = {"hello", std::string("\x00\x01\x02", 3), ""};

base::Status pack(const std::string& path, Strings& content) {
  // O_TRUNC empties a file already at this path, so a repeated pack starts from nothing.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  return base::writeZip(fd.get(), kEntries, content);
}

}  // namespace

TEST(ZipWriter, StoredEntriesWithTheirMetadata) {
  testsupport::TempHome home;
  const std::string path = home.root() + "/a.zip";
  Strings content(kData);
  ASSERT_TRUE(pack(path, content));
  // end is called once per entry, in order, with the number of bytes that read delivered.
  EXPECT_EQ(content.ended, (std::vector<int64_t>{5, 3, 0}));

  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << err;
  ASSERT_EQ(zip_get_num_entries(za, 0), 3);
  for (zip_uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_EQ(st.name, kEntries[i].name);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
    EXPECT_EQ(st.size, static_cast<zip_uint64_t>(kEntries[i].size));
    // DOS times have two-second steps.
    EXPECT_LE(std::llabs(static_cast<long long>(st.mtime) - kEntries[i].mtime), 2);
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    ASSERT_EQ(zip_file_get_external_attributes(za, i, 0, &os, &attr), 0);
    EXPECT_EQ(os, ZIP_OPSYS_UNIX);
    // The upper 16 bits of the external attributes hold the Unix mode, including the S_IFREG type
    // bits.
    EXPECT_EQ(attr >> 16, kEntries[i].mode);
    std::string bytes(kEntries[i].size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
    zip_fclose(f);
    EXPECT_EQ(bytes, kData[i]);
  }
  zip_discard(za);
}

TEST(ZipWriter, SameEntriesGiveSameBytes) {
  testsupport::TempHome home;
  Strings first(kData), second(kData);
  ASSERT_TRUE(pack(home.root() + "/1.zip", first));
  ASSERT_TRUE(pack(home.root() + "/2.zip", second));
  const std::string a = slurp(home.root() + "/1.zip");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, slurp(home.root() + "/2.zip"));
}

// The archive's checksum names its envelope, so packing the same files in
// another time zone must give the same bytes.
TEST(ZipWriter, TheTimeZoneLeavesTheBytesAlone) {
  testsupport::TempHome home;
  std::vector<std::string> archives;
  for (const char* zone : {"UTC0", "CST-8", "PST8PDT"}) {
    SCOPED_TRACE(zone);
    testsupport::EnvVar tz("TZ", zone);
    ::tzset();
    Strings content(kData);
    const std::string path = home.root() + "/" + std::to_string(archives.size()) + ".zip";
    ASSERT_TRUE(pack(path, content));
    archives.push_back(slurp(path));
  }
  ::tzset();
  EXPECT_EQ(archives[0], archives[1]);
  EXPECT_EQ(archives[0], archives[2]);
}

TEST(ZipWriter, ContentErrorIsTheOneReturned) {
  testsupport::TempHome home;
  Strings content(kData);
  // Index 1 fails on the second entry, after the first has ended normally.
  content.refuse_ = 1;
  auto st = pack(home.root() + "/a.zip", content);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "changed while packing");
}
