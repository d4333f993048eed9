// A server-given file name ("Content-Disposition", or a name in a manifest or
// an envelope) made safe: whatever the server sends, the result is one plain
// name inside the download folder.
#include "client/download/download.h"
#include "fuzz_support.h"

namespace {

void requireSafe(const std::string& name) {
  using kestil::fuzz::require;
  require(!name.empty(), "never empty");
  require(name != "." && name != "..", "never a folder reference");
  require(name.size() <= 221, "at most 220 bytes, plus the device-name underscore");
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    require(c >= 0x20, "no control characters");
    require(std::string_view("<>:\"/\\|?*").find(ch) == std::string_view::npos, "no separators or reserved marks");
  }
  require(name.back() != '.' && name.back() != ' ', "no trailing dot or blank");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view value = fuzz::text(data, size);
  requireSafe(client::safeFilename(value));
  std::string named = client::dispositionFilename(value);
  requireSafe(client::safeFilename(named));
  return 0;
}
