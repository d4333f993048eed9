// How the console writes: rewriting one status line on a terminal, plain
// lines for a pipe or a file, or one JSON object a line for scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/core/front_end.h"

namespace kestil::clientcli {

enum class OutputStyle {
  Terminal,  // progress rewrites its line with "\r"
  Plain,     // no "\r": a progress line now and then, each on its own line
  Json,      // every event a JSON object on its own line; prompts to stderr
};

// Standard output is a terminal.
bool outputIsTerminal();

// The event as one line of JSON (no line break inside): its kind, its text
// in the user's language, and its figures, link, output path, share text and
// task record.
std::string eventJsonLine(const client::Event& event, const std::string& translatedText);

// Lets a plain progress line through at most every `interval`, or when the
// transfer has gone another tenth of the way, and always at the end.
class PlainProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{5};

  bool pass(Clock::time_point now, int64_t done, int64_t total);
  // A new stage or transfer starts: its first line passes.
  void restart() { last_.reset(); }

 private:
  std::optional<Clock::time_point> last_;
  int64_t lastTenth_ = -1;
  int64_t lastTotal_ = 0;
};

}  // namespace kestil::clientcli
