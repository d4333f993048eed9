// Previews reaching the reference service: pictures from the engine itself,
// videos through the real program's helper process, a desktop thumbnailer
// or ffmpeg, and uploads that succeed with no preview at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "devserver_fixture.h"
#include "env_var.h"
#include "image_fixtures.h"
#include "process.h"

using namespace kestil;
using testsupport::decodeJPEG;
using testsupport::EnvVar;

namespace {

// Fixture for the preview tests. Each test runs in its own home folder, and the helpers below
// either drive the engine in this process or start the built desktop program as a child process.
class Previews : public testsupport::DevServerTest {
 protected:
  // The setting is kept in a member rather than a local, so it holds for the whole test, including
  // every program the test starts.
  void SetUp() override {
    DevServerTest::SetUp();
    // No thumbnailer of this machine takes part unless a test installs one.
    ::mkdir(dir("system").c_str(), 0700);
    systemDirs = std::make_unique<EnvVar>("XDG_DATA_DIRS", dir("system"));
  }

  // Creates the folder if needed and returns its path. mkdir's result is ignored, so a second call
  // with the same name just returns the same path.
  std::string dir(const std::string& name) {
    std::string p = home.root() + "/" + name;
    ::mkdir(p.c_str(), 0700);
    return p;
  }

  // The stream is a temporary, so it is flushed and closed before the call returns; an existing
  // file is truncated.
  void write(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  // The preview the service stored for `id`; empty when there is none.
  std::string storedPreview(const std::string& id) {
    base::http::Client client;
    base::http::Request req;
    req.url = api + "/_test/files/" + id + "/thumbnail";
    // The answer is capped at 1 MiB. A failed fetch and any status other than 200 both come back
    // as an empty string.
    auto r = client.fetch(base::Context(), req, 1 << 20);
    return r && r->status == 200 ? r->body : "";
  }

  // Copies every recorded request on the preview upload path, in the order the server recorded
  // them.
  std::vector<nlohmann::json> previewRequests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : received("/api/upload/thumbnail/")) out.push_back(r);
    return out;
  }

  // A one-second clip made with the real ffmpeg.
  std::string makeVideo(const std::string& name, const std::string& size) {
    // A missing ffmpeg fails the test but does not stop it, so the run below then fails as well.
    const std::string ffmpeg = base::lookPath("ffmpeg");
    EXPECT_FALSE(ffmpeg.empty()) << "scripts/install-deps installs ffmpeg for these tests";
    const std::string path = home.root() + "/" + name;
    // The lavfi testsrc source gives 5 frames per second for one second, encoded as MPEG-4 in an
    // MP4 container at the requested size. `-y` overwrites any earlier clip with the same name.
    auto code = base::runProcess(base::Context().withTimeout(std::chrono::seconds(60)),
                                 {{ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=5",
                                   "-t", "1", "-c:v", "mpeg4", "-f", "mp4", "-y", path},
                                  {}});
    EXPECT_TRUE(code && *code == 0);
    return path;
  }

  // A thumbnailer for MP4 videos that hands out a 320 x 180 picture.
  void installThumbnailer() {
    // The picture is blue and 320 x 180. At half size it gives the 160 x 90 preview that the tests
    // expect.
    const std::string picture = home.root() + "/frame.png";
    write(picture, testsupport::encodePNG(320, 180, [](int, int) { return testsupport::RGBA{0, 0, 255, 255}; }));
    const std::string tool = home.root() + "/fake-thumbnailer";
    // The script ignores its input. It copies the picture to its second argument, which the Exec
    // line below fills with the output path (%o).
    write(tool, "#!/bin/sh\n/bin/cp " + picture + " \"$2\"\n");
    ::chmod(tool.c_str(), 0755);
    const std::string folder = dir("xdg-data") + "/thumbnailers";
    ::mkdir(folder.c_str(), 0700);
    // TryExec and the copy both use absolute paths, so the thumbnailer still runs when a test
    // empties PATH.
    write(folder + "/fake.thumbnailer",
          "[Thumbnailer Entry]\nTryExec=/bin/sh\nExec=" + tool + " %i %o %s\nMimeType=video/mp4;\n");
  }

  // Outcome of one run of the program. exitCode stays -1 when the process did not exit normally,
  // for example when a signal killed it.
  struct Run {
    int exitCode = -1;
    std::string output;
  };
  Run runProgram(const std::vector<std::string>& args) {
    // Each run gets its own numbered log, so a later run in the same test never overwrites an
    // earlier run's output.
    const std::string log = home.root() + "/console-" + std::to_string(++runs) + ".log";
    pid_t pid = testsupport::startProgram(KESTIL_DESKTOP_BIN, args, log);
    int status = testsupport::waitExit(pid, std::chrono::seconds(60));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, base::readFile(log).value_or("")};
  }

  // Uploads `path` with the real program and returns the file id taken from the link it prints, or
  // "" when no link appears.
  std::string uploadWithProgram(const std::string& path) {
    // The program reads config.json for this server.
    edit([this](client::Config& c) {
      c.Language = "zh-CN";
      c.Server = api;
    });
    Run r = runProgram({"upload", path});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::smatch m;
    std::regex link(std::regex_replace(api, std::regex(R"([.])"), R"(\.)") + "/d/([A-Za-z0-9_-]+)");
    EXPECT_TRUE(std::regex_search(r.output, m, link)) << r.output;
    return m.size() > 1 ? m[1].str() : "";
  }

  // Decodes what the service stored as a JPEG. A missing preview decodes from an empty string, so
  // the size checks fail.
  void expectPreview(const std::string& id, int width, int height) {
    auto d = decodeJPEG(storedPreview(id));
    EXPECT_EQ(d.width, width);
    EXPECT_EQ(d.height, height);
  }

  std::unique_ptr<EnvVar> systemDirs;
  int runs = 0;
};

}  // namespace

// The expected sizes fit each picture inside 160 x 120 and keep its shape. 4000 x 3000 shrinks to
// 160 x 120. The 1 x 1000 strip is limited by its height to 120, and its width stays at one pixel
// instead of rounding down to zero.
TEST_F(Previews, PicturesGetAPreviewSentWithTheSessionToken) {
  struct Row {
    const char* name;
    std::string bytes;
    int width, height;
  } rows[] = {
      {"photo.JPG", testsupport::encodeJPEG(4000, 3000), 160, 120},
      {"strip.png", testsupport::encodePNG(1, 1000, [](int, int) { return testsupport::RGBA{}; }), 1, 120},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing before each row makes the checks below count only this row's requests.
    server->clearRequests();
    const std::string path = home.root() + "/" + row.name;
    write(path, row.bytes);
    auto id = engine.Upload(base::Context(), path);
    ASSERT_TRUE(id) << id.error().message();
    expectPreview(*id, row.width, row.height);
    auto sent = previewRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "PUT");
    EXPECT_EQ(sent[0]["status"], 204);
    EXPECT_EQ(headerOf(sent[0], "Content-Type"), "image/jpeg");
    EXPECT_TRUE(headerOf(sent[0], "Upload-Token").has_value());
  }

  // Other files, and pictures that cannot be decoded, send nothing.
  server->clearRequests();
  // The text file is not a picture, and broken.png has a picture's name but bytes that cannot be
  // decoded. Both must still upload.
  for (const char* name : {"notes.txt", "broken.png"}) {
    write(home.root() + "/" + name, "not a picture at all");
    ASSERT_TRUE(engine.Upload(base::Context(), home.root() + "/" + name));
  }
  EXPECT_TRUE(previewRequests().empty());
}

TEST_F(Previews, AVideoGetsItsFirstFrameThroughFfmpeg) {
  // This test does not empty PATH, so the program can find ffmpeg. The 320 x 240 clip gives a 160
  // x 120 preview.
  const std::string id = uploadWithProgram(makeVideo("clip.MP4", "320x240"));
  expectPreview(id, 160, 120);
}

TEST_F(Previews, AVideoGetsTheDesktopThumbnailersPicture) {
  installThumbnailer();
  // With an empty PATH ffmpeg cannot be found, so only the installed thumbnailer can produce the
  // 160 x 90 preview.
  EnvVar path("PATH", dir("empty-bin"));
  const std::string video = home.root() + "/clip.mp4";
  write(video, "the fake thumbnailer never reads this");
  const std::string id = uploadWithProgram(video);
  expectPreview(id, 160, 90);
}

TEST_F(Previews, AVideoWithoutAnyPreviewStillUploads) {
  // With no thumbnailer and no ffmpeg, the upload must succeed and send no preview request.
  EnvVar path("PATH", dir("empty-bin"));
  const std::string video = home.root() + "/clip.mp4";
  write(video, "no thumbnailer and no ffmpeg can read this");
  const std::string id = uploadWithProgram(video);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(previewRequests().empty());
  EXPECT_EQ(storedPreview(id), "");
}

// A thumbnailer that hangs, and leaves a process of its own behind: the
// upload ends on time without a preview, and neither process nor the
// helper's folder outlives the program.
TEST_F(Previews, AHangingThumbnailerEndsWithItsHelper) {
  // TMPDIR points into the test home, so the loop at the end can look for a helper folder left
  // behind.
  const std::string tmp = dir("tmp");
  EnvVar tmpdir("TMPDIR", tmp);
  EnvVar path("PATH", dir("empty-bin"));
  const std::string pids = home.root() + "/thumbnailer-pids";
  const std::string tool = home.root() + "/hanging-thumbnailer";
  // The script records its own pid, then the pid of a 40-second sleep started in the background,
  // and waits for it. Neither line would end on its own within the test's time limits.
  write(tool, "#!/bin/sh\necho $$ > " + pids + "\n/bin/sleep 40 &\necho $! >> " + pids + "\nwait\n");
  ::chmod(tool.c_str(), 0755);
  const std::string folder = dir("xdg-data") + "/thumbnailers";
  ::mkdir(folder.c_str(), 0700);
  write(folder + "/hang.thumbnailer", "[Thumbnailer Entry]\nExec=" + tool + " %i %o\nMimeType=video/mp4;\n");
  const std::string video = home.root() + "/clip.mp4";
  write(video, "never read");

  const std::string id = uploadWithProgram(video);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(storedPreview(id), "");
  const std::string started = base::readFile(pids).value_or("");
  // Two lines means both processes started: the script and its sleep.
  ASSERT_EQ(std::count(started.begin(), started.end(), '\n'), 2) << started;
  for (size_t at = 0; at < started.size();) {
    const size_t nl = started.find('\n', at);
    const int pid = std::stoi(started.substr(at, nl - at));
    at = nl + 1;
    // Gone, or a zombie that only waits for whoever adopted it.
    auto ended = [pid] {
      // In /proc/<pid>/stat the state letter follows the ")" that closes the command name and one
      // space. rfind is used because the name itself may contain ")". A file that cannot be read
      // means the process is gone.
      std::string stat = base::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
      size_t close = stat.rfind(')');
      return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
    };
    EXPECT_TRUE(testsupport::waitUntil(ended, std::chrono::seconds(5))) << pid;
  }
  // Any entry whose name starts with "kestil-thumb-" would be a helper folder that outlived the
  // program.
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("kestil-thumb-")) << entry.path();
  }
}

TEST_F(Previews, HelperModeOnlyWithExactlyTheFlagAndAPath) {
  installThumbnailer();
  const std::string video = home.root() + "/clip.mp4";
  write(video, "read by the fake thumbnailer only");

  // The exact form is the flag followed by one path. The program then prints only the preview,
  // which the installed thumbnailer makes 160 x 90.
  Run made = runProgram({"--thumbnail-helper", video});
  EXPECT_EQ(made.exitCode, 0);
  // Standard output and error together hold the JPEG and nothing else.
  auto d = decodeJPEG(made.output);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 90);

  // A file that does not exist ends with exit code 1 and prints nothing at all.
  Run failed = runProgram({"--thumbnail-helper", home.root() + "/missing.webm"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.output, "");

  // Any other form is a normal start, which refuses the unknown option.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--thumbnail-helper"},
                                               std::vector<std::string>{"--thumbnail-helper", video, "again"}}) {
    SCOPED_TRACE(args.size());
    Run normal = runProgram(args);
    EXPECT_EQ(normal.exitCode, 1);
    // Only a normal start prints this text, so finding it shows that neither form entered helper
    // mode.
    EXPECT_NE(normal.output.find("Kestil > "), std::string::npos) << normal.output;
  }
}
