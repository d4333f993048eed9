// Chinese is the source language; English is produced at the edges by Translate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestil::client {

// "zh-CN" or "en" for the ways people name them; empty for anything else.
std::string NormalizeLanguage(std::string_view text);
// The language `text` names, or `fallback` when it names none.
std::string NormalizeLanguageOr(std::string_view text, std::string_view fallback);
// The user's locale's language; English when the locale names neither.
std::string SystemLanguage();
std::string Translate(std::string_view text, std::string_view language);
// What follows a label before its value: "：" in Chinese, ": " in English.
std::string_view LabelSeparator(std::string_view language);
// The English side of every row the translation knows (exact rows, pattern
// and composed outputs as written, with $1 for their values), for checks.
std::vector<std::string> englishRows();
// Errors are returned in the user's language; a translated error keeps the
// original as its cause, so callers can still test what it was.
base::Error LocalizeError(const base::Error& err, std::string_view language);
base::Status LocalizeError(const base::Status& st, std::string_view language);

// Platform layer: the user's locale name, empty when unknown.
std::string userLocaleName();

}  // namespace kestil::client
