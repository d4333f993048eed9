// The setup program's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestil::clientinstall {

struct SetupOptions {
  bool silent = false;
  std::string language;  // as given; empty when not given
  bool update = false;
  uint32_t waitPid = 0;
  bool restart = false;
  bool uninstall = false;
  bool noIntegrate = false;
  std::string dir;
  bool help = false;  // -h or --help
};

// One or two leading dashes; values after "=" or as the next argument;
// booleans alone or with "=true"/"=false"; parsing stops at the first
// argument that is not an option. The error names the offending argument.
base::Result<SetupOptions> parseSetupOptions(const std::vector<std::string>& args);

// The language of setup's texts: that of --language wherever it stands among
// the options, even when another option is wrong or asks for help; otherwise,
// or when it names no known language, the system's.
std::string setupLanguage(const std::vector<std::string>& args);

// The usage that --help and a wrong option print, in `language`.
std::string setupUsage(std::string_view language);

}  // namespace kestil::clientinstall
