// kestil-devserver: serves the reference service until SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "devserver/platform.h"
#include "devserver/server.h"

namespace {

const char kUsage[] =
    "usage: kestil-devserver --data DIR [--listen 127.0.0.1:0] [--storage-listen 127.0.0.1:0]\n"
    "                        [--tls-cert FILE --tls-key FILE] [--test-hooks] [--port-file FILE]\n";

}  // namespace

int main(int argc, char** argv) {
  kestil::devserver::Options opt;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the flag and moves i past it, so the loop skips the value; a flag
    // given last, with nothing after it, reports failure.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string dir;
    bool ok = true;
    // The comma runs value() first and then copies dir into dataDir; a missing value leaves ok
    // false, so the program exits before the empty path matters.
    if (a == "--data") ok = value(dir), opt.dataDir = dir;
    else if (a == "--listen") ok = value(opt.listen);
    else if (a == "--storage-listen") ok = value(opt.storageListen);
    else if (a == "--tls-cert") ok = value(opt.tlsCert);
    else if (a == "--tls-key") ok = value(opt.tlsKey);
    else if (a == "--port-file") ok = value(portFile);
    else if (a == "--test-hooks") opt.testHooks = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else ok = false;
    // An unknown flag, or a flag missing its value, ends here with exit code 2 for a usage error;
    // later failures exit with 1.
    if (!ok) {
      std::fprintf(stderr, "kestil-devserver: bad argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // --data is the only option without a default, so leaving it out is a usage error.
  if (opt.dataDir.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Signals are taken synchronously by this thread, so the workers never see them.
  kestil::devserver::platform::takeStopSignals();

  kestil::devserver::Server server(opt);
  // On success holds the bound ports and URLs of both listeners; with a port of 0 the system picks
  // one, so these values are the only record of it.
  auto ends = server.start();
  if (!ends) {
    std::fprintf(stderr, "%s\n", ends.error().message().c_str());
    return 1;
  }
  if (!portFile.empty()) {
    // Written whole under a temporary name, so a reader never sees half a file.
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << "{\"api\":" << ends->apiPort << ",\"storage\":" << ends->storagePort << ",\"apiURL\":\""
          << ends->apiURL << "\",\"storageURL\":\"" << ends->storageURL << "\"}\n";
      if (!out) {
        std::fprintf(stderr, "kestil-devserver: cannot write %s\n", portFile.c_str());
        return 1;
      }
    }
    // The rename puts the finished file under its final name in one step, replacing any older file
    // of that name.
    if (std::rename(tmp.c_str(), portFile.c_str()) != 0) {
      std::fprintf(stderr, "kestil-devserver: cannot write %s\n", portFile.c_str());
      return 1;
    }
  }
  // Flushed at once so a process reading stdout through a pipe sees both URLs before the server
  // blocks below.
  std::printf("api %s\nstorage %s\n", ends->apiURL.c_str(), ends->storageURL.c_str());
  std::fflush(stdout);

  // Blocks until a stop signal arrives; server.stop() then shuts the listeners down before
  // "stopped" is printed.
  kestil::devserver::platform::waitForStopSignal();
  server.stop();
  std::printf("stopped\n");
  return 0;
}
