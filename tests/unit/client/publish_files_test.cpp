// What a folder or a selection puts into a site, the publish record, and the
// paths a folder download accepts from a manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/utf8.h"
#include "client/sites/publish.h"
#include "client/sites/site_download.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// Builds files and folders under a temporary home. file creates the missing parents and writes "x"
// by default, because empty files are refused by the code under test. path only joins names and
// creates nothing.
class Tree {
 public:
  std::string file(const std::string& rel, std::string_view bytes = "x") {
    std::string p = base::joinPath(home.root(), rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string dir(const std::string& rel) {
    std::string p = base::joinPath(home.root(), rel);
    std::filesystem::create_directories(p);
    return p;
  }
  std::string path(const std::string& rel) const { return base::joinPath(home.root(), rel); }

  testsupport::TempHome home;
};

// Collects the Relative names in the order the selection lists its files.
std::vector<std::string> relatives(const Selection& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.Relative);
  return out;
}

}  // namespace

// Top-level names collide without regard to case. Sorted absolute paths run one/a.txt,
// three/A.TXT, two/a.txt, so these become a.txt, "A (2).TXT" and "a (3).txt", each keeping its own
// case and extension.
TEST(SelectionFiles, TopNamesCollideWithoutRegardToCase) {
  Tree t;
  const std::string a1 = t.file("one/a.txt");
  const std::string a2 = t.file("two/a.txt");
  const std::string a3 = t.file("three/A.TXT");
  const std::string photos = t.dir("x/Photos");
  t.file("x/Photos/p1.jpg");
  const std::string photosLower = t.dir("y/photos");
  t.file("y/photos/p2.jpg");
  const std::string noExt = t.file("z/README");
  const std::string noExt2 = t.file("w/readme");

  // Given out of order, with a duplicate and in quotes: the first in sorted
  // absolute-path order keeps its name.
  auto s = selectionFiles(base::Context(), {photosLower, "\"" + a2 + "\"", a1, a3, photos, a1, noExt, noExt2});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(relatives(*s), (std::vector<std::string>{"a.txt", "A (2).TXT", "a (3).txt", "readme", "Photos/p1.jpg",
                                                    "photos (2)/p2.jpg", "README (2)"}));
  // Eight inputs including one repeat leave seven paths, kept in sorted order.
  EXPECT_EQ(s->paths.size(), 7u);
  EXPECT_TRUE(std::is_sorted(s->paths.begin(), s->paths.end()));
}

TEST(SelectionFiles, AFileInsideASelectedFolderIsListedOnceAndStillTakesItsName) {
  Tree t;
  const std::string folder = t.dir("d/Docs");
  const std::string inner = t.file("d/Docs/note.txt", "hello");
  t.file("d/Docs/sub/deep.txt", "deep");
  const std::string other = t.file("e/note.txt", "other");
  // The note inside Docs is listed once, under the folder. Its top name note.txt stays taken, so
  // e/note.txt becomes "note (2).txt". files[0] points at the real file, whose size is 5.
  auto s = selectionFiles(base::Context(), {inner, folder, other});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(relatives(*s), (std::vector<std::string>{"Docs/note.txt", "Docs/sub/deep.txt", "note (2).txt"}));
  EXPECT_EQ(s->files[0].Path, inner);
  EXPECT_EQ(s->files[0].Size, 5);
}

TEST(SelectionFiles, RefusalsNameWhatIsWrong) {
  Tree t;
  const std::string a = t.file("a.txt");
  const std::string b = t.file("b.txt");
  const std::string empty = t.file("empty.txt", "");
  const std::string folderWithEmpty = t.dir("f");
  t.file("f/zero.bin", "");
  const std::string link = t.path("link.txt");
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  const std::string folderWithLink = t.dir("g");
  const std::string innerLink = t.path("g/l");
  ASSERT_EQ(::symlink(a.c_str(), innerLink.c_str()), 0);
  const std::string fifo = t.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = t.path("missing.txt");
  // 301 copies of the same path: the count is taken before duplicates are removed.
  std::vector<std::string> tooMany(301, a);

  struct Row {
    const char* name;
    std::vector<std::string> paths;
    std::string message;
  } rows[] = {
      {"one path", {a}, "请选择 2–300 个文件或目录"},
      {"301 paths, duplicates counted", tooMany, "请选择 2–300 个文件或目录"},
      {"a link", {a, link}, "所选内容包含链接：" + link},
      {"a link inside", {a, folderWithLink}, "所选内容包含链接：" + innerLink},
      {"an empty file", {a, empty}, "所选内容包含空文件或特殊文件：" + empty},
      {"an empty file inside", {a, folderWithEmpty}, "所选内容包含空文件或特殊文件：" + t.path("f/zero.bin")},
      {"a pipe", {a, fifo}, "所选内容包含空文件或特殊文件：" + fifo},
      {"a missing path", {a, missing}, "无法读取所选路径 " + missing + "：lstat " + missing + ": No such file or directory"},
      {"only duplicates of one file", {b, b}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = selectionFiles(base::Context(), r.paths);
    if (r.message.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(relatives(*s), std::vector<std::string>{"b.txt"});
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), r.message);
  }
}

// 299 files in a folder plus one lone file make exactly 300 and pass. One more file fails with a
// message about files, so the limit counts files and not chosen paths.
TEST(SelectionFiles, ThreeHundredFilesAreTheLimit) {
  Tree t;
  for (int i = 0; i < 299; ++i) t.file("big/f" + std::to_string(i), "y");
  const std::string lone = t.file("lone.txt");
  const std::string extra = t.file("extra.txt");
  auto ok = selectionFiles(base::Context(), {t.path("big"), lone});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->files.size(), 300u);
  auto over = selectionFiles(base::Context(), {t.path("big"), lone, extra});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "此版本每次最多发布 300 个文件");
}

TEST(FolderFiles, WalksInNameOrderAndRefusesLinksEmptyAndSpecialFiles) {
  Tree t;
  t.file("site/b.txt", "bb");
  t.file("site/a/z.png", "zzz");
  t.file("site/a/y.txt", "y");
  t.file("site/c", "c");
  // The trailing "/./" is normalised away, so root equals the plain folder path.
  auto f = folderFiles(base::Context(), t.path("site") + "/./");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->root, t.path("site"));
  ASSERT_EQ(f->records.size(), 4u);
  // Records are sorted by path, a/y.txt before b.txt. The content type comes from the extension,
  // octet-stream when there is none, and total is 1+3+2+1=7.
  EXPECT_EQ(fileRecordsText(f->records),
            R"([{"contentType":"text/plain","path":"a/y.txt","size":1},{"contentType":"image/png","path":"a/z.png","size":3},)"
            R"({"contentType":"text/plain","path":"b.txt","size":2},{"contentType":"application/octet-stream","path":"c","size":1}])");
  EXPECT_EQ(f->paths.front(), t.path("site/a/y.txt"));
  EXPECT_EQ(f->total, 7);

  const std::string link = t.path("site/a/link");
  // A relative link inside the folder is refused. It is removed afterwards so the next checks meet
  // only the empty file.
  ASSERT_EQ(::symlink("y.txt", link.c_str()), 0);
  auto linked = folderFiles(base::Context(), t.path("site"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "目录中包含链接，请先移除：" + link);
  ::unlink(link.c_str());

  const std::string empty = t.file("site/empty", "");
  auto withEmpty = folderFiles(base::Context(), t.path("site"));
  ASSERT_FALSE(withEmpty);
  EXPECT_EQ(withEmpty.error().message(), "目录包含空文件或特殊文件：" + empty);

  // A folder holding only empty subfolders counts as empty.
  t.dir("hollow/inner");
  auto hollow = folderFiles(base::Context(), t.path("hollow"));
  ASSERT_FALSE(hollow);
  EXPECT_EQ(hollow.error().message(), "目录为空");

  auto notFolder = folderFiles(base::Context(), t.path("site/b.txt"));
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().message(), "不是目录：" + t.path("site/b.txt"));
}

TEST(PublishState, RoundTripKeepsTheBytesAndTheFingerprintFollowsTheInputs) {
  // The JSON keeps field order, so parsing and dumping again reproduces the same text.
  PublishState s{"f1", "st_abcdefgh", "dpapi:AAAA", "2026-12-17T10:00:00Z"};
  const std::string text = base::dumpCompact(s.toJson());
  EXPECT_EQ(text, R"({"Fingerprint":"f1","SiteID":"st_abcdefgh","SiteToken":"dpapi:AAAA","ExpiresAt":"2026-12-17T10:00:00Z"})");
  auto back = PublishState::fromJson(base::parseJson(text).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(base::dumpCompact(back->toJson()), text);
  // Keys are matched without regard to case, and a field of the wrong type makes fromJson fail.
  auto lower = PublishState::fromJson(base::parseJson(R"({"siteid":"st_x","fingerprint":"f"})").value());
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->SiteID, "st_x");
  EXPECT_FALSE(PublishState::fromJson(base::parseJson(R"({"SiteID":5})").value()));

  const std::vector<FileRecord> records{{"a.txt", 3, "text/plain"}, {"b/c.bin", 9, "application/octet-stream"}};
  // The fingerprint is 64 characters long, the same for the same inputs, and changes with the
  // second argument, with a size, or with a change of case in a path.
  const std::string base = publishFingerprint(records, 0);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(publishFingerprint(records, 24), base);
  auto resized = records;
  resized[1].size = 10;
  EXPECT_NE(publishFingerprint(resized, 0), base);
  auto renamed = records;
  renamed[0].path = "A.txt";
  EXPECT_NE(publishFingerprint(renamed, 0), base);
  EXPECT_EQ(publishFingerprint(records, 0), base);

  // The state file's name depends on the server, and it sits under a publishes folder inside the
  // given directory.
  EXPECT_NE(publishStatePath("/c", "http://a", "/x"), publishStatePath("/c", "http://b", "/x"));
  EXPECT_TRUE(publishStatePath("/c", "http://a", "/x").starts_with("/c/publishes/"));
  EXPECT_EQ(selectionSiteName("en", 3), "Shared files (3 files)");
  EXPECT_EQ(selectionSiteName("zh-CN", 3), "文件分享（3 个文件）");
}

// Backslashes become slashes, and "..", "." and empty segments are resolved while the path stays
// inside. A segment starting with a dot, even after a leading space, gets a "_" prefix, and
// control characters become "_".
TEST(SafeSitePath, KeepsEveryFileInsideTheFolder) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: refused
  } rows[] = {
      {"a.txt", "a.txt"},
      {"sub/file.txt", "sub/file.txt"},
      {"sub\\file.txt", "sub/file.txt"},
      {"sub/../file.txt", "file.txt"},
      {"sub//x/./y.txt", "sub/x/y.txt"},
      {"sub/", "sub"},
      {".bashrc", "_.bashrc"},
      {"cfg/.config/autostart/x.desktop", "cfg/_.config/autostart/x.desktop"},
      {"e\x1b[31m/b\x07l\nx.txt", "e_[31m/b_l_x.txt"},
      {"sub/ .profile", "sub/_.profile"},
      {"../evil.txt", nullptr},
      {"..\\evil.txt", nullptr},
      {"sub/../../evil.txt", nullptr},
      {"/etc/passwd", nullptr},
      {"\\etc\\passwd", nullptr},
      {"C:\\Windows\\evil.dll", nullptr},
      {"c:/evil.txt", nullptr},
      {"C:evil.txt", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"//server/share/x", nullptr},
      {".", nullptr},
      {"sub/..", nullptr},
      {"", nullptr},
      {"..", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = safeSitePath(r.in);
    if (r.out == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, r.out);
    }
  }
  // The length argument keeps the NUL, and a path with an embedded NUL is refused.
  EXPECT_FALSE(safeSitePath(std::string("a\0/../../x", 10)));
}

// Keys are matched without regard to case at both levels. A size given as a string, files given as
// an object, or a top-level array makes parsing fail.
TEST(SiteManifest, KeysAnyCaseAndTypesChecked) {
  auto m = SiteManifest::fromJson(base::parseJson(
      R"({"STATUS":"ready","ReceiptToken":"r","Files":[{"path":"a","downloadUrl":"http://h/d/abcdef","checksum":"c","Size":4}]})")
                                      .value());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, "ready");
  EXPECT_EQ(m->receiptToken, "r");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].Path, "a");
  EXPECT_EQ(m->files[0].DownloadURL, "http://h/d/abcdef");
  EXPECT_EQ(m->files[0].Size, 4);
  EXPECT_FALSE(SiteManifest::fromJson(base::parseJson(R"({"files":[{"size":"4"}]})").value()));
  EXPECT_FALSE(SiteManifest::fromJson(base::parseJson(R"({"files":{}})").value()));
  EXPECT_FALSE(SiteManifest::fromJson(base::parseJson("[]").value()));
}

// Lowering reaches Latin and Greek letters beyond ASCII. CJK characters are left as they are, and
// invalid byte sequences pass through unchanged.
TEST(Utf8, LowerCaseBeyondASCII) {
  EXPECT_EQ(base::toLower("PHOTOS Ä Ω ÉTÉ"), "photos ä ω été");
  EXPECT_EQ(base::toLower("照片 ABC"), "照片 abc");
  EXPECT_EQ(base::toLower(std::string("A\xff\xc3", 3)), std::string("a\xff\xc3", 3));
}
