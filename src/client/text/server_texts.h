// What a server says when it refuses a request, in English: by the refusal's
// code, which does not change with the server's language, and rows for the
// reference service's own texts, keyed by the text as the rest of the table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestil::client {

// The English sentence for a refusal `code` the client knows; nullopt for
// any other code.
std::optional<std::string> englishForCode(std::string_view code);
// Every code englishForCode knows, for the checks over the table.
std::vector<std::string> knownCodes();

// The reference service's texts that carry no value, with their English.
std::vector<std::pair<std::string, std::string>> serverTextRows();
// Its texts that carry one: a pattern and its English ($1 for the group).
std::vector<std::pair<std::string, std::string>> serverTextPatterns();

}  // namespace kestil::client
