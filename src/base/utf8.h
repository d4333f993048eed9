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
// Outside text on a terminal. Text that came from outside (a server's
// message, a name from a manifest, a file's name) must never steer the
// terminal nor start a line that could pass for one of the program's own
// ("Kestil > ...", the prompt), which begin in the first column. These three
// are that rule, in one place; the console's printing applies them, call
// sites don't re-decide it.
//
// Escaped, as "\x1b", "\u009b" or "\u202e", by all three: control characters
// other than tab (C0, DEL and C1, which start sequences that retitle, clear or
// rewrite a terminal) and bidi controls (which reorder what follows, so
// "txt.exe" can read as "exe.txt"). A byte that is not UTF-8 becomes U+FFFD.
//
// The text on one line: line breaks too (LF, CR, VT, FF, NEL, U+2028,
// U+2029) are escaped. For a status line, a label, or a name put into a text.
std::string terminalSafe(std::string_view s);
// The text as a block that may span lines (a server's error message): each
// line break, "\r\n" counting as one, starts a continuation line, "\n" and
// `indent` spaces (never fewer than one), so no line of it begins in the
// first column.
std::string terminalSafeBlock(std::string_view s, size_t indent);
// A text the program composed itself of several lines (the help, a share
// text), whose "\n" are its own layout and whose outside parts went through
// terminalSafe where they were put in: each line as terminalSafe shows it.
std::string terminalSafeLines(std::string_view s);
// `s` without the characters nobody sees but that change what a name means or
// how it shows: C1 controls and bidi controls. For names written to disk.
std::string withoutInvisibleControls(std::string_view s);
// The lines of `text`, cut at each "\n". A newline at the end closes the last
// line rather than opening an empty one, so an empty text has no lines; a
// "\r" before a "\n" stays with its line for callers that care.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace kestil::base
