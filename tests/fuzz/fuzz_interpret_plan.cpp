// The server's interpretation plan for what the user typed: whatever it says,
// the client transfers only a target, and switches only to a server, that the
// user wrote literally, and never acts on a plan that asks for an option.
#include "base/json.h"
#include "client/interpreter/interpreter.h"
#include "fuzz_support.h"

namespace {

using kestil::fuzz::require;
namespace base = kestil::base;

bool asksForOption(const base::Json& answer) {
  const base::Json* plan = base::findKey(answer, "plan");
  if (plan == nullptr || !plan->is_object()) return false;
  const base::Json* options = base::findKey(*plan, "options");
  if (options == nullptr || !options->is_object()) return false;
  for (const auto& [name, value] : options->items()) {
    if (!(value.is_null() || value == false || value == "")) return true;
  }
  return false;
}

}  // namespace

// The first line is what the user typed; the rest is the server's answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view text = fuzz::text(data, size);
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view typed = text.substr(0, newline);
  auto answer = base::parseJson(text.substr(newline + 1));
  if (!answer) return 0;
  auto step = client::planStep(*answer, typed);
  if (!step) return 0;
  require(!asksForOption(*answer), "a plan with an option is refused");
  using Kind = client::PlanStep::Kind;
  if (step->kind == Kind::Transfer) {
    require(step->action == "upload" || step->action == "download", "only uploads and downloads");
  }
  if (step->kind == Kind::Transfer || step->kind == Kind::SetServer) {
    require(!step->text.empty() && typed.find(step->text) != std::string_view::npos, "only what the user wrote");
  }
  return 0;
}
