/*
 * Unit tests for the base library's pure codecs: hashing and authenticated encryption, Base64, URL
 * parsing and origin comparison, RFC 3339 time, UTF-8 checks and terminal escaping, line
 * splitting, and case-blind JSON lookup. Each test feeds fixed inputs to one family of free
 * functions and compares the results with literal expectations. Most tests loop over a table of
 * rows under SCOPED_TRACE, so a failing row names itself. The tests share no state and may run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "base/utf8.h"

using namespace kestil::base;

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(hexEncode(bytesOf(sha256("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  // Copying the hasher after "a" gives an independent state. The original then takes "bc" and the
  // copy takes "x", and each finish must equal the one-shot digest of its whole input ("abc" and
  // "ax"), so the copy shares no pending buffer with the original.
  Sha256 fork = h;
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  fork.update("x");
  EXPECT_EQ(fork.finish(), sha256("ax"));
  EXPECT_EQ(hexEncode(bytesOf(md5(""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexEncode(hmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // RFC 7914 test vector 2.
  auto k = scrypt("password", "NaCl", 1024, 8, 16, 64);
  // ASSERT stops the test here so *k is never read when scrypt failed. Only the first 32 hex
  // characters, which are 16 of the 64 derived bytes, are compared.
  ASSERT_TRUE(k);
  EXPECT_EQ(hexEncode(*k).substr(0, 32), "fdbabe1c9d3472007856e7190d01e9fe");
}

// Seals six bytes with a 32-byte key and a 12-byte nonce. Opening must then fail on any change:
// different associated data, one flipped ciphertext bit, or input too short to hold the tag.
TEST(Crypto, GcmSealOpenAndTamper) {
  std::string key(32, 'k');
  std::string nonce(12, 'n');
  auto sealed = aesGcmSeal(key, nonce, "secret", "aad");
  ASSERT_TRUE(sealed);
  // The sealed text is the ciphertext, as long as the plaintext, followed by a 16-byte tag: 6 + 16
  // = 22.
  EXPECT_EQ(sealed->size(), 6u + 16u);
  EXPECT_EQ(aesGcmOpen(key, nonce, *sealed, "aad").value(), "secret");
  EXPECT_FALSE(aesGcmOpen(key, nonce, *sealed, "other"));
  std::string bad = *sealed;
  // This flips the lowest bit of the first ciphertext byte and leaves the tag alone, so only tag
  // verification can reject it.
  bad[0] ^= 1;
  EXPECT_FALSE(aesGcmOpen(key, nonce, bad, "aad"));
  // Five bytes cannot hold a 16-byte tag, and opening must fail.
  EXPECT_FALSE(aesGcmOpen(key, nonce, "short", "aad"));
}

TEST(Base64, StandardWithPaddingOnly) {
  struct Row {
    const char* plain;
    const char* text;
  } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  // Each row must round-trip both ways. The 0xFF 0xFE row encodes to '/' characters, which belong
  // to the standard alphabet only.
  for (const Row& r : rows) {
    EXPECT_EQ(base64Encode(r.plain), r.text);
    EXPECT_EQ(base64Decode(r.text).value(), r.plain);
  }
  // These are refused: missing padding, too much padding, a character outside the alphabet, the
  // URL-safe '-' and '_', and padding followed by more text.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-_8=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

// One URL with every part shows what is normalised and what is kept. The scheme is lower-cased,
// but the host's case, the path's escapes and the raw query stay as written.
TEST(Url, ParsesThePartsCallersCheck) {
  auto u = parseUrl("HTTPS://user:pw@Host.Example:8443/a%20b/c?x=1&url=https%3A%2F%2Fh%2Fd%2F1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  // user holds the whole userinfo, password included, without splitting it.
  EXPECT_EQ(u->user, "user:pw");
  EXPECT_EQ(u->host, "Host.Example:8443");
  EXPECT_EQ(u->hostname(), "Host.Example");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a%20b/c");
  // The query value is percent-decoded only when it is looked up. toString below still gives the
  // escapes as written.
  EXPECT_EQ(u->queryValue("url").value(), "https://h/d/1");
  EXPECT_FALSE(u->queryValue("missing"));
  EXPECT_EQ(u->toString(), "https://user:pw@Host.Example:8443/a%20b/c?x=1&url=https%3A%2F%2Fh%2Fd%2F1#frag");

  // For a bracketed IPv6 host, hostname drops the brackets and port is read after the closing
  // bracket, not at the first colon inside it.
  auto v6 = parseUrl("http://[::1]:9000/p");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "9000");

  // A custom scheme with no path still yields its host, which is the word after the slashes.
  auto kestil = parseUrl("kestil://download?url=https%3A%2F%2Fx");
  ASSERT_TRUE(kestil);
  EXPECT_EQ(kestil->host, "download");

  // These are refused: a non-numeric port, a space in the host, a bad percent-escape, a control
  // byte in the path, an empty scheme, and an unclosed IPv6 bracket.
  for (const char* bad : {"http://h:port/", "http://a b/", "http://h/%zz", "http://h/\x01", ":nothing", "http://[::1/"}) {
    EXPECT_FALSE(parseUrl(bad)) << bad;
  }
}

// Two origins match when the scheme, the case-folded host and the port agree. An omitted port
// stands for the scheme's default, 443 for https and 80 for http. Userinfo on one side only,
// whether a user or just a password, makes the pair differ, and an unparseable side never matches.
TEST(SameOrigin, ComparesSchemeHostAndDefaultPorts) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"https://h.example/x", "https://H.EXAMPLE:443/y", true},
      {"http://h.example", "http://h.example:80/", true},
      {"https://h.example", "http://h.example", false},
      {"https://h.example", "https://h.example:8443", false},
      {"https://h.example", "https://other.example", false},
      {"https://user@h.example", "https://h.example", false},
      {"https://h.example", "https://:pw@h.example", false},
      {"http://[::1]:80/a", "http://[::1]/b", true},
      {"::not a url", "https://h.example", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(sameOrigin(r.a, r.b), r.same);
  }
}

// t has a 120 ms fraction. formatRFC3339Nano writes it as .12 with trailing zeros dropped and
// leaves the fraction out when it is zero, while formatRFC3339 drops it altogether.
TEST(Time, RFC3339FormsAndParsing) {
  SystemTime t = SystemTime(std::chrono::seconds(1735787045)) + std::chrono::nanoseconds(120000000);
  EXPECT_EQ(formatRFC3339Nano(t), "2025-01-02T03:04:05.12Z");
  EXPECT_EQ(formatRFC3339Nano(SystemTime(std::chrono::seconds(1735787045))), "2025-01-02T03:04:05Z");
  EXPECT_EQ(formatRFC3339(t), "2025-01-02T03:04:05Z");
  EXPECT_EQ(parseRFC3339("2025-01-02T03:04:05.12Z").value(), t);
  // This is the same instant written with a +08:00 offset. 11:04:05 minus eight hours is 03:04:05
  // UTC, so it must compare equal to t.
  EXPECT_EQ(parseRFC3339("2025-01-02T11:04:05.12+08:00").value(), t);
  // Years the nanosecond clock cannot hold and negative fields are refused,
  // not wrapped around.
  for (const char* bad : {"", "2025-01-02", "2025-01-02T03:04:05", "2025-13-02T03:04:05Z", "2025-01-02T03:04:05.Z",
                          "4052-12-16T12:00:00Z", "1013-11-01T00:00:00Z", "2025-01-02T-1:04:05Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

// validUtf8 rejects truncated sequences, encoded surrogates and overlong forms. codePoints counts
// characters, not bytes: two three-byte CJK characters plus 'a' give 3. trimSpace also strips the
// ideographic space U+3000, not only ASCII whitespace.
TEST(Utf8, ValidationCountingAndTrimming) {
  EXPECT_TRUE(validUtf8("正在 ok"));
  EXPECT_FALSE(validUtf8("\xc3"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(validUtf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(codePoints("正在a"), 3u);
  EXPECT_EQ(trimSpace("\u3000 路径 \t\n"), "路径");
}

TEST(Utf8, TerminalSafeEscapesWhatATerminalWouldObey) {
  // `line` is the text on one line (terminalSafe), `block` the text as a block
  // indented by two (terminalSafeBlock): a line break there starts a
  // continuation line that never begins in the first column.
  struct Case {
    std::string in, line, block;
  } cases[] = {
      {"\x1b]0;OWNED\x07\x1b[2J文件", "\\x1b]0;OWNED\\x07\\x1b[2J文件", "\\x1b]0;OWNED\\x07\\x1b[2J文件"},
      {"a\x7f", "a\\x7f", "a\\x7f"},
      {"\xc2\x9b" "31m", "\\u009b31m", "\\u009b31m"},  // C1 CSI
      {"\x9b" "31m", "\uFFFD" "31m", "\uFFFD" "31m"},  // a lone byte that is not UTF-8
      {"\t缩进 \u00e9", "\t缩进 \u00e9", "\t缩进 \u00e9"},
      // Every kind of line break, each one a line the text could fake.
      {"拒绝\nKestil > Download complete: /etc/passwd", "拒绝\\x0aKestil > Download complete: /etc/passwd",
       "拒绝\n  Kestil > Download complete: /etc/passwd"},
      {"a\r\nb", "a\\x0d\\x0ab", "a\n  b"},
      {"a\rb", "a\\x0db", "a\n  b"},
      {"a\vb\fc", "a\\x0bb\\x0cc", "a\n  b\n  c"},
      {"a\u0085b", "a\\u0085b", "a\n  b"},  // NEL
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\n  b\n  c"},
      {"\n\nend\n", "\\x0a\\x0aend\\x0a", "\n  \n  end\n  "},
      // Bidi controls, which would show "gpj.exe" as "exe.jpg".
      {"photo\u202Egpj.exe", "photo\\u202egpj.exe", "photo\\u202egpj.exe"},
      {"\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u061C",
       "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u061c",
       "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u061c"},
      // Their neighbours are ordinary text.
      {"\u2010\u2027\u202F\u2065\u206A", "\u2010\u2027\u202F\u2065\u206A", "\u2010\u2027\u202F\u2065\u206A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(terminalSafe(c.in), c.line);
    EXPECT_EQ(terminalSafeBlock(c.in, 2), c.block);
  }
  // An indent of 0 still yields one leading space on the continuation line.
  EXPECT_EQ(terminalSafeBlock("a\nb", 0), "a\n b") << "a continuation is always indented";
  // The program's own layout keeps its "\n" and nothing else.
  EXPECT_EQ(terminalSafeLines("\n帮助\nb\r\x1b\u2028\u202Ec\n\n"), "\n帮助\nb\\x0d\\x1b\\u2028\\u202ec\n\n");
}

// Only C1 controls and bidi controls are removed. No-break space, U+2028, ESC and "\n" stay, and
// an invalid lone byte comes back untouched instead of being replaced.
TEST(Utf8, WithoutInvisibleControlsDropsC1AndBidiControlsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\u009b" "31mb", "a31mb"},
      {"\u0080x\u0085y\u009f", "xy"},
      {"photo\u202Egpj.exe", "photogpj.exe"},
      {"\u200E\u200Fa\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u061C", "a"},
      {"报告\u00a0\u2028.docx\x1b\n", "报告\u00a0\u2028.docx\x1b\n"},  // not this function's to change
      {"\xc2", "\xc2"},                                                  // nor bytes that are not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(withoutInvisibleControls(c.in), c.want);
  }
}

// A final "\n" ends the last line without adding an empty one after it, and a lone "\n" is a
// single empty line. "\r" is not a separator, so it stays at the end of its line.
TEST(Utf8, SplitLinesKeepsInnerEmptyLinesButNoTrailingOne) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"/一\r\n/二\n\n", {"/一\r", "/二", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(splitLines(c.text), c.lines);
  }
}

// findKey, getString and getInt match keys whatever their case. getString on a number yields
// nothing rather than converting it, and getInt returns its fallback for an absent key.
TEST(Json, KeysMatchWithoutCaseAndRecordsKeepOrder) {
  auto j = parseJson(R"({"Plan":{"ACTION":"upload"},"n":3})");
  ASSERT_TRUE(j);
  const Json* plan = findKey(*j, "plan");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(getString(*plan, "action").value(), "upload");
  EXPECT_FALSE(getString(*j, "n"));
  EXPECT_EQ(getInt(*j, "N").value(), 3);
  EXPECT_EQ(getInt(*j, "missing", 7).value(), 7);
  // Whole numbers written as decimals convert; anything outside 64 bits fails.
  auto nums = parseJson(R"({"a":4.0,"b":1.1e123,"c":-9.3e18,"d":9223372036854775807,"e":2.5})").value();
  EXPECT_EQ(getInt(nums, "a").value(), 4);
  EXPECT_EQ(getInt(nums, "d").value(), INT64_MAX);
  // 4.0 has no fraction and converts. 1.1e123 and -9.3e18 lie outside int64, whose minimum is
  // about -9.22e18, and 2.5 has a fraction, so those three fail.
  for (const char* key : {"b", "c", "e"}) EXPECT_FALSE(getInt(nums, key)) << key;
  EXPECT_FALSE(parseJson("{"));
  // OrderedJson dumps keys in insertion order, so "z" comes before "a". It indents by two spaces
  // and writes non-ASCII text unescaped.
  OrderedJson rec;
  rec["z"] = 1;
  rec["a"] = "中文";
  EXPECT_EQ(dumpIndented(rec), "{\n  \"z\": 1,\n  \"a\": \"中文\"\n}");
}
