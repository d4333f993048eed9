// config.json as any program version or a hand edit may leave it: loading
// either fails with a message or gives a configuration that saves and loads
// back to the same file.
#include "base/files.h"
#include "client/core/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  const std::string dir = fuzz::scratchHome() + "/config";
  static const bool made = base::makeDirs(dir).has_value();
  fuzz::require(made, "scratch folder");
  const std::string file = dir + "/config.json";
  fuzz::require(base::writeFileAtomic(file, fuzz::text(data, size)).has_value(), "write the input");
  auto cfg = client::LoadConfigFrom(dir);
  if (!cfg) {
    fuzz::require(!cfg.error().message().empty(), "a refusal says why");
    return 0;
  }
  fuzz::require(client::writeConfigFile(*cfg).has_value(), "a loaded configuration saves");
  const std::string once = base::readFile(file).value_or("");
  auto again = client::LoadConfigFrom(dir);
  fuzz::require(again.has_value(), "a saved configuration loads");
  fuzz::require(client::writeConfigFile(*again).has_value(), "and saves again");
  fuzz::require(base::readFile(file).value_or("") == once, "config round trip");
  return 0;
}
