// Which downloaded files the window may open with their default application.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "clientwindow/open_file.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::clientwindow;

namespace {

// Builds a task that by default looks like a completed download of `path`. Kind and status can be
// changed to make an upload or a failed task.
client::Task download(const std::string& path, const std::string& kind = "download",
                      const std::string& status = "completed") {
  client::Task t;
  t.Kind = kind;
  t.Status = status;
  t.Target = "https://kestil.example/d/abc";
  t.OutputPath = path;
  t.FinishedAt = "2025-03-14T09:30:00+08:00";
  return t;
}

}  // namespace

TEST(OpenFile, OnlyPlainFilesThisWindowDownloaded) {
  testsupport::TempHome home;
  const std::string dir = home.root();
  // Writes one byte, then chmod sets the exact mode regardless of umask.
  auto make = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir + "/" + name) << "x";
    ::chmod((dir + "/" + name).c_str(), mode);
    return dir + "/" + name;
  };
  const std::string plain = make("report.pdf", 0644);
  const std::string script = make("run.sh", 0744);
  // 0654 sets only the group execute bit, yet the file is refused just like the 0744 script.
  const std::string groupExec = make("tool", 0654);
  // The upper-case extension is still refused, so the suffix check ignores case.
  const std::string launcher = make("app.DESKTOP", 0644);
  const std::string link = dir + "/link.pdf";
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Row {
    std::string path;
    bool openable;
  };
  // The last row is four bytes with an embedded NUL.
  const Row rows[] = {{plain, true},     {script, false},     {groupExec, false},       {launcher, false},
                      {link, false},     {fifo, false},       {dir, false},             {dir + "/missing", false},
                      {"relative", false}, {std::string("/a\0b", 4), false}};
  for (const auto& r : rows) EXPECT_EQ(bool(checkOpenableFile(r.path)), r.openable) << r.path;

  // remember reports whether the task was kept: only completed downloads whose files pass the
  // check above. contains answers true only for kept paths.
  DownloadedFiles files;
  EXPECT_TRUE(files.remember(download(plain)));
  EXPECT_FALSE(files.remember(download(script)));
  EXPECT_FALSE(files.remember(download(launcher)));
  const std::string sent = make("sent.pdf", 0644);
  EXPECT_FALSE(files.remember(download(sent, "upload")));
  EXPECT_FALSE(files.remember(download(sent, "download", "failed")));
  EXPECT_TRUE(files.contains(plain));
  EXPECT_FALSE(files.contains(sent));
  EXPECT_FALSE(files.contains(script));
  EXPECT_FALSE(files.contains(link));
}
