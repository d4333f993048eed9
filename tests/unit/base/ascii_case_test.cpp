#include <gtest/gtest.h>

#include <string_view>

#include "base/ascii_case.h"

using namespace kestil::base;
using namespace std::string_view_literals;

namespace {

struct Pair {
  std::string_view a;
  std::string_view b;
  bool equal;
};

// Header names as peers spell them, and the near misses a sloppy fold lets
// through: a shorter name, '@' and '`' (one bit apart, like 'A' and 'a'), the
// bytes of a non-ASCII letter, and a NUL that a C-string compare stops at.
const Pair kPairs[] = {
    {"Content-Length", "content-length", true},
    {"ETAG", "ETag", true},
    {"x-api-KEY", "X-API-Key", true},
    {"", "", true},
    {"Range", "Ranges", false},
    {"Ranges", "Range", false},
    {"X-API-Key", "X_API_Key", false},
    {"A@", "a`", false},
    {"[", "{", false},
    {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, so they stay apart
    {"a\0b"sv, "a\0c"sv, false},
};

TEST(AsciiCase, EqualsFoldsOnlyAsciiLetters) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(std::string(p.a) + " | " + std::string(p.b));
    EXPECT_EQ(equalsIgnoreCase(p.a, p.b), p.equal);
    EXPECT_EQ(equalsIgnoreCase(p.b, p.a), p.equal);
    // Names that match are one key of a case-blind map; names that do not are two.
    EXPECT_EQ(!lessIgnoreCase(p.a, p.b) && !lessIgnoreCase(p.b, p.a), p.equal);
  }
}

TEST(AsciiCase, PrefixAndOrder) {
  struct Prefix {
    std::string_view text;
    std::string_view prefix;
    bool starts;
  };
  const Prefix prefixes[] = {
      {"Bearer abc", "Bearer ", true}, {"bEARER abc", "Bearer ", true}, {"Bearer", "Bearer ", false},
      {"Basic abc", "Bearer ", false}, {"anything", "", true},
  };
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(std::string(p.text) + " | " + std::string(p.prefix));
    EXPECT_EQ(startsWithIgnoreCase(p.text, p.prefix), p.starts);
  }
  // Letters sort by their lower-case byte, so '_' (0x5F) comes before 'A' as
  // it comes before 'a'.
  EXPECT_TRUE(lessIgnoreCase("_", "A"));
  EXPECT_TRUE(lessIgnoreCase("accept", "Content-Type"));
  EXPECT_FALSE(lessIgnoreCase("Content-Type", "accept"));
  EXPECT_TRUE(lessIgnoreCase("Range", "ranges"));
}

}  // namespace
