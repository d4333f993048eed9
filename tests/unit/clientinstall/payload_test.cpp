/*
 * Tests the installer payload, a zip of the program files together with their checksum list.
 * buildPayload makes the zip, attachPayload appends it to a program file, and embeddedPayload
 * finds it again. unpackPayload checks the zip and every file against its SHA-256 list before
 * returning the files by name. The refusal cases build zips directly with buildZip, so files and
 * list can disagree.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "clientinstall/payload.h"
#include "setup_payload.h"

using namespace kestil;
using namespace kestil::clientinstall;
using testsupport::Entries;
using testsupport::standardEntries;

namespace {

// Builds the list unpackPayload expects: a JSON object mapping each name to the hex SHA-256 of its
// bytes, kept in entry order.
std::string sums(const Entries& entries) {
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [name, bytes] : entries) j[name] = base::hexEncode(base::bytesOf(base::sha256(bytes)));
  return base::dumpIndented(j);
}

}  // namespace

TEST(SetupPayload, RoundTripThroughTheProgramFile) {
  auto zip = buildPayload(standardEntries());
  ASSERT_TRUE(zip);
  // Two builds must give equal bytes, so nothing in the zip varies from run to run.
  EXPECT_EQ(*zip, buildPayload(standardEntries()).value()) << "two builds of the same files are identical";
  // The literal is split after \x7f because a hex escape would otherwise take the following E and
  // F as more hex digits.
  std::string program = attachPayload("\x7f" "ELF stub bytes", *zip);
  auto found = embeddedPayload(program);
  ASSERT_TRUE(found);
  auto files = unpackPayload(*found);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 7u) << "the six standard entries and their sums";
  EXPECT_EQ(files->at("README.txt"), "Kestil Desktop 1.0.22\n");
  EXPECT_TRUE(files->contains("SHA256SUMS.json"));

  // Both a program with no zip attached and an empty string must report the missing payload with
  // the same message.
  for (std::string bare : {std::string("\x7f" "ELF stub only"), std::string()}) {
    auto missing = embeddedPayload(bare);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "安装包缺少程序文件，请运行发布构建脚本");
  }
}

TEST(SetupPayload, Refusals) {
  Entries good = standardEntries();
  // with appends the given list as SHA256SUMS.json and zips the entries without any check, so each
  // row can pair files with a list that does not match them.
  auto with = [&](Entries extra, std::string list) {
    extra.emplace_back("SHA256SUMS.json", std::move(list));
    return buildZip(extra).value();
  };
  // The entry at index 1 is edited after its sum was taken from good, so only its checksum fails;
  // the expected message names it as the window program.
  Entries changed = good;
  changed[1].second += "x";
  Entries extra = good;
  extra.emplace_back("unlisted.txt", "surprise");
  // noWindow carries its own matching sums, so its only fault is the absent window program. nested
  // and dot add a name with a folder or a parent step, and are refused with the path message even
  // though their sums match.
  Entries noWindow = {good[0], good[2], good[3]};
  Entries oneReplaced = good;
  oneReplaced.back() = {"other.txt", "n"};
  Entries nested = good;
  nested.emplace_back("bin/tool", "x");
  Entries dot = good;
  dot.emplace_back("..", "x");
  struct Row {
    const char* name;
    std::string zip;
    std::string message;
  } rows[] = {
      {"one changed byte", with(changed, sums(good)), "文件校验失败：kestil-desktop-window"},
      {"an entry not in the list", with(extra, sums(good)), "安装文件清单不完整"},
      {"a listed entry missing", with(oneReplaced, sums(good)), "安装文件缺失"},
      {"no window program", with(noWindow, sums(noWindow)), "缺少文件：kestil-desktop-window"},
      {"a folder in a name", with(nested, sums(nested)), "安装包文件路径或大小不正确"},
      {"a parent name", with(dot, sums(dot)), "安装包文件路径或大小不正确"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = unpackPayload(r.zip);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }

  // A zip with no SHA256SUMS.json, and one whose list is a JSON array rather than an object, must
  // also be refused.
  auto noList = unpackPayload(buildZip(good).value());
  EXPECT_FALSE(noList);
  auto badList = unpackPayload(with(good, "[1,2]"));
  EXPECT_FALSE(badList);
}

// The README text is found verbatim in the zip, so that entry is stored as plain bytes. Changing
// one letter must be caught by the zip's own check, and the error mentions zip.
TEST(SetupPayload, AFlippedByteInTheArchiveFailsItsOwnCheck) {
  std::string zip = buildPayload(standardEntries()).value();
  size_t at = zip.find("Kestil Desktop 1.0.22");
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'k';
  auto got = unpackPayload(zip);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("zip"), std::string::npos) << got.error().message();
}
