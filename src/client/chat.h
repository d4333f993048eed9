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

struct SelectionMessage {
  bool recognised = false;
  std::vector<std::string> paths;
};
// Not recognised: the text is not a selection. Recognised with an error: the
// JSON form did not parse.
base::Result<SelectionMessage> parseSelectionMessage(std::string_view text);

}  // namespace kestil::client
