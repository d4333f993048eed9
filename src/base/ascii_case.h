// Comparisons that ignore ASCII letter case, for the names protocols define
// that way: HTTP header field names and methods, authentication schemes, and
// the keys of the service's JSON answers. Only A-Z and a-z fold, whatever the
// process's locale, so the bytes of a UTF-8 name never match another letter.
#pragma once

#include <string_view>

namespace kestil::base {

// Same length, and the same bytes once A-Z are folded to a-z.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// `text` begins with `prefix`, compared as equalsIgnoreCase does.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
// Byte order after folding A-Z to a-z: a strict weak ordering under which the
// names equalsIgnoreCase matches are equivalent, for case-blind maps.
bool lessIgnoreCase(std::string_view a, std::string_view b);

}  // namespace kestil::base
