// One envelope operation per run, so the caller can time it as a whole
// process (wall time, CPU, peak memory) like every other benchmark row:
//
//   kestil-envelope-bench seal SOURCE ENVELOPE   # ENVELOPE is replaced
//   kestil-envelope-bench open ENVELOPE FOLDER   # the plain file goes into FOLDER
//   kestil-envelope-bench kdf                    # the key derivation alone
//
// Prints the seconds of the call on standard output. The password is a fixed
// benchmark text; the derivation costs the same for any password.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "client/crypto/encryption.h"

using namespace kestil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPassword = "bench password";

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s seal SOURCE ENVELOPE | open ENVELOPE FOLDER | kdf\n", self);
  return 2;
}

base::Status run(std::string_view mode, char** argv) {
  if (mode == "kdf") {
    if (!client::envelopeCipher(kPassword, std::string(16, 's'))) return base::fail("key derivation failed");
    return {};
  }
  const std::string a = argv[2], b = argv[3];
  if (mode == "seal") {
    ::unlink(b.c_str());
    return client::encryptEnvelope(base::Context(), a, b, "bench.bin", kPassword);
  }
  if (auto st = base::makeDirs(b); !st) return st;
  auto opened = client::decryptEnvelope(base::Context(), a, kPassword, b);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(argv[0]);
  const std::string_view mode = argv[1];
  if (!(mode == "kdf" || ((mode == "seal" || mode == "open") && argc == 4))) return usage(argv[0]);
  const auto start = Clock::now();
  if (auto st = run(mode, argv); !st) {
    std::fprintf(stderr, "%s: %s\n", argv[1], st.error().message().c_str());
    return 1;
  }
  std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}
