// The preview's plumbing: which files get one, the capped capture of a
// child's output, the helper and ffmpeg runs and the freedesktop
// thumbnailers of the helper process.
#include "client/desktop/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/utf8.h"
#include "env_var.h"
#include "image_fixtures.h"
#include "process.h"
#include "temp_home.h"

using namespace kestil;
using client::PreviewKind;
using testsupport::decodeJPEG;
using testsupport::EnvVar;

namespace {

// Writes body as a /bin/sh script, marks it executable and returns the path so a call can name the
// helper inline; writing to the same path again replaces the script, which is how the tests change
// a helper's behaviour between cases.
std::string writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Binary mode keeps encoded image bytes exactly as given.
void writeFile(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each test gets its own temporary home, and dir() makes a 0700 folder directly under that home's
// root and returns its path.
class Previews : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::string dir(const std::string& name) {
    std::string p = home.root() + "/" + name;
    ::mkdir(p.c_str(), 0700);
    return p;
  }
};

}  // namespace

// The kind follows only the last path component's extension, in any letter case. A dot in a folder
// name counts for nothing, with either separator, and a name that is nothing but ".mp4" still
// counts as a video.
TEST(PreviewKind, ByLowerCasedExtension) {
  struct Row {
    const char* path;
    PreviewKind kind;
  } rows[] = {
      {"/a/photo.jpg", PreviewKind::Image},  {"/a/PHOTO.JPEG", PreviewKind::Image},
      {"x.Png", PreviewKind::Image},         {"anim.GIF", PreviewKind::Image},
      {"/v/clip.MP4", PreviewKind::Video},   {"c.mov", PreviewKind::Video},
      {"c.M4V", PreviewKind::Video},         {"c.avi", PreviewKind::Video},
      {"c.mkv", PreviewKind::Video},         {"c.WebM", PreviewKind::Video},
      {"C:\\v\\c.WMV", PreviewKind::Video},  {"/a/photo.webp", PreviewKind::None},
      {"/a.jpg/readme", PreviewKind::None},  {"C:\\a.png\\b", PreviewKind::None},
      {"noextension", PreviewKind::None},    {"/a/.mp4", PreviewKind::Video},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(client::previewKind(row.path), row.kind);
  }
}

// With the limit at L, L-1 bytes fit; adding "bc" would reach L+1, so the whole write is refused
// and the size stays L-1. Adding "b" reaches exactly L and is kept, and then even one more byte
// fails.
TEST(PreviewCapture, RefusesTheWriteThatWouldPassTheCap) {
  client::cappedPreviewBuffer b;
  ASSERT_TRUE(b.write(std::string(client::kPreviewCaptureLimit - 1, 'a')));
  auto over = b.write("bc");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "short buffer");
  EXPECT_EQ(b.bytes().size(), client::kPreviewCaptureLimit - 1) << "nothing of a refused write is kept";
  EXPECT_TRUE(b.write("b"));
  EXPECT_FALSE(b.write("c"));
  EXPECT_EQ(b.bytes().size(), client::kPreviewCaptureLimit);
}

// Output counts only when the helper exits with 0, is not killed by a signal and writes at most
// 262144 bytes (256 KiB); 262145 bytes already fail.
TEST_F(Previews, HelperOutputIsThePreviewOnlyWhenItEndsWellWithinTheCap) {
  struct Row {
    const char* name;
    const char* script;
    bool ok;
    size_t size;
  } rows[] = {
      {"bytes as they are", "printf 'JPEG'", true, 4},
      {"exactly 256 KiB", "head -c 262144 /dev/zero", true, 262144},
      {"one byte more", "head -c 262145 /dev/zero", false, 0},
      {"exit 1", "printf 'JPEG'; exit 1", false, 0},
      {"killed by a signal", "kill -9 $$", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same helper path is rewritten for every row.
    const std::string helper = writeScript(home.root() + "/helper", row.script);
    auto out = client::runThumbnailHelper(base::Context(), helper, "/v/clip.mp4");
    ASSERT_EQ(out.has_value(), row.ok) << (out ? "" : out.error().message());
    if (out) {
      EXPECT_EQ(out->size(), row.size);
    }
  }
  // A helper that does not exist is an error, not an empty preview.
  EXPECT_FALSE(client::runThumbnailHelper(base::Context(), home.root() + "/missing", "/v/clip.mp4"));

  // The helper sees exactly its flag and the path.
  const std::string args = home.root() + "/args";
  // The script writes its argument count and then each argument on a line of its own. The expected
  // "2", then the flag, then "/v/my clip.mp4" shows the path arrives as one argument with its
  // space, and nothing is split by a shell.
  writeScript(home.root() + "/helper", "printf '%s\\n' \"$#\" \"$@\" > " + args);
  ASSERT_TRUE(client::runThumbnailHelper(base::Context(), home.root() + "/helper", "/v/my clip.mp4"));
  EXPECT_EQ(base::readFile(args).value_or(""), "2\n--thumbnail-helper\n/v/my clip.mp4\n");
}

TEST_F(Previews, NothingTheHelperStartsOutlivesTheRun) {
  const std::string pidFile = home.root() + "/pid";
  // Reads the pid the helper script wrote. In /proc/<pid>/stat the state letter follows the
  // command name in parentheses, so ") Z " marks a zombie. An empty pid file gives false, so the
  // wait goes on until the script has written it.
  auto gone = [&] {
    std::string pid = base::trimSpace(base::readFile(pidFile).value_or(""));
    auto stat = base::readFile("/proc/" + pid + "/stat");
    // Reaped, or a zombie waiting for its new parent.
    return !pid.empty() && (!stat || stat->find(") Z ") != std::string::npos);
  };

  // The helper ends but leaves a child holding its output open: the run
  // still ends at once, and the child with it.
  writeScript(home.root() + "/helper", "sleep 60 & echo $! > " + pidFile + "; printf 'JPEG'");
  // The background sleep would last 60 s and holds the output pipe open, while the deadline is 30
  // s; success here shows the run finishes when the helper itself does.
  auto out = client::runThumbnailHelper(base::Context().withTimeout(std::chrono::seconds(30)),
                                        home.root() + "/helper", "/v/clip.mp4");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "JPEG");
  EXPECT_TRUE(testsupport::waitUntil(gone));

  // A hanging helper is ended with everything it started when the time is up.
  ::unlink(pidFile.c_str());
  // Here `wait` makes the helper itself block on its 60 s sleep, so only the 300 ms deadline can
  // end it.
  writeScript(home.root() + "/helper", "sleep 60 & echo $! > " + pidFile + "; wait");
  out = client::runThumbnailHelper(base::Context().withTimeout(std::chrono::milliseconds(300)),
                                   home.root() + "/helper", "/v/clip.mp4");
  ASSERT_FALSE(out);
  // A deadline gives DeadlineExceeded, while cancelling below gives Cancelled.
  EXPECT_TRUE(out.error().is(base::ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(testsupport::waitUntil(gone));

  // Cancelling works the same way. The last case's pid file goes first, or
  // the canceller could see it and cancel before the helper even starts.
  ::unlink(pidFile.c_str());
  base::Context ctx;
  // Cancels only once the pid file exists, that is after the helper has started its background
  // child.
  std::thread canceller([&] {
    testsupport::waitUntil([&] { return base::readFile(pidFile).has_value(); });
    ctx.cancel();
  });
  out = client::runThumbnailHelper(ctx, home.root() + "/helper", "/v/clip.mp4");
  // Joined before the checks, so the thread is done with ctx before ctx goes out of scope.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(base::ErrorKind::Cancelled));
  EXPECT_TRUE(testsupport::waitUntil(gone));
}

TEST_F(Previews, FfmpegFromThePathWithItsArgumentsAndTheCap) {
  const std::string bin = dir("bin");
  // PATH names only the empty bin folder, so no ffmpeg is found and the first call fails.
  EnvVar path("PATH", bin);
  auto missing = client::ffmpegVideoThumbnail(base::Context(), "/v/clip.mp4");
  ASSERT_FALSE(missing);

  const std::string frame = home.root() + "/frame.jpg";
  writeFile(frame, testsupport::encodeJPEG(640, 360));
  const std::string args = home.root() + "/args";
  // The fake ffmpeg records its arguments and prints a 640x360 JPEG to its output.
  writeScript(bin + "/ffmpeg", "printf '%s\\n' \"$@\" > " + args + "; /bin/cat " + frame);
  auto preview = client::ffmpegVideoThumbnail(base::Context(), "clip.MP4");
  ASSERT_TRUE(preview) << preview.error().message();
  auto d = decodeJPEG(*preview);
  // Although the fake emits 640x360, the result is 160x90: fitting into 160x120 while keeping the
  // aspect means dividing by 4.
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 90);
  // The relative path reaches ffmpeg made absolute, so it can never be read
  // as an option or a protocol.
  EXPECT_EQ(base::readFile(args).value_or(""),
            "-v\nerror\n-i\n" + std::filesystem::current_path().string() + "/clip.MP4\n-frames:v\n1\n-vf\n"
            "scale=160:120:force_original_aspect_ratio=decrease\n-f\nimage2pipe\n-vcodec\nmjpeg\npipe:1\n");

  // One byte over the 256 KiB cap gives the same "short buffer" error as the capture buffer.
  writeScript(bin + "/ffmpeg", "/usr/bin/head -c 262145 /dev/zero");
  auto over = client::ffmpegVideoThumbnail(base::Context(), "/v/clip.mp4");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "short buffer");

  // A complete frame followed by exit 1 is still rejected.
  writeScript(bin + "/ffmpeg", "/bin/cat " + frame + "; exit 1");
  EXPECT_FALSE(client::ffmpegVideoThumbnail(base::Context(), "/v/clip.mp4"));
}

TEST_F(Previews, DesktopThumbnailersForTheVideosType) {
  // Only this test's folders are searched, and ffmpeg plays no part here.
  EnvVar systemDirs("XDG_DATA_DIRS", dir("system"));
  const std::string thumbnailers = dir("xdg-data") + "/thumbnailers";
  ::mkdir(thumbnailers.c_str(), 0700);
  const std::string picture = home.root() + "/frame.png";
  writeFile(picture, testsupport::encodePNG(320, 180, [](int, int) { return testsupport::RGBA{0, 0, 255, 255}; }));
  const std::string args = home.root() + "/args";
  // The tool's path holds a space, so the Exec line quotes it. With "%i -o %o", $3 is the output
  // path, and the tool copies a 320x180 blue PNG there.
  const std::string tool = writeScript(home.root() + "/fake thumbnailer",
                                       "printf '%s\\n' \"$@\" > " + args + "; cp " + picture + " \"$3\"");
  const std::string video = home.root() + "/my clip.MP4";
  writeFile(video, "not really a video");

  // With no entry at all, the message says there is no provider.
  auto none = client::nativeVideoThumbnail(video);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "video has no thumbnail provider");

  auto entry = [&](const std::string& tryExec, const std::string& exec, const std::string& types) {
    writeFile(thumbnailers + "/fake.thumbnailer", "[Thumbnailer Entry]\nTryExec=" + tryExec + "\nExec=" + exec +
                                                      "\nMimeType=" + types + "\n");
  };
  const std::string quoted = "\"" + tool + "\"";
  // This entry lists only webm and matroska, and the .MP4 file is taken as video/mp4, so there is
  // still no provider.
  entry("/bin/sh", quoted + " %i -o %o -s %s \"--uri=%u\" %f %%", "video/webm;video/x-matroska;");
  none = client::nativeVideoThumbnail(video);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "video has no thumbnail provider");

  // The type matches but TryExec names a program that is not there, which gives a different
  // message from having no entry.
  entry("/no/such/program", quoted + " %i -o %o", "video/mp4;");
  auto absent = client::nativeVideoThumbnail(video);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "video thumbnail unavailable");

  // The same Exec now lists video/mp4. %s becomes 160, %u becomes a file URI with the space
  // written as %20, %% becomes a lone "%", and %f adds no argument, as the search below shows.
  entry("/bin/sh", quoted + " %i -o %o -s %s \"--uri=%u\" %f %%", "video/webm;video/mp4;");
  auto jpeg = client::nativeVideoThumbnail(video);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  // The PNG the tool wrote comes back as a JPEG scaled from 320x180 down to 160x90.
  auto d = decodeJPEG(*jpeg);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 90);
  std::string seen = base::readFile(args).value_or("");
  // The input path arrives as it is, and the output path is absolute.
  EXPECT_TRUE(seen.starts_with(video + "\n-o\n/")) << seen;
  EXPECT_NE(seen.find("\n-s\n160\n--uri=file://" + home.root() + "/my%20clip.MP4\n%\n"), std::string::npos) << seen;

  // The entry stays the same but the tool exits with 2, which gives the same "unavailable" message
  // as a missing program.
  writeScript(home.root() + "/fake thumbnailer", "exit 2");
  auto failed = client::nativeVideoThumbnail(video);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "video thumbnail unavailable");
}

// A helper killed by its parent cannot remove its folder; the next helper
// removes every such folder of a helper that is gone, and nothing else.
TEST_F(Previews, ThumbnailerFoldersOfDeadHelpersAreRemoved) {
  EnvVar systemDirs("XDG_DATA_DIRS", dir("system"));
  const std::string tmp = dir("tmp");
  EnvVar tmpdir("TMPDIR", tmp);
  const std::string thumbnailers = dir("xdg-data") + "/thumbnailers";
  ::mkdir(thumbnailers.c_str(), 0700);
  const std::string tool = writeScript(home.root() + "/thumbnailer", "exit 2");
  writeFile(thumbnailers + "/fake.thumbnailer",
            "[Thumbnailer Entry]\nExec=" + tool + " %i %o\nMimeType=video/mp4;\n");
  const std::string video = home.root() + "/clip.mp4";
  writeFile(video, "not really a video");

  // A process id that was just given back.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  namespace fs = std::filesystem;
  struct Row {
    std::string name;
    bool stays;
  } rows[] = {
      {"kestil-thumb-" + std::to_string(gone) + "-aaaaaa", false},
      {"kestil-thumb-" + std::to_string(::getpid()) + "-bbbbbb", true},  // a helper still at work
      {"kestil-thumb-cccccc", true},                                     // fresh, owner unknown
      {"kestil-thumb-dddddd", false},                                    // untouched for an hour
      {"other-" + std::to_string(gone) + "-eeeeee", true},
  };
  for (const Row& r : rows) {
    // Every folder holds a subfolder with a file, so removing one means removing it recursively.
    fs::create_directories(tmp + "/" + r.name + "/inner");
    writeFile(tmp + "/" + r.name + "/inner/thumbnail.png", "x");
  }
  // Only the top folder is backdated, not the things inside it.
  fs::last_write_time(tmp + "/kestil-thumb-dddddd", fs::file_time_type::clock::now() - std::chrono::hours(1));

  // The tool exits with 2, so the thumbnail fails, yet the cleanup still happens.
  EXPECT_FALSE(client::nativeVideoThumbnail(video));
  for (const Row& r : rows) EXPECT_EQ(fs::exists(tmp + "/" + r.name), r.stays) << r.name;
  // Its own folder went with it.
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(tmp)) left += entry.path().filename().string().starts_with("kestil-thumb-");
  // The two that are left are the live-pid folder and the fresh folder without a pid.
  EXPECT_EQ(left, 2u);
}
