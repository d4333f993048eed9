// What a stopped or killed transfer may leave on disk: its resume state, never
// a temporary file of ours or a state file cut short.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.h"

namespace kestil::testsupport {

// No name starting ".kestil-" under any of `roots`, and every ".json" file
// readable; `refusedSuffix`, when given, is a name ending that must not be
// there either (the record of a download that finished).
inline void expectNoLitter(const std::vector<std::string>& roots, const std::string& refusedSuffix = "") {
  for (const std::string& root : roots) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".kestil-")) << "temporary file left: " << e.path();
      if (!e.is_regular_file() || !name.ends_with(".json")) continue;
      EXPECT_FALSE(nlohmann::json::parse(slurp(e.path().string()), nullptr, false).is_discarded())
          << "unreadable state file: " << e.path();
      if (!refusedSuffix.empty()) {
        EXPECT_FALSE(name.ends_with(refusedSuffix)) << "left: " << e.path();
      }
    }
  }
}

}  // namespace kestil::testsupport
