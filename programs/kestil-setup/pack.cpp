// Build tool: attaches the payload archive to the setup program.
//   kestil-setup-pack --stub SETUP --out OUT FILE...
// Each FILE goes into the archive under its own name, in the order given,
// followed by SHA256SUMS.json.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "clientinstall/install.h"
#include "clientinstall/payload.h"

using namespace kestil;

int main(int argc, char** argv) {
  std::string stub, out;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stub" && i + 1 < argc) stub = argv[++i];
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else inputs.push_back(a);
  }
  if (stub.empty() || out.empty() || inputs.empty()) {
    std::cerr << "usage: kestil-setup-pack --stub SETUP --out OUT FILE...\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& path : inputs) {
    auto bytes = base::readFile(path);
    if (!bytes) {
      std::cerr << bytes.error().message() << "\n";
      return 1;
    }
    entries.emplace_back(base::baseName(path), std::move(*bytes));
  }
  auto zip = clientinstall::buildPayload(entries);
  auto program = base::readFile(stub);
  if (!zip || !program) {
    std::cerr << (zip ? program.error() : zip.error()).message() << "\n";
    return 1;
  }
  if (auto st = clientinstall::atomicFile(out, clientinstall::attachPayload(*program, *zip), 0755); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  return 0;
}
