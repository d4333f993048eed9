/*
 * Validates, measures, trims, lower-cases and sanitizes UTF-8 text. The strict decoder
 * sequenceLength underlies almost everything: it returns the length of one well-formed sequence,
 * or 0. Each walker decides what 0 means: count or copy one byte, replace it with U+FFFD, or fail.
 * decodeAt rebuilds the code point from a length sequenceLength gave (or 1). safeForTerminal
 * serves both the single-line and the block forms, and terminalSafeLines applies the single-line
 * form line by line.
 */
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace kestil::base {

namespace {

// Length of the valid sequence starting at s[i], or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  // Returns 0 for stray continuation bytes, lead bytes 0xF8 and above, truncated or broken
  // sequences, overlong forms and surrogates. C0 80 decodes to 0, below the 2-byte minimum 0x80,
  // and ED A0 80 decodes to 0xD800, so both give 0.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t codePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = sequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Unicode white space that users actually paste: no-break space, next line and
// the ideographic (full-width) space of Chinese input methods.
size_t wideSpaceAt(std::string_view s, size_t i) {
  // Returns the byte length of a wide space starting at i, or 0. substr clips at the end, so a
  // partial sequence never matches.
  for (std::string_view w : {std::string_view("\u3000"), std::string_view("\u00a0"), std::string_view("\u0085")}) {
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

size_t wideSpaceBefore(std::string_view s, size_t end) {
  for (std::string_view w : {std::string_view("\u3000"), std::string_view("\u00a0"), std::string_view("\u0085")}) {
    // The end >= w.size() test keeps end - w.size() from wrapping below zero.
    if (end >= w.size() && s.substr(end - w.size(), w.size()) == w) return w.size();
  }
  return 0;
}

std::string trimSpace(std::string_view s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b) {
    if (isSpace(static_cast<unsigned char>(s[a]))) { ++a; continue; }
    size_t w = wideSpaceAt(s, a);
    if (w == 0) break;
    a += w;
  }
  while (b > a) {
    if (isSpace(static_cast<unsigned char>(s[b - 1]))) { --b; continue; }
    size_t w = wideSpaceBefore(s, b);
    // The b - w < a test stops a trailing match from reaching back into bytes the front loop
    // already consumed.
    if (w == 0 || b - w < a) break;
    b -= w;
  }
  return std::string(s.substr(a, b - a));
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toLower(std::string_view s) {
  // The process locale may be "C", which knows no letters beyond ASCII.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    // n <= 1 covers ASCII and invalid bytes. Invalid bytes are copied unchanged because they never
    // fall in 'A'..'Z'.
    if (n <= 1 || utf8 == static_cast<locale_t>(0)) {
      char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      i += 1;
      continue;
    }
    uint32_t cp = static_cast<uint8_t>(s[i]) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    auto lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    // The mapped code point is encoded again and may need a different number of bytes than the
    // input. Ä is C3 84, U+00C4; it lowers to U+00E4 and is written C3 A4.
    if (lower < 0x80) {
      out.push_back(static_cast<char>(lower));
    } else if (lower < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else if (lower < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    }
    i += n;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

namespace {

// Takes n from sequenceLength (or 1), so it repeats none of the continuation-byte checks.
uint32_t decodeAt(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  if (n == 1) return b(i);
  uint32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool isC1(uint32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

// The characters with the Unicode Bidi_Control property: marks, embeddings,
// overrides and isolates.
bool isBidiControl(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Every character a terminal or a text view may end a line at.
bool isLineBreak(uint32_t cp) {
  return cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// terminalSafe and terminalSafeBlock: with no `continuation`, a line break is
// escaped like any other control; with one, it becomes that.
std::string safeForTerminal(std::string_view s, const std::string* continuation) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    // Only the one bad byte is replaced and skipped, so decoding resumes at the next byte.
    if (n == 0) {
      out += "\uFFFD";
      i += 1;
      continue;
    }
    const uint32_t cp = decodeAt(s, i, n);
    // Line breaks are tested before the escape rule, so with a continuation they are replaced
    // rather than escaped. "\r\n" advances two bytes and yields one continuation.
    if (continuation != nullptr && isLineBreak(cp)) {
      out += *continuation;
      i += cp == '\r' && s.substr(i + 1, 1) == "\n" ? 2 : n;
      continue;
    }
    if ((cp < 0x20 && cp != '\t') || cp == 0x7F || isC1(cp) || isBidiControl(cp) || isLineBreak(cp)) {
      out += cp < 0x80 ? "\\x" : "\\u";
      for (int shift = cp < 0x80 ? 4 : 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string terminalSafe(std::string_view s) { return safeForTerminal(s, nullptr); }

std::string terminalSafeBlock(std::string_view s, size_t indent) {
  // An indent of 0 is raised to 1, so each continuation is at least "\n ".
  const std::string continuation = "\n" + std::string(std::max<size_t>(indent, 1), ' ');
  return safeForTerminal(s, &continuation);
}

std::string terminalSafeLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Splits only at '\n', so a '\r' stays in its line and terminalSafe escapes it. A text ending in
  // '\n' yields a final empty segment, so the output also ends in '\n'.
  for (size_t start = 0;;) {
    const size_t nl = s.find('\n', start);
    out += terminalSafe(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

std::string withoutInvisibleControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) n = 1;  // not UTF-8: not this function's to judge
    const uint32_t cp = decodeAt(s, i, n);
    // Single bytes always pass, including ASCII controls and invalid bytes. Only multi-byte C1
    // controls (C2 80 to C2 9F) and bidi controls are dropped.
    if (n == 1 || (!isC1(cp) && !isBidiControl(cp))) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The views point into text, so the caller's buffer must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

}  // namespace kestil::base
