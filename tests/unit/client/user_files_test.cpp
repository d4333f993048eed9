// The rules for the user's names: a decision is acted on only while the name
// still holds what the decision saw, a new name never replaces anything,
// our internal names are reserved, and a name beside another fits in 255
// bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "client/files/user_files.h"
#include "file_bytes.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;
namespace fs = std::filesystem;

namespace {

// Hex of the SHA-256 of a byte string, the form that SeenFile::digest is compared against.
std::string hexOf(const std::string& bytes) { return base::hexEncode(base::bytesOf(base::sha256(bytes))); }

}  // namespace

// Each row snapshots a target, lets something happen to it, then calls placeFile and checks the
// outcome, what the target holds, and whether the part file stayed behind.
TEST(UserFiles, APlacedFileReplacesOnlyWhatTheDecisionSaw) {
  testsupport::TempHome home;
  struct Row {
    const char* name;
    bool there;      // a file at the target when the decision looked
    bool withDigest; // the decision rested on its bytes too
    std::function<void(const std::string&)> meanwhile;  // what happens to the target before the act
    Placed expected;
    const char* target;  // what the target holds afterwards
  } rows[] = {
      {"free name", false, false, [](const std::string&) {}, Placed::New, "NEW"},
      {"free name taken since", false, false, [](const std::string& t) { testsupport::spit(t, "USER"); },
       Placed::Taken, "USER"},
      {"seen file unchanged", true, true, [](const std::string&) {}, Placed::Replaced, "NEW"},
      {"seen file appended to", true, true,
       [](const std::string& t) { testsupport::spit(t, testsupport::slurp(t) + " and more"); }, Placed::Taken,
       "OLD and more"},
      {"seen file rewritten in place, same size", true, true,
       [](const std::string& t) {
         // The size is unchanged, so only the digest can tell this row apart from the unchanged
         // one.
         testsupport::spit(t, "NEW");  // same length as "OLD"
       },
       Placed::Taken, "NEW"},
      {"seen file replaced by another", true, false,
       [](const std::string& t) {
         // This row has no digest, so placeFile must notice the replacement without comparing
         // content.
         fs::remove(t);
         testsupport::spit(t, "OTHER");
       },
       Placed::Taken, "OTHER"},
      {"seen file replaced by a link", true, false,
       [](const std::string& t) {
         fs::remove(t);
         // A symlink now stands at the target; the check further down uses is_symlink because
         // reading through the link would not show what was placed.
         fs::create_symlink("/etc/passwd", t);
       },
       Placed::Taken, nullptr},
      {"seen file removed", true, false, [](const std::string& t) { fs::remove(t); }, Placed::New, "NEW"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh directory per row, so the entry count at the end sees only this row's files.
    const std::string dir = home.root() + "/case" + std::to_string(++n);
    fs::create_directories(dir);
    const std::string from = dir + "/t.kestil-vo.part";
    const std::string to = dir + "/t.txt";
    testsupport::spit(from, "NEW");
    if (r.there) testsupport::spit(to, "OLD");
    // The snapshot succeeds even for a missing target, which the free-name rows rely on.
    auto seen = SeenFile::at(to);
    ASSERT_TRUE(seen);
    // Only rows marked withDigest add the content hash, making the decision depend on the bytes as
    // well.
    if (r.withDigest) seen->digest = hexOf("OLD");
    r.meanwhile(to);
    auto placed = placeFile(base::Context(), from, to, *seen);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(*placed, r.expected);
    if (r.target == nullptr) {
      EXPECT_TRUE(fs::is_symlink(to));
    } else {
      EXPECT_EQ(testsupport::slurp(to), r.target);
    }
    // What did not go in stays where it was, whole; nothing else is left.
    EXPECT_EQ(fs::exists(from), r.expected == Placed::Taken);
    if (r.expected == Placed::Taken) {
      EXPECT_EQ(testsupport::slurp(from), "NEW");
    }
    // When taken, both the part file and the target remain, two entries; otherwise the part file
    // was moved into place and only the target is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              r.expected == Placed::Taken ? 2 : 1);
  }
}

TEST(UserFiles, ADigestThatNoLongerMatchesKeepsTheFile) {
  testsupport::TempHome home;
  const std::string from = home.root() + "/n.part";
  const std::string to = home.root() + "/n.txt";
  testsupport::spit(from, "NEW");
  testsupport::spit(to, "OLD");
  auto seen = SeenFile::at(to);
  ASSERT_TRUE(seen);
  // A digest that matches neither file makes the target count as changed even though nothing
  // touched it.
  seen->digest = hexOf("not what is there");
  auto placed = placeFile(base::Context(), from, to, *seen);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, Placed::Taken);
  EXPECT_EQ(testsupport::slurp(to), "OLD");
}

TEST(UserFiles, RemovalTakesOnlyTheSeenFile) {
  testsupport::TempHome home;
  const std::string path = home.root() + "/made";
  testsupport::spit(path, "SETUP");
  auto seen = SeenFile::at(path);
  ASSERT_TRUE(seen);
  // Rewritten after the snapshot, so removeSeen must leave the file and report false without an
  // error.
  testsupport::spit(path, "USER SCRIPT");
  auto removed = removeSeen(base::Context(), path, *seen);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(testsupport::slurp(path), "USER SCRIPT");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.root()), fs::directory_iterator()), 1);

  // A fresh snapshot of the current content lets the removal go ahead.
  seen = SeenFile::at(path);
  ASSERT_TRUE(seen);
  removed = removeSeen(base::Context(), path, *seen);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(path));
}

TEST(UserFiles, InternalNamesAreReservedAndNamesBesideFitTheFileSystem) {
  // The reserved suffixes are matched regardless of case, and unreservedName with an id turns each
  // into a name that is no longer reserved.
  for (const char* name : {"a.txt.kestil-vo.part", "a.kestil-vo.json", "a.kestil-vo.json.lock", "A.KESTIL-VO.PART"}) {
    EXPECT_TRUE(isReservedName(name)) << name;
    EXPECT_FALSE(isReservedName(unreservedName(name, "id1"))) << name;
  }
  // Names that only contain the suffix text or end in a longer one are not reserved and come back
  // unchanged, the empty name included.
  for (const char* name : {"a.txt", "kestil-vo.part.txt", "a.kestil-vo.partial", ""}) {
    EXPECT_FALSE(isReservedName(name)) << name;
    EXPECT_EQ(unreservedName(name, "id1"), name);
  }

  std::string han;
  // Each of these characters takes three bytes in UTF-8.
  for (int i = 0; i < 90; ++i) han += "文";  // 270 bytes
  // besideName puts " (id)" before the last extension of the file name and leaves directory parts
  // alone, even those containing dots.
  struct Row {
    std::string path, id, expected;
  } rows[] = {
      {"report.txt", "abc", "report (abc).txt"},
      {"dir.d/report", "abc", "dir.d/report (abc)"},
      {"sub/a.tar.gz", "x1", "sub/a.tar (x1).gz"},
      // 235 bytes, leaving room for ".kestil-vo.json.lock".
      {std::string(250, 'n') + ".txt", "id", std::string(226, 'n') + " (id).txt"},
      // Cut on a character's boundary: 224 bytes of room hold 74 of them.
      {"sub/" + han + ".txt", "idxx", "sub/" + han.substr(0, 222) + " (idxx).txt"},
  };
  for (const Row& r : rows) {
    const std::string beside = besideName(r.path, r.id);
    EXPECT_EQ(beside, r.expected);
    // The filename alone, without its directory, plus the longest internal suffix must fit 255
    // bytes: in the long row 226 + 5 + 4 = 235, and 235 + 20 = 255.
    EXPECT_LE(fs::path(beside).filename().string().size() + std::string(".kestil-vo.json.lock").size(), 255u);
  }
}
