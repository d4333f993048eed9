// "Repr-Digest" from a server: only a well-formed lower-case "sha-256" member
// of exactly 32 bytes yields a digest, and then always 64 lower-case hex digits.
#include "client/download/download.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view value = fuzz::text(data, size);
  std::string hex = client::digestHeader(value);
  if (hex.empty()) return 0;
  fuzz::require(hex.size() == 64, "a digest of 64 digits");
  for (char c : hex) fuzz::require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "lower-case hex only");
  fuzz::require(value.find("sha-256=:") != std::string_view::npos, "a digest only from a sha-256 member");
  return 0;
}
