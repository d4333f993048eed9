/*
 * Finds the user's locale name in LC_ALL, then LC_MESSAGES, then LANG, keeping only the part
 * before any codeset or modifier.
 */
#include <cstdlib>
#include <string>

#include "client/text/language.h"

namespace kestil::client {

std::string userLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string value(v);
    // The C and POSIX locales, C.UTF-8 included, name no language, so the search stops here with
    // an empty name instead of trying the later variables.
    if (value == "C" || value == "POSIX" || value.starts_with("C.")) return "";
    // "zh_CN.UTF-8@pinyin" names the language before the codeset.
    return value.substr(0, value.find_first_of(".@"));
  }
  return "";
}

}  // namespace kestil::client
