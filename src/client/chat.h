// The command interpreter's shared texts and helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestil::client {

const std::string& helpText();
const std::string& helpTextEnglish();
std::string versionLine();
std::string apiKeyMessage();
std::string upgradeURL();
std::string cleanPath(std::string_view text);
// The absolute path that `path` named for a command run in `folder`: a
// relative path is taken below that folder, or below the current folder when
// none is known (a command remembered before its folder was kept).
std::string pathIn(std::string_view folder, std::string_view path);
// One RFC 5322 addr-spec of at most 254 bytes, nothing around it.
bool validEmailAddress(std::string_view s);

struct SelectionMessage {
  bool recognised = false;
  std::vector<std::string> paths;
};
// Not recognised: the text is not a selection. Recognised with an error: the
// JSON form did not parse.
base::Result<SelectionMessage> parseSelectionMessage(std::string_view text);

// What an interpretation answer may make this client do.
struct PlanStep {
  enum class Kind { Say, Transfer, SetServer };
  Kind kind = Kind::Say;
  std::string action;  // "upload" or "download" for a transfer
  std::string text;    // the message (empty: the help text), the target, or the server
};
// The answer's plan, held to what the user wrote in `typed`: a target or a
// server must occur in it literally, and any option the plan asks for
// refuses the whole request.
base::Result<PlanStep> planStep(const base::Json& answer, std::string_view typed);

}  // namespace kestil::client
