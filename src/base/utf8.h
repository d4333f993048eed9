#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestil::base {

bool validUtf8(std::string_view s);
// Code points; an invalid byte counts as one, as a lenient decoder would.
size_t codePoints(std::string_view s);
std::string trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
// Unicode simple lower-case mapping per code point; invalid bytes stay as
// they are.
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
// The text as a terminal may show it: control characters other than line
// feed and tab (C0, DEL and C1, which start escape sequences that retitle,
// clear or rewrite a terminal) become visible escapes such as "\x1b", and a
// byte that is not UTF-8 becomes U+FFFD. For text that may come from a server.
std::string terminalSafe(std::string_view s);
// The lines of `text`, cut at each "\n". A newline at the end closes the last
// line rather than opening an empty one, so an empty text has no lines; a
// "\r" before a "\n" stays with its line for callers that care.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace kestil::base
