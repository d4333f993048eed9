// Packing folders and selections for encryption: the same contents give the
// same bytes, entries carry their files' own names, sizes, times and modes,
// and links, special files and files that change are refused.
#include "client/crypto/encrypted_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "temp_home.h"
#include "client/files/walk.h"

using namespace kestil;
using namespace kestil::client;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, because the fixture writes nested paths such as a/z.bin.
void spit(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads a whole file as bytes; a file that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets both the access and the modification time to the whole second t; AT_SYMLINK_NOFOLLOW
// changes a link itself rather than its target.
void setTime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Packs into a new file and returns (checksum or error, archive bytes).
std::pair<base::Result<std::string>, std::string> packInto(const std::string& archive,
                                                           const std::function<base::Result<std::string>(int)>& pack) {
  // The archive is opened read-write and truncated, so a path reused by several rows starts empty;
  // its bytes are read back by path once packing returns.
  base::Fd fd(::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto sum = pack(fd.get());
  return {sum, slurp(archive)};
}

std::vector<std::string> entryNames(const std::string& archive) {
  std::vector<std::string> names;
  int err = 0;
  // ZIP_CHECKCONS has libzip check the archive's consistency, so a malformed archive shows up as
  // the single name "(unreadable)" instead of a partial list.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return {"(unreadable)"};
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  zip_discard(za);
  return names;
}

class Packing : public ::testing::Test {
 protected:
  // Builds a folder holding a 70000-byte nested file, an empty file and a name starting with an
  // upper-case letter, then gives every file one fixed time, so that two packings see the same
  // metadata.
  void SetUp() override {
    root = home.root() + "/Photos";
    spit(root + "/b.txt", "bee");
    spit(root + "/a/z.bin", std::string(70000, 'z'));
    spit(root + "/a/empty", "");
    spit(root + "/B-upper.txt", "upper");
    ::chmod((root + "/b.txt").c_str(), 0640);
    for (const char* p : {"/b.txt", "/a/z.bin", "/a/empty", "/B-upper.txt"}) setTime(root + p, 1700000000);
  }
  testsupport::TempHome home;
  std::string root;
};

}  // namespace

TEST_F(Packing, SameFolderTwiceGivesTheSameBytes) {
  auto [sum1, bytes1] = packInto(home.root() + "/1.zip", [&](int fd) { return packFolder(base::Context(), root, fd); });
  auto [sum2, bytes2] = packInto(home.root() + "/2.zip", [&](int fd) { return packFolder(base::Context(), root, fd); });
  ASSERT_TRUE(sum1) << sum1.error().message();
  ASSERT_TRUE(sum2);
  EXPECT_EQ(*sum1, *sum2);
  EXPECT_EQ(bytes1, bytes2);
  EXPECT_TRUE(sum1->starts_with("sha256 "));
  // Entries come out in byte order: upper-case "B" sorts before "a", and "a/empty" before
  // "a/z.bin".
  EXPECT_EQ(entryNames(home.root() + "/1.zip"),
            (std::vector<std::string>{"B-upper.txt", "a/empty", "a/z.bin", "b.txt"}));

  // Another modification time is another archive.
  setTime(root + "/b.txt", 1700000100);
  auto [sum3, bytes3] = packInto(home.root() + "/3.zip", [&](int fd) { return packFolder(base::Context(), root, fd); });
  ASSERT_TRUE(sum3);
  EXPECT_NE(*sum3, *sum1);
}

TEST_F(Packing, EntriesKeepModesAndTimes) {
  auto [sum, bytes] = packInto(home.root() + "/1.zip", [&](int fd) { return packFolder(base::Context(), root, fd); });
  ASSERT_TRUE(sum);
  int err = 0;
  zip_t* za = zip_open((home.root() + "/1.zip").c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  zip_int64_t i = zip_name_locate(za, "b.txt", 0);
  ASSERT_GE(i, 0);
  zip_uint8_t os = 0;
  zip_uint32_t attr = 0;
  ASSERT_EQ(zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &os, &attr), 0);
  // The top 16 bits of the external attributes hold the Unix file type and mode: here a regular
  // file with the 0640 set in SetUp.
  EXPECT_EQ(attr >> 16, static_cast<zip_uint32_t>(S_IFREG | 0640));
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
  // The entry carries the time setTime gave the file, and it is stored without compression.
  EXPECT_EQ(st.mtime, 1700000000);
  EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  zip_discard(za);
}

TEST_F(Packing, RefusalsTable) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string message;
  } rows[] = {
      {"link", [](const std::string& d) { ASSERT_EQ(::symlink("b.txt", (d + "/link").c_str()), 0); },
       "加密目录不支持符号链接"},
      {"fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/a/pipe").c_str(), 0600), 0); }, "目录包含特殊文件"},
      {"no files", [](const std::string& d) { fs::remove_all(d); fs::create_directories(d + "/only/folders"); }, "目录为空"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row works on its own copy of the fixture folder, named after the row, so one row's
    // change never reaches another.
    const std::string dir = home.root() + "/" + row.what;
    fs::copy(root, dir, fs::copy_options::recursive);
    row.make(dir);
    auto [sum, bytes] = packInto(home.root() + "/x.zip", [&](int fd) { return packFolder(base::Context(), dir, fd); });
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().message(), row.message);
  }
}

TEST_F(Packing, AFileChangingWhilePackedIsRefused) {
  // Once progress reports at least 70000 bytes, more bytes are appended to b.txt while packing is
  // still under way.
  auto grow = [&](int64_t done, int64_t) {
    if (done >= 70000) std::ofstream(root + "/b.txt", std::ios::app) << "more";
  };
  auto [sum, bytes] = packInto(home.root() + "/x.zip", [&](int fd) { return packFolder(base::Context(), root, fd, grow); });
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "打包时源文件发生变化，请重试");
}

TEST_F(Packing, SelectionsUseTheirRelativeNamesAndRecordedSizes) {
  // The third file goes in under another name, so a selection uses the relative name it is given,
  // not the file's own; entries keep the list's order.
  std::vector<SelectionFile> files = {
      {root + "/b.txt", "b.txt", 3},
      {root + "/a/z.bin", "a/z.bin", 70000},
      {root + "/B-upper.txt", "b (2).txt", 5},
  };
  auto [sum, bytes] = packInto(home.root() + "/s.zip", [&](int fd) { return packSelection(base::Context(), files, fd); });
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(entryNames(home.root() + "/s.zip"), (std::vector<std::string>{"b.txt", "a/z.bin", "b (2).txt"}));

  // A recorded size of 4 for the 3-byte b.txt makes the selection refuse to pack.
  files[0].Size = 4;
  auto [changed, none] = packInto(home.root() + "/s2.zip", [&](int fd) { return packSelection(base::Context(), files, fd); });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "所选文件发生变化，请重试");
}

TEST_F(Packing, CancelledPackingStops) {
  base::Context ctx;
  // The context is cancelled before the call, so packFolder reports cancellation instead of a
  // checksum.
  ctx.cancel();
  auto [sum, bytes] = packInto(home.root() + "/x.zip", [&](int fd) { return packFolder(ctx, root, fd); });
  ASSERT_FALSE(sum);
  EXPECT_TRUE(sum.error().cancelled());
}
