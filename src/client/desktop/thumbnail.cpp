// The preview sent after a plain upload of a picture or a video: made here
// within 8 seconds, sent with the session's token, and silent whatever
// happens.
#include "client/desktop/thumbnail.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"
#include "thumbnail/thumbnail.h"

namespace kestil::client {

namespace {

// One deadline for the whole preview: making it, whether from a file or a video, and the upload
// that follows all run under this context.
constexpr auto kPreviewLimit = std::chrono::seconds(8);
// At most this many bytes of the server's answer are read before reading stops.
constexpr size_t kAnswerDiscardLimit = 4096;
// The first argument that HandleThumbnailHelper looks for and runThumbnailHelper passes to the
// child.
constexpr const char* kHelperFlag = "--thumbnail-helper";

// Only a regular file is read, so that a pipe or a device put at the path
// can neither hold the upload up nor feed it endless bytes.
base::Result<std::string> readAtMost(const std::string& path, size_t limit) {
  auto fd = openSource(path);
  if (!fd) return std::unexpected(fd.error());
  auto info = openFileInfo(fd->get(), path);
  if (!info) return std::unexpected(info.error());
  // A path naming a pipe or device fails here before any byte is read.
  if (!info->regular) return base::fail("not a regular file: " + path);
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Each read asks only for what is left, so the result never goes past limit; with limit 100000
    // the reads are 65536 bytes and then 34464.
    auto n = readSome(fd->get(), buf, std::min(sizeof buf, limit - out.size()), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Captures a child's standard output; a non-zero exit or a refused capture
// is a failed attempt.
base::Result<std::string> capture(const base::Context& ctx, std::vector<std::string> argv) {
  cappedPreviewBuffer buffer;
  // The program name is copied before argv is moved into runProcess, so the exit-status message
  // can still name it, for example "ffmpeg exited with status 1".
  const std::string program = argv.front();
  auto code = base::runProcess(ctx, {std::move(argv), [&](std::string_view piece) { return buffer.write(piece); }});
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return base::fail(base::baseName(program) + " exited with status " + std::to_string(*code));
  return buffer.take();
}

bool writeToOutput(std::string_view bytes) {
  // True only when every byte was written and flushed; otherwise the helper exits with 1, so the
  // parent sees a failed run.
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

base::Result<std::string> videoPreview(const base::Context& ctx, std::string_view path) {
  auto native = platformVideoThumbnail(ctx, path);
  // The helper is tried first; ffmpeg runs only when it fails, under the same context and so
  // within whatever time is left.
  if (native) return native;
  return ffmpegVideoThumbnail(ctx, path);
}

}  // namespace

PreviewKind previewKind(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  // A dot before the last separator is part of a folder name: "a.b/c" and "notes" both give None.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return PreviewKind::None;
  // The extension keeps its dot, so "Photos/IMG.JPG" gives ".jpg" and an Image.
  const std::string ext = base::toLowerASCII(path.substr(dot));
  for (const char* e : {".jpg", ".jpeg", ".png", ".gif"}) {
    if (ext == e) return PreviewKind::Image;
  }
  for (const char* e : {".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm", ".wmv"}) {
    if (ext == e) return PreviewKind::Video;
  }
  return PreviewKind::None;
}

base::Status cappedPreviewBuffer::write(std::string_view piece) {
  // Written as a subtraction from the limit so the check cannot overflow; data_ never grows past
  // the limit, so that subtraction cannot wrap.
  if (piece.size() > kPreviewCaptureLimit - data_.size()) return base::fail("short buffer");
  data_.append(piece);
  return {};
}

bool HandleThumbnailHelper() {
  const std::vector<std::string> args = base::commandLine();
  // Anything other than exactly the program, the flag and one path returns false, and the program
  // starts normally.
  if (args.size() != 3 || args[1] != kHelperFlag) return false;
  auto jpeg = nativeVideoThumbnail(args[2]);
  if (!jpeg || !writeToOutput(*jpeg)) std::exit(1);
  return true;
}

base::Result<std::string> platformVideoThumbnail(const base::Context& ctx, std::string_view path) {
  auto self = base::selfExecutable();
  if (!self) return std::unexpected(self.error());
  return runThumbnailHelper(ctx, *self, path);
}

base::Result<std::string> runThumbnailHelper(const base::Context& ctx, const std::string& helper,
                                             std::string_view path) {
  return capture(ctx, {helper, kHelperFlag, std::string(path)});
}

base::Result<std::string> ffmpegVideoThumbnail(const base::Context& ctx, std::string_view path) {
  const std::string ffmpeg = base::lookPath("ffmpeg");
  if (ffmpeg.empty()) return base::fail("ffmpeg not found");
  // An absolute path always begins with "/", so ffmpeg can never read it as
  // a protocol ("concat:", "http:") or an option.
  std::error_code ec;
  // An error from absolute() fails the attempt before ffmpeg is started.
  const std::string input = std::filesystem::absolute(std::filesystem::path(path), ec).string();
  if (ec) return base::fail(ec.message());
  // Decodes one frame, scaled to fit within 160 by 120 with its aspect ratio kept, and writes it
  // as MJPEG to standard output.
  auto frame = capture(ctx, {ffmpeg, "-v", "error", "-i", input, "-frames:v", "1", "-vf",
                             "scale=160:120:force_original_aspect_ratio=decrease", "-f", "image2pipe", "-vcodec",
                             "mjpeg", "pipe:1"});
  if (!frame) return frame;
  // The frame goes through the same thumbnail::FromBytes step as a picture file.
  return thumbnail::FromBytes(*frame);
}

void uploadLocalThumbnail(const EngineCore& engine, const base::Context& ctx, std::string_view path,
                          std::string_view id, std::string_view uploadToken) {
  // Without an upload token, a saved, non-empty key is required; otherwise the function returns at
  // once.
  if (uploadToken.empty()) {
    auto saved = engine.key();
    if (!saved || saved->empty()) return;
  }
  const PreviewKind kind = previewKind(path);
  if (kind == PreviewKind::None) return;
  const base::Context limited = ctx.withTimeout(kPreviewLimit);
  // Starts out failed, so only a branch that succeeds yields a preview.
  base::Result<std::string> jpeg = base::fail("");
  if (kind == PreviewKind::Image) {
    // One byte more than the input cap is read, so a file larger than the cap shows as too large
    // without being read whole.
    auto bytes = readAtMost(std::string(path), thumbnail::kMaxInputBytes + 1);
    if (!bytes) return;
    jpeg = thumbnail::FromBytes(*bytes);
  } else {
    jpeg = videoPreview(limited, path);
  }
  // A preview that arrives after the deadline is dropped rather than uploaded.
  if (!jpeg || jpeg->empty() || limited.done()) return;

  base::http::Request req;
  req.method = "PUT";
  // The id is escaped as one path segment, so a "/" inside it cannot change the route.
  req.url = engine.server() + "/api/upload/thumbnail/" + base::escapePathSegment(id);
  req.headers = {{"Content-Type", "image/jpeg"}};
  // The token header is sent only when a token was given.
  if (!uploadToken.empty()) req.headers.emplace_back("Upload-Token", std::string(uploadToken));
  req.body = *jpeg;
  req.contentLength = static_cast<int64_t>(jpeg->size());
  size_t read = 0;
  base::http::ResponseHandler handler;
  handler.onBody = [&](std::string_view piece) {
    read += piece.size();
    // Returning false stops reading once 4096 bytes have arrived.
    return read < kAnswerDiscardLimit;
  };
  // The answer changes nothing: a server without previews still has the file.
  [[maybe_unused]] auto answer = engine.request(limited, std::move(req), handler);
}

}  // namespace kestil::client
