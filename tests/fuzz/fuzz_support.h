// Shared by the fuzz targets: a check that stops the run with the input kept,
// and a throw-away configuration folder so no target touches a real home.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestil::fuzz {

// A broken promise of the code under test: libFuzzer saves the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One folder per process, made once; KESTIL_VO_HOME and the sealing key point
// into it, and HOME too, so nothing can reach the user's own. In memory where
// there is such a folder: every state file write is flushed to disk.
inline const std::string& scratchHome() {
  static const std::string root = [] {
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/kestil-fuzz-XXXXXX" : "/tmp/kestil-fuzz-XXXXXX";
    std::string r = ::mkdtemp(pattern.data());
    ::setenv("KESTIL_VO_HOME", (r + "/config").c_str(), 1);
    ::setenv("KESTIL_SEALING_KEY_FILE", (r + "/sealing.key").c_str(), 1);
    ::setenv("HOME", (r + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r + "/xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r + "/xdg-data").c_str(), 1);
    return r;
  }();
  static const bool cleaned = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return true;
  }();
  (void)cleaned;
  return root;
}

}  // namespace kestil::fuzz
