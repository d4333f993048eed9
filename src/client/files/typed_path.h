// Paths as the user typed or pasted them.
#pragma once

#include <string>
#include <string_view>

namespace kestil::client {

// The path without the quotes around it and a leading "& " (a shell's call
// operator that a pasted path may carry).
std::string cleanPath(std::string_view text);
// The absolute path that `path` named for a command run in `folder`: a
// relative path is taken below that folder, or below the current folder when
// none is known (a command remembered before its folder was kept).
std::string pathIn(std::string_view folder, std::string_view path);

// "~" and "~/..." with the home folder for "~"; anything else as it is.
std::string expandHome(std::string_view path);
// Whether a cleaned text reads as one local path, absolute or below the
// home folder ("/..." or "~/..."), whether or not anything is there.
bool looksLikeLocalPath(std::string_view path);

}  // namespace kestil::client
