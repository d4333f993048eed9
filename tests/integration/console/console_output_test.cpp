// The console's output for scripts, against the reference service: with
// "--json" every line on standard output is one JSON event and the result is
// among them, with prompts and errors on standard error; without it, output
// that is not a terminal has no carriage return and puts every message and
// progress line on a line of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/json.h"
#include "base/utf8.h"
#include "clientcli/run.h"
#include "download_support.h"

using namespace kestil;
using namespace kestil::testsupport;

namespace {

class ConsoleOutput : public DownloadTest {
 protected:
  struct Ran {
    base::Status status;
    std::string out;
    std::string err;
  };

  // Runs the console with no input, `terminal` saying what its output is.
  Ran run(std::vector<std::string> args, bool terminal) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    std::ostringstream out;
    std::ostringstream err;
    args.insert(args.begin(), {"--server", api, "--language", "zh-CN"});
    auto st = clientcli::Run(base::Context(), args, fds[0], out, clientcli::ConsoleStreams{&err, terminal});
    ::close(fds[0]);
    return {st, out.str(), err.str()};
  }

  // A file of several chunks, so progress comes many times.
  std::pair<std::string, std::string> seeded(int64_t size) {
    auto f = seed(patternBytes(size, 11), "name=script.bin");
    return {f["url"].get<std::string>(), home.root() + "/script.bin"};
  }
};

TEST_F(ConsoleOutput, JsonLinesParseAndCarryTheResult) {
  const int64_t size = 2 * client::kChunkSize + 10;
  auto [link, path] = seeded(size);
  Ran r = run({"--json", "download", link, "-o", path}, true);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  bool progress = false;
  bool finished = false;
  bool completedTask = false;
  for (std::string_view line : base::splitLines(r.out)) {
    if (line.empty()) continue;
    auto j = base::parseJson(line);
    ASSERT_TRUE(j && j->is_object()) << line;
    ASSERT_TRUE(j->contains("kind")) << line;
    const std::string kind = (*j)["kind"].get<std::string>();
    if (kind == "progress") {
      progress = true;
      EXPECT_EQ((*j)["total"].get<int64_t>(), size);
    }
    if (j->contains("outputPath") && (*j)["outputPath"] == path && kind == "message") finished = true;
    if (kind == "task" && (*j)["task"]["status"] == "completed") completedTask = true;
  }
  EXPECT_TRUE(progress);
  EXPECT_TRUE(finished) << r.out;
  EXPECT_TRUE(completedTask) << "the task record ends the run";
  EXPECT_EQ(slurp(path), patternBytes(size, 11));

  // An error goes to standard error, never among the events.
  Ran failed = run({"--json", "upload", home.root() + "/missing.bin"}, true);
  ASSERT_FALSE(failed.status);
  for (std::string_view line : base::splitLines(failed.out)) {
    if (!line.empty()) {
      EXPECT_TRUE(base::parseJson(line).has_value()) << line;
    }
  }
}

TEST_F(ConsoleOutput, OutputThatIsNotATerminalHasNoCarriageReturn) {
  const int64_t size = 3 * client::kChunkSize + 10;
  auto [link, path] = seeded(size);
  Ran r = run({"download", link, "-o", path}, false);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  size_t progressLines = 0;
  for (std::string_view line : base::splitLines(r.out)) progressLines += line.find(" MB") != std::string::npos;
  EXPECT_GE(progressLines, 1u);
  // A line at most every tenth of the way (the run is far shorter than 5 s
  // between lines), and the first and last.
  EXPECT_LE(progressLines, 14u) << r.out;
  EXPECT_NE(r.out.find("\nKestil > 下载完成：" + path + "\n"), std::string::npos) << r.out;

  // The same on a terminal rewrites its status line.
  std::filesystem::remove(path);
  Ran shown = run({"download", link, "-o", path}, true);
  ASSERT_TRUE(shown.status);
  EXPECT_NE(shown.out.find('\r'), std::string::npos);
}

}  // namespace
