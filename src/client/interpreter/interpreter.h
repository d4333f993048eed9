// What the command interpreter reads in a user's words: e-mail addresses,
// a selection's text form, and the plan of an interpretation answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestil::client {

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
