// The selection message: a "publish-selection" JSON list, or pasted absolute
// paths one per line. A recognised message always names paths; the JSON form
// fails only with its own message.
#include "client/interpreter/interpreter.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view text = fuzz::text(data, size);
  auto sel = client::parseSelectionMessage(text);
  if (!sel) {
    fuzz::require(text.starts_with("publish-selection "), "only the JSON form fails");
    fuzz::require(sel.error().message() == "多文件上传记录损坏，请重新粘贴文件", "its own message");
    return 0;
  }
  if (!sel->recognised) {
    fuzz::require(sel->paths.empty(), "no paths from an unrecognised text");
    return 0;
  }
  if (!text.starts_with("publish-selection ")) {
    fuzz::require(sel->paths.size() >= 2, "pasted lines name two paths at least");
    for (const auto& p : sel->paths) fuzz::require(p.starts_with('/'), "pasted paths are absolute");
  }
  return 0;
}
