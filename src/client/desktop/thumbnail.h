// Previews of uploaded pictures and videos, made on this machine. Everything
// here is best effort: callers get errors back, users never see them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestil::client {

enum class PreviewKind { None, Image, Video };

// By the lower-cased extension after the last "/" or "\".
PreviewKind previewKind(std::string_view path);

inline constexpr size_t kPreviewCaptureLimit = 262144;

// Holds a child's standard output up to kPreviewCaptureLimit bytes. A write
// that would go past it is refused whole, which fails the child's run.
class cappedPreviewBuffer {
 public:
  base::Status write(std::string_view piece);
  const std::string& bytes() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

// For the first line of main in both client programs: when this process was
// started as "<program> --thumbnail-helper <video>", makes the preview, writes
// it to standard output and answers true (the program then ends with 0);
// on failure the process ends at once with 1 and writes nothing.
bool HandleThumbnailHelper();

// Runs this program's own file in helper mode under `ctx` and returns what it
// printed: the preview JPEG.
base::Result<std::string> platformVideoThumbnail(const base::Context& ctx, std::string_view path);
// The same with another helper program; platformVideoThumbnail passes its own.
base::Result<std::string> runThumbnailHelper(const base::Context& ctx, const std::string& helper,
                                             std::string_view path);
// The first frame through the ffmpeg found on PATH.
base::Result<std::string> ffmpegVideoThumbnail(const base::Context& ctx, std::string_view path);
// The desktop's own thumbnail route; called inside the helper process.
base::Result<std::string> nativeVideoThumbnail(std::string_view path);

}  // namespace kestil::client
