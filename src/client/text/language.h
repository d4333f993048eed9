// Chinese is the source language; English is produced at the edges by Translate.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestil::client {

std::string NormalizeLanguage(std::string_view text);
std::string SystemLanguage();
std::string Translate(std::string_view text, std::string_view language);
// Errors are returned in the user's language; a translated error keeps the
// original as its cause, so callers can still test what it was.
base::Error LocalizeError(const base::Error& err, std::string_view language);
base::Status LocalizeError(const base::Status& st, std::string_view language);

// Platform layer: the user's locale name, empty when unknown.
std::string userLocaleName();

}  // namespace kestil::client
