// Launch links: what a browser, the console or a second window start may hand
// to the chat window, checked and put in one form before anyone acts on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestil::client {

// A file link (http(s)://host/d/ID), a folder link (http(s)://host/sites/st_ID)
// or either wrapped as kestil://download?url=... / kestil://site?url=...; the
// result is the plain link. A blank text gives an empty link and no error.
base::Result<std::string> ParseDownloadLaunchTarget(std::string_view text);

// The body a later window start posts to the running one: {"target": text},
// the key in any letter case, the value a text or null (an empty target).
// Any other key, a wrong type or trailing junk gives nullopt.
std::optional<std::string> decodeActivationBody(std::string_view body);

}  // namespace kestil::client
