/*
 * Folds only the bytes A-Z before comparing, so every other byte, including all of UTF-8 above
 * 0x7F, must match exactly.
 */
#include "base/ascii_case.h"

#include <algorithm>

namespace kestil::base {

namespace {

unsigned char fold(char c) {
  auto u = static_cast<unsigned char>(c);
  // Working on unsigned bytes keeps high bytes out of the A-Z range test.
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool sameFolded(char x, char y) { return fold(x) == fold(y); }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameFolded);
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// For example "Abc" and "abD" fold to "abc" and "abd", so the first is less; a shorter prefix such
// as "ab" sorts before "ABC".
bool lessIgnoreCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold(x) < fold(y); });
}

}  // namespace kestil::base
