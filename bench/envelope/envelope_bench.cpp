// Sealing and opening throughput of one file through the envelope format.
//
//   kestil-envelope-bench FILE [RUNS]
//
// Prints one line per run and direction: the seconds of the whole call, the
// seconds of its one key derivation (measured on its own) and the MB/s of the
// chunk loop alone (bytes / (whole - derivation)).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "client/encryption.h"

using namespace kestil;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string password = "bench password";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 2;
  const double mb = static_cast<double>(st.st_size) / 1e6;
  const std::string envelope = file + ".ksenc";
  const std::string out = file + ".opened";

  auto t0 = Clock::now();
  if (!client::envelopeCipher(password, std::string(16, 's'))) return 1;
  const double kdf = seconds(t0, Clock::now());

  for (int run = 1; run <= runs; ++run) {
    ::unlink(envelope.c_str());
    auto a = Clock::now();
    auto sealed = client::encryptEnvelope(base::Context(), file, envelope, "bench.bin", password);
    auto b = Clock::now();
    if (!sealed) {
      std::fprintf(stderr, "seal: %s\n", sealed.error().message().c_str());
      return 1;
    }
    base::makeDirs(out);
    ::unlink((out + "/bench.bin").c_str());
    auto opened = client::decryptEnvelope(base::Context(), envelope, password, out);
    auto c = Clock::now();
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      return 1;
    }
    const double seal = seconds(a, b), open = seconds(b, c);
    std::printf("run %d seal %.3f s (kdf %.3f) %.0f MB/s  open %.3f s (kdf %.3f) %.0f MB/s\n", run, seal, kdf,
                mb / (seal - kdf), open, kdf, mb / (open - kdf));
    ::unlink((out + "/bench.bin").c_str());
  }
  ::unlink(envelope.c_str());
  ::rmdir(out.c_str());
  return 0;
}
