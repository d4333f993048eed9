#include "clientcli/run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/time.h"
#include "base/utf8.h"
#include "client/interpreter/interpreter.h"
#include "client/core/config.h"
#include "client/text/language.h"
#include "clientcli/input.h"
#include "clientcli/output_style.h"
#include "clientcli/interrupts.h"
#include "clientcli/progress_estimate.h"
#include "client/text/help_texts.h"
#include "client/files/typed_path.h"

namespace kestil::clientcli {

using client::Event;
using client::EventKind;
using client::Translate;

std::string formatDuration(int64_t seconds) {
  int64_t h = seconds / 3600;
  int64_t m = (seconds % 3600) / 60;
  int64_t s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

std::string padRight(std::string_view text, size_t width) {
  std::string out(text);
  size_t n = base::codePoints(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rewriteLine(std::string_view text, size_t& shown) {
  size_t columns = 0;
  for (unsigned char c : text) {
    // A character from U+1000 on starts with 0xE1 or above; most of them
    // (Chinese above all) take two columns, and a blank too many is harmless.
    if ((c & 0xC0) != 0x80) columns += c >= 0xE1 ? 2 : 1;
  }
  std::string out = "\r" + std::string(text);
  if (columns < shown) out.append(shown - columns, ' ');
  shown = columns;
  return out;
}

std::string consoleLine(std::string_view text) {
  return std::string(kLinePrefix) + base::terminalSafeBlock(text, base::codePoints(kLinePrefix));
}

namespace {

std::string printf1(const char* format, double a, double b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// Ctrl+C pauses; the user reads that and how to go on, not the context's own
// text. The cancellation stays the cause, so callers still see what it was.
base::Error pausedError(base::Error err) {
  if (!err.cancelled()) return err;
  return base::Error::withCause("已暂停。输入“继续”可以恢复传输。", std::move(err));
}

double megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Everything the console prints for one call of Run, behind one mutex because
// transfer workers emit from their own threads. Reads the language from the
// engine on every line, so a language change shows from the next line on.
class ConsoleOutput {
 public:
  ConsoleOutput(std::ostream& out, std::ostream& err, const client::Engine& engine, OutputStyle style)
      : out_(out), err_(err), engine_(engine), style_(style) {}

  void emit(const Event& event) {
    const std::string lang = engine_.language();
    std::lock_guard lock(mu_);
    if (style_ == OutputStyle::Json) {
      out_ << eventJsonLine(event, Translate(event.Text, lang)) << "\n";
      out_.flush();
      return;
    }
    Event e = event;
    if (e.Kind == EventKind::Task) return;
    if (style_ == OutputStyle::Plain && (e.Kind == EventKind::Stage || e.Kind == EventKind::Progress)) {
      plainProgress(e, lang);
      return;
    }
    // Texts can carry a server's words (error messages, names from a
    // manifest); none of them may steer the terminal or start a line of
    // ours. A message shows as a block under its "Kestil > "; the rest stay
    // on their one line, but for the engine's own layouts of several lines.
    const std::string translated = Translate(e.Text, lang);
    e.Text = base::terminalSafe(translated);
    e.URL = base::terminalSafe(e.URL);
    if (e.Kind != EventKind::Stage && e.Kind != EventKind::Progress) {
      shown_ = 0;
      moving_ = false;
    }
    if (e.Kind == EventKind::Link) {
      out_ << "\n" << e.Text << client::LabelSeparator(lang) << e.URL << "\n";
    } else if (e.Kind == EventKind::Share) {
      out_ << "\n" << e.Text << "\n" << base::terminalSafeLines(e.ShareText) << "\n";
    } else if (e.Kind == EventKind::Stage) {
      std::string text = e.Text;
      if (e.Total > 0) {
        text += printf1("  %.1f / %.1f MB", megabytes(e.Done), megabytes(e.Total)) + " · " +
                std::to_string(e.Done * 100 / e.Total) + "%";
      }
      out_ << rewriteLine(padRight(text, 90), shown_);
    } else if (e.Kind == EventKind::Progress) {
      // A progress line shows work under way. One that starts complete (a
      // skipped transfer) shows nothing, and neither does a last tick that
      // arrives after the result was printed.
      if (e.Total <= 0 || (e.Done >= e.Total && !moving_)) return;
      moving_ = e.Done < e.Total;
      out_ << rewriteLine(progressLine(e, lang), shown_);
    } else if (e.OwnLines) {
      out_ << "\n" << kLinePrefix << base::terminalSafeLines(translated) << "\n";
    } else {
      out_ << "\n" << consoleLine(translated) << "\n";
    }
    out_.flush();
  }

  void write(std::string_view text) {
    std::lock_guard lock(mu_);
    // A status line on screen is ended first: what is written is never glued
    // to the end of it.
    if (shown_ > 0 && !text.starts_with('\n')) out_ << "\n";
    out_ << text;
    shown_ = 0;
    moving_ = false;
    out_.flush();
  }

  // Ends a status line still on screen, so whatever the terminal prints next
  // starts on a line of its own; nothing when the last output ended one.
  void finish() {
    std::lock_guard lock(mu_);
    if (shown_ > 0) out_ << "\n";
    shown_ = 0;
    moving_ = false;
    out_.flush();
  }

  // A prompt, the chat's banner or a command's error: kept out of a
  // script's JSON.
  void writePrompt(std::string_view text) {
    std::lock_guard lock(mu_);
    std::ostream& to = style_ == OutputStyle::Json ? err_ : out_;
    to << text;
    to.flush();
  }

 private:
  // Progress for a pipe or a file: a whole line now and then, never "\r".
  void plainProgress(const Event& e, const std::string& lang) {
    const bool complete = e.Kind == EventKind::Progress && e.Total > 0 && e.Done >= e.Total;
    if (e.Kind == EventKind::Progress && e.Total > 0 && !complete) moving_ = true;
    if (e.Kind == EventKind::Stage && e.Total <= 0) {
      gate_.restart();
      out_ << base::terminalSafe(Translate(e.Text, lang)) << "\n";
    } else if (complete && !moving_) {
      // As on a terminal: a transfer that starts complete (skipped) shows no
      // progress, and a last tick after the result was printed is not shown.
    } else if (e.Total > 0 && (gate_.pass(PlainProgressGate::Clock::now(), e.Done, e.Total) || lastOfFiles(e))) {
      filesShown_ = e.FilesDone;
      Event shown = e;
      shown.Text = base::terminalSafe(Translate(e.Text, lang));
      std::string line = e.Kind == EventKind::Progress
                             ? progressLine(shown, lang)
                             : shown.Text + printf1("  %.1f / %.1f MB", megabytes(e.Done), megabytes(e.Total));
      out_ << line << "\n";
    }
    out_.flush();
  }

  // A folder's bytes can all be in before its last files are counted: the
  // line that counts them all is shown even when the bytes said 100 % already.
  bool lastOfFiles(const Event& e) const {
    return e.FilesTotal > 0 && e.FilesDone == e.FilesTotal && filesShown_ != e.FilesDone;
  }

  std::string progressLine(const Event& e, const std::string& lang) {
    std::string files;
    if (e.FilesTotal > 0) {
      files = "  " + Translate("文件", lang) + " " + std::to_string(e.FilesDone) + "/" + std::to_string(e.FilesTotal);
      if (e.FilesSkipped >= 1) files += "  " + Translate("跳过", lang) + " " + std::to_string(e.FilesSkipped);
    }
    auto nowWall = std::chrono::system_clock::now();
    Estimate est = estimator_.Observe(ProgressEstimator::Clock::now(), e);
    std::string tail;
    if (est.valid) {
      double secs = std::chrono::duration<double>(est.remaining).count();
      char speed[64];
      std::snprintf(speed, sizeof speed, "%.1f MB/s", est.bytesPerSecond / 1048576.0);
      auto finish = nowWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(est.remaining);
      tail = std::string(speed) + " · " + Translate("预计剩余", lang) + " " +
             formatDuration(static_cast<int64_t>(std::llround(secs))) + " · " + Translate("预计完成", lang) + " " +
             base::formatLocalClock(finish);
    } else {
      tail = Translate("预计剩余：计算中", lang);
    }
    if (e.Done >= e.Total) tail = Translate("正在确认完成", lang);
    std::string label = e.Text.empty() ? Translate("进度", lang) : e.Text;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3lld%%", static_cast<long long>(e.Done * 100 / e.Total));
    return label + " " + percent + printf1("  %.1f / %.1f MB", megabytes(e.Done), megabytes(e.Total)) + files + " · " +
           tail;
  }

  std::mutex mu_;
  std::ostream& out_;
  std::ostream& err_;
  const client::Engine& engine_;
  const OutputStyle style_;
  PlainProgressGate gate_;
  int64_t filesShown_ = -1;  // the file count of the last plain progress line
  ProgressEstimator estimator_;
  size_t shown_ = 0;     // the columns of the status line now on screen
  bool moving_ = false;  // a progress line below 100 % was shown since the last line
};

// JSON when asked for anywhere among the options; otherwise by what the
// output is.
OutputStyle outputStyle(const std::vector<std::string>& args, const ConsoleStreams& streams) {
  for (const std::string& a : args) {
    if (a == "--json") return OutputStyle::Json;
  }
  return streams.terminal ? OutputStyle::Terminal : OutputStyle::Plain;
}

// Paths pasted together (several files copied at once) arrive as several
// lines; the interpreter takes them together as one selection.
std::string withPastedPaths(std::string text, LineReader& input) {
  auto isPath = [](std::string_view line) { return client::cleanPath(line).starts_with('/'); };
  if (!isPath(text)) return text;
  while (auto next = input.takePastedLine(isPath, std::chrono::milliseconds(30))) {
    text += "\n" + base::trimSpace(*next);
  }
  return text;
}

// The console as the engine's front end: events to the output, questions on
// the input, with echo off for hidden ones.
class Console : public client::FrontEnd {
 public:
  Console(ConsoleOutput& out, LineReader& input, const client::Engine& engine)
      : out_(out), input_(input), engine_(engine) {}

  void emit(Event e) override { out_.emit(e); }
  bool canPrompt() const override { return true; }
  base::Result<std::string> prompt(const base::Context& ctx, const client::Prompt& question) override {
    const bool hidden = question.hidden();
    std::string shown = question.label;
    if (question.kind == client::PromptKind::Email) {
      std::string email = engine_.profile().LoginEmail();
      if (!email.empty()) shown += " [" + email + "]";
    }
    out_.writePrompt(base::terminalSafe(shown) + std::string(client::LabelSeparator(engine_.language())));
    std::function<void()> restore = hidden ? muteInput(input_.fd()) : [] {};
    auto line = input_.readLine(ctx);
    if (hidden) out_.writePrompt("\n");
    restore();
    if (!line) return std::unexpected(line.error());
    return base::trimSpace(*line);
  }

 private:
  ConsoleOutput& out_;
  LineReader& input_;
  const client::Engine& engine_;
};

// Ctrl+C during a command at the prompt stops that command, says once how to
// go on and brings the prompt back; at the empty prompt it ends the session.
base::Status chatLoop(Interrupts& interrupts, client::Engine& engine, LineReader& input, ConsoleOutput& out) {
  const base::Context& session = interrupts.session();
  out.writePrompt(std::string("Kestil Desktop ") + client::kVersion + " · " + engine.server() + "\n" +
            Translate("输入文件/目录路径或下载链接。输入“帮助”查看命令，“退出”结束。", engine.language()) + "\n");
  for (;;) {
    out.writePrompt("\n" + Translate("你", engine.language()) + " > ");
    auto line = input.readLine(session);
    if (!line) {
      // The end of the input, or Ctrl+C at the empty prompt: typed to leave.
      if (line.error().cancelled()) out.write("\n");
      return {};
    }
    std::string text = base::trimSpace(*line);
    if (text == "exit" || text == "quit" || text == "退出") return {};
    text = withPastedPaths(std::move(text), input);
    base::Status st;
    {
      Interrupts::Command command(interrupts);
      st = engine.Execute(command.ctx(), text);
    }
    out.finish();
    // A session ended under the command (the program is being stopped) is
    // reported once, by the caller.
    if (auto ended = session.err(); !ended) return ended;
    if (!st) out.writePrompt("\n" + consoleLine(Translate(pausedError(st.error()).message(), engine.language())) + "\n");
  }
}

// The command line, read whole before anything is done, so options count
// wherever they stand.
struct Options {
  bool help = false;
  bool version = false;
  std::optional<std::string> language;
  std::optional<std::string> server;
  std::optional<std::string> parallel;
  std::optional<std::string> limitRate;
  std::string outputPath;
  std::string code;
  std::vector<std::string> words;
  std::optional<base::Error> error;  // the first argument that could not be read
};

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  auto failed = [&o](base::Error e) {
    if (!o.error) o.error = std::move(e);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      continue;
    }
    if (a == "-v" || a == "--version") {
      o.version = true;
      continue;
    }
    if (a == "--json") continue;  // read before the output was made
    const bool takesValue = a == "-o" || a == "--output" || a == "--code" || a == "--server" ||
                            a == "--language" || a == "--parallel" || a == "--limit-rate";
    if (takesValue) {
      if (i + 1 >= args.size()) {
        failed(base::Error(base::format("%s 缺少参数", {a})));
        continue;
      }
      const std::string& value = args[++i];
      if (a == "-o" || a == "--output") {
        o.outputPath = value;
      } else if (a == "--code") {
        o.code = value;
      } else if (a == "--server") {
        o.server = value;
      } else if (a == "--language") {
        o.language = value;
      } else if (a == "--limit-rate") {
        o.limitRate = value;
      } else {
        o.parallel = value;
      }
      continue;
    }
    if (a.size() >= 2 && a.starts_with("--")) {
      failed(base::Error(base::format("未知参数：%s", {a})));
      continue;
    }
    o.words.push_back(a);
  }
  return o;
}

base::Status runWith(Interrupts& interrupts, const std::vector<std::string>& args, int inputFd,
                     ConsoleOutput& out, client::Engine& engine) {
  const base::Context& ctx = interrupts.session();
  LineReader input(inputFd);
  engine.setFrontEnd(std::make_shared<Console>(out, input, engine));

  Options o = parseOptions(args);
  // The language first: every later word, help included, is in it.
  if (o.language) {
    if (auto st = engine.SetLanguage(*o.language, client::Engine::Confirm::Quietly); !st) return st;
  }
  // Help and version answer whatever else stands beside them.
  if (o.help) {
    out.write(Translate(client::helpText(), engine.language()) + "\n");
    return {};
  }
  if (o.version) {
    out.write(client::versionLine() + "\n");
    return {};
  }
  if (o.error) return base::fail(*o.error);
  if (o.server) {
    // For this run only; the next save of any command writes it.
    if (auto st = engine.UseServer(*o.server); !st) return st;
  }
  if (o.parallel) {
    if (auto st = engine.SetParallel(*o.parallel); !st) return st;
  }
  if (o.limitRate) {
    if (auto st = engine.UseSpeedLimit(*o.limitRate); !st) return st;
  }

  const std::vector<std::string>& words = o.words;
  if (words.empty() || words[0] == "chat") return chatLoop(interrupts, engine, input, out);
  std::string command = base::toLowerASCII(words[0]);
  std::string rest;
  for (size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
  if (command == "login") return engine.Login(ctx, rest, o.code);
  if (command == "upload" || command == "publish" || command == "download") {
    if (rest.empty()) return base::fail("缺少文件路径、目录或下载链接");
    return engine.transfer(ctx, command, rest, o.outputPath);
  }
  std::string line = words[0];
  if (!rest.empty()) line += " " + rest;
  return engine.Execute(ctx, line);
}

}  // namespace

base::Status Run(Interrupts& interrupts, const std::vector<std::string>& args, int inputFd, std::ostream& out,
                 ConsoleStreams streams) {
  auto loaded = client::LoadConfig();
  if (!loaded) return std::unexpected(loaded.error());
  client::Engine engine = client::Engine::New(std::move(*loaded));
  ConsoleOutput output(out, streams.err ? *streams.err : std::cerr, engine, outputStyle(args, streams));
  base::Status result = runWith(interrupts, args, inputFd, output, engine);
  output.finish();
  if (!result) result = std::unexpected(pausedError(result.error()));
  return client::LocalizeError(result, engine.language());
}

base::Status Run(const base::Context& ctx, const std::vector<std::string>& args, int inputFd, std::ostream& out,
                 ConsoleStreams streams) {
  Interrupts interrupts(ctx);
  return Run(interrupts, args, inputFd, out, streams);
}

}  // namespace kestil::clientcli
