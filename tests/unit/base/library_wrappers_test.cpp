// The parts of base's wrappers over RE2 and OpenSSL that their callers'
// tests do not reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/pattern.h"

using namespace kestil::base;

// Each expression is run twice, once through the plain overload and once through the one that
// fills a groups vector, and the two must give the same answer.
TEST(Pattern, FullMatchGroupsAndReplace) {
  struct Row {
    const char* expression;
    const char* text;
    bool matches;
    std::vector<std::string> groups;
  } rows[] = {
      {"[a-z]{2,3}", "abc", true, {}},
      {"[a-z]{2,3}", "abcd", false, {}},     // the whole text, not a part of it
      {"b", "abc", false, {}},
      {"(a+)(x)?(b+)", "aab", true, {"aa", "", "b"}},  // a group that took no part is ""
      {"^并行(\\d+)$", "并行12", true, {"12"}},        // UTF-8 text
      {"a.b", "a\nb", false, {}},             // "." stops at a line break
      {"(?s)a.b", "a\nb", true, {}},
      {"(", "(", false, {}},                  // does not compile: matches nothing
  };
  for (const Row& r : rows) {
    const Pattern p(r.expression);
    EXPECT_EQ(p.fullMatch(r.text), r.matches) << r.expression << " " << r.text;
    // The vector is seeded with a leftover entry, so a match must replace its contents with
    // exactly the captured groups rather than add to them. After a failed match the contents are
    // not checked.
    std::vector<std::string> groups{"stale"};
    EXPECT_EQ(p.fullMatch(r.text, &groups), r.matches) << r.expression;
    if (r.matches) {
      EXPECT_EQ(groups, r.groups) << r.expression;
    }
  }

  struct Replace {
    const char* expression;
    const char* rewrite;
    const char* text;
    const char* out;  // nullptr: nothing matched, text unchanged
  } replaces[] = {
      {"^size (\\d+) of (\\d+)$", "\\2/\\1", "size 3 of 9", "9/3"},
      {"o", "0", "foo", "f0o"},  // the first match only
      {"x", "y", "foo", nullptr},
      {"(b)", "\\\\\\1", "abc", "a\\bc"},
  };
  for (const Replace& r : replaces) {
    std::string text = r.text;
    // The replace call rewrites text in place and returns true only if something matched. In the
    // last row the rewrite is two backslashes followed by \1. The doubled backslash writes one
    // literal backslash and \1 writes group 1, so abc becomes a\bc.
    EXPECT_EQ(Pattern(r.expression).replace(text, r.rewrite), r.out != nullptr) << r.expression;
    EXPECT_EQ(text, r.out != nullptr ? r.out : r.text) << r.expression;
  }
}

TEST(Crypto, KeyedGcmAgreesWithOneShotAndRefusesTampering) {
  const std::string key(32, 'k');
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string nonceText(reinterpret_cast<const char*>(nonce), sizeof nonce);
  // The key passed here is only 9 bytes long, and make refuses it. The 32-byte key above is
  // accepted.
  EXPECT_FALSE(AesGcm::make("short key"));
  auto gcm = AesGcm::make(key);
  ASSERT_TRUE(gcm);
  // copy gives a second object holding the same key, and it opens what the first one sealed.
  auto twin = gcm->copy();
  ASSERT_TRUE(twin);
  for (std::string plain : {std::string(), std::string("secret"), std::string(70000, 'p')}) {
    // The sealed output is the plaintext followed by a 16-byte tag. The loop covers an empty
    // plaintext, a short one and a 70000-byte one.
    std::string sealed(plain.size() + 16, '\0');
    ASSERT_TRUE(gcm->seal(nonce, {"head", "", "er"}, plain.data(), plain.size(), sealed.data()));
    // The pieces of associated data count as their concatenation.
    EXPECT_EQ(sealed, aesGcmSeal(key, nonceText, plain, "header").value());
    std::string opened(plain.size(), '\0');
    EXPECT_TRUE(twin->open(nonce, {"header"}, sealed.data(), sealed.size(), opened.data()));
    EXPECT_EQ(opened, plain);
    EXPECT_FALSE(twin->open(nonce, {"other"}, sealed.data(), sealed.size(), opened.data()));
    // Flipping a bit in the last byte changes the tag, so opening must fail.
    sealed.back() ^= 1;
    EXPECT_FALSE(twin->open(nonce, {"header"}, sealed.data(), sealed.size(), opened.data()));
  }
  char out[1];
  // A 9-byte input is shorter than the 16-byte tag and is refused.
  EXPECT_FALSE(gcm->open(nonce, {}, "too short", 9, out));
}

TEST(Crypto, SameSecretAndWipe) {
  struct Row {
    std::string a, b;
    bool same;
  } rows[] = {{"", "", true}, {"token", "token", true}, {"token", "tokem", false}, {"token", "token2", false},
              {std::string("a\0b", 3), std::string("a\0c", 3), false}};
  // The last row differs only after an embedded NUL, so the comparison must use the full lengths
  // of the strings.
  for (const Row& r : rows) EXPECT_EQ(sameSecret(r.a, r.b), r.same) << r.a << " " << r.b;
  std::string secret = "password";
  wipe(secret.data(), secret.size());
  EXPECT_EQ(secret, std::string(8, '\0'));
}
