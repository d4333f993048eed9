// Every test that touches configuration gets its own folders, so nothing ever
// reaches the real home folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kestil::testsupport {

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/kestil-test-XXXXXX";
    // mkdtemp replaces the six Xs in place and creates the folder, giving each test its own root.
    root_ = mkdtemp(pattern);
    configDir_ = root_ + "/config";
    // Every variable points under root_, so configuration, sealing key, home and XDG data all fall
    // inside the one tree the destructor removes; the subfolders are not created here.
    setenv("KESTIL_VO_HOME", configDir_.c_str(), 1);
    setenv("KESTIL_SEALING_KEY_FILE", (root_ + "/sealing.key").c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg-config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/xdg-data").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  const std::string& configDir() const { return configDir_; }
  std::string configFile() const { return configDir_ + "/config.json"; }

 private:
  std::string root_;
  std::string configDir_;
};

}  // namespace kestil::testsupport
