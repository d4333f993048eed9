// Payloads for setup tests: small stand-in programs in the archive layout the
// setup program expects, so tests never wait for the real programs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "clientinstall/payload.h"

namespace kestil::testsupport {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The six files every payload carries; the programs are shell scripts that
// write their arguments to "$KESTIL_TEST_MARKS/<name>" when that is set. The
// mark appears whole (written aside, then renamed): tests wait for it to exist
// and then read it.
inline Entries standardEntries(const std::string& release = "1.0.22") {
  auto script = [](const std::string& name) {
    const std::string mark = "\"$KESTIL_TEST_MARKS/" + name + "\"";
    return "#!/bin/sh\n[ -n \"$KESTIL_TEST_MARKS\" ] && echo \"$@\" > " + mark + ".tmp && mv " + mark + ".tmp " + mark +
           "\nexit 0\n";
  };
  return {{"kestil-desktop", script("kestil-desktop")},
          {"kestil-desktop-window", script("kestil-desktop-window")},
          {"README.txt", "Kestil Desktop " + release + "\n"},
          {"THIRD-PARTY-NOTICES.txt", "notices\n"},
          {"kestil-desktop.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\"/>\n"},
          {"kestil-desktop.bash-completion", "complete -F _kestil_desktop kestil-desktop\n"}};
}

inline clientinstall::PayloadFiles unpacked(const Entries& entries) {
  return clientinstall::unpackPayload(clientinstall::buildPayload(entries).value()).value();
}

}  // namespace kestil::testsupport
