// The command interpreter's shared texts and helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestil::client {

const std::string& helpText();
const std::string& helpTextEnglish();
std::string versionLine();
std::string apiKeyMessage();
std::string upgradeURL();
std::string cleanPath(std::string_view text);
// One RFC 5322 addr-spec of at most 254 bytes, nothing around it.
bool validEmailAddress(std::string_view s);

struct SelectionMessage {
  bool recognised = false;
  std::vector<std::string> paths;
};
// Not recognised: the text is not a selection. Recognised with an error: the
// JSON form did not parse.
base::Result<SelectionMessage> parseSelectionMessage(std::string_view text);

}  // namespace kestil::client
