#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/core/task_liveness.h"

namespace kestil::client {

namespace {

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
int64_t bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  int64_t value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Field 22 of /proc/PID/stat: clock ticks after boot; the command name in
// field 2 may hold spaces and parentheses, so fields are counted after its end.
bool startTicks(const std::string& statText, uint64_t& ticks) {
  size_t close = statText.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(statText.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
  }
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::vector<LiveProcess> liveProcesses() {
  std::vector<LiveProcess> out;
  const int64_t boot = bootTime();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0) return out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    int pid = 0;
    auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || end != name.data() + name.size()) continue;
    std::ifstream in(e.path() / "stat");
    std::stringstream text;
    text << in.rdbuf();
    uint64_t ticks = 0;
    if (!startTicks(text.str(), ticks)) continue;
    const auto since = std::chrono::milliseconds(static_cast<int64_t>(ticks * 1000 / static_cast<uint64_t>(hz)));
    out.push_back({pid, base::SystemTime(std::chrono::seconds(boot)) + since});
  }
  return out;
}

}  // namespace kestil::client
