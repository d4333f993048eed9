// Client programs still running from an installation folder, and closing them
// after the user agreed, making sure each is still the same program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestil::clientinstall {

struct RunningClient {
  int PID = 0;
  std::string Path;
};

// Answers whether the listed clients may be closed.
using CloseConfirmation = std::function<bool(const std::vector<RunningClient>&)>;

inline constexpr const char* kInstallCancelled = "已取消安装，正在运行的客户端保持不变";
// The error CloseRunningClients gives when the user declined or could not be asked.
bool isInstallCancelled(const base::Error& err);

base::Result<std::vector<RunningClient>> RunningClients(const std::string& dir);
base::Status CloseRunningClients(const std::string& dir, const CloseConfirmation& confirm);

base::Status stopClient(const std::string& dir, int pid, const std::string& recordedPath);
bool ownedClientPath(const std::string& dir, const std::string& path);
std::string canonicalClientPath(const std::string& path);
// Waits a little for the window that started an update to end; a window that
// is still there by then is handled with the other running clients.
base::Status waitForProcess(uint32_t pid);
// The path process `pid` was started from, also after its file was replaced.
base::Result<std::string> processPath(int pid);

}  // namespace kestil::clientinstall
