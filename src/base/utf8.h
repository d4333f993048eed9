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
// The lines of `text`, cut at each "\n". A newline at the end closes the last
// line rather than opening an empty one, so an empty text has no lines; a
// "\r" before a "\n" stays with its line for callers that care.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace kestil::base
