// The console front end: options, one-shot commands and the chat prompt.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/core/engine.h"
#include "clientcli/interrupts.h"

namespace kestil::clientcli {

// Where the console writes besides `out`: prompts go to `err` with "--json"
// (std::cerr when not given), and `terminal` says whether `out` is one.
struct ConsoleStreams {
  std::ostream* err = nullptr;
  bool terminal = true;
};

// Runs with the given arguments (without the program name), reading from the
// input descriptor and writing to `out`. The error is already localized.
base::Status Run(const base::Context& ctx, const std::vector<std::string>& args, int inputFd, std::ostream& out,
                 ConsoleStreams streams = {});
// The same with Ctrl+C going where `interrupts` sends it: to a command at the
// prompt while one runs, otherwise to the session (its context).
base::Status Run(Interrupts& interrupts, const std::vector<std::string>& args, int inputFd, std::ostream& out,
                 ConsoleStreams streams = {});

// What starts each of the console's own lines that speak for the program.
inline constexpr std::string_view kLinePrefix = "Kestil > ";
// One thing the program says, as the console prints it: "Kestil > " and the
// text, which may hold a server's words. A line break in it starts a line
// indented under the text, never one that could pass for the console's own.
std::string consoleLine(std::string_view text);

// "0s", "45s", "2m0s", "1h0m5s".
std::string formatDuration(int64_t seconds);
std::string padRight(std::string_view text, size_t codePoints);

// What rewrites the status line with `text`: back to its start, the text, and
// blanks over whatever the line showed before beyond it (`shown`, the columns
// it took, becomes this text's). Chinese characters take two columns.
std::string rewriteLine(std::string_view text, size_t& shown);

}  // namespace kestil::clientcli
