// The body a later window start posts to the running window's loopback
// endpoint: only {"target": text} decodes, and the target then passes the
// launch-link check before it reaches the window.
#include "base/json.h"
#include "base/utf8.h"
#include "client/desktop/launch_target.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view body = fuzz::text(data, size);
  auto target = client::decodeActivationBody(body);
  if (!target) return 0;
  auto j = base::parseJson(body);
  fuzz::require(j && j->is_object(), "only a JSON object decodes");
  for (const auto& [key, value] : j->items()) {
    fuzz::require(base::toLowerASCII(key) == "target", "only the target key");
    fuzz::require(value.is_string() || value.is_null(), "a text or null");
  }
  if (j->empty()) fuzz::require(target->empty(), "an empty object asks only for the front");
  (void)client::ParseDownloadLaunchTarget(*target);
  return 0;
}
