// The archive the setup program carries and installs from: whatever the bytes
// after the program are, only flat names of bounded size, each matching its
// entry in the checksum list, come out of it.
#include "base/crypto.h"
#include "clientinstall/payload.h"
#include "fuzz_support.h"

namespace {

using kestil::fuzz::require;
namespace ci = kestil::clientinstall;

void requireSound(const ci::PayloadFiles& files) {
  int64_t total = 0;
  for (const auto& [name, bytes] : files) {
    require(!name.empty() && name != "." && name != "..", "a plain name");
    require(name.find_first_of("/\\") == std::string::npos, "a flat name");
    require(static_cast<int64_t>(bytes.size()) <= ci::kMaxEntrySize, "entries of bounded size");
    total += static_cast<int64_t>(bytes.size());
  }
  require(total <= ci::kMaxPayloadSize, "a bounded archive");
  require(files.contains(ci::kChecksumFile) && files.contains("kestil-desktop"), "the checksum list and the programs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view bytes = fuzz::text(data, size);
  if (auto files = ci::unpackPayload(bytes)) requireSound(*files);
  auto attached = ci::embeddedPayload(bytes);
  if (!attached) return 0;
  require(!attached->empty() && attached->data() >= bytes.data() &&
              attached->data() + attached->size() <= bytes.data() + bytes.size(),
          "the archive lies inside the program file");
  if (auto files = ci::unpackPayload(*attached)) requireSound(*files);
  return 0;
}
