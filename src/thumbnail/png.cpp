// PNG through libpng's simplified interface: no setjmp reaches our frames,
// and every colour type, bit depth and palette arrives as 8-bit RGBA.
#include <png.h>

#include <cstring>

#include "thumbnail/codec.h"

namespace kestil::thumbnail {

namespace {

// png_image_free is safe on an image in any state, so one guard covers
// every way out.
struct Reader {
  png_image image;
  Reader() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~Reader() { png_image_free(&image); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  base::Status begin(std::string_view data) {
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return failed();
    return {};
  }
  base::Status failed() const { return base::fail(std::string("png: ") + image.message); }
};

}  // namespace

// Straight from the header chunk, which must come first: libpng would read
// on to the first image data before it tells the size.
base::Result<Size> pngSize(std::string_view data) {
  if (data.size() < 24 || data.substr(12, 4) != "IHDR") return base::fail("png: missing header chunk");
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  const uint32_t w = be32(16), h = be32(20);
  if (w > INT32_MAX || h > INT32_MAX) return base::fail("png: image too large");
  return Size{static_cast<int>(w), static_cast<int>(h)};
}

base::Result<Image> decodePNG(std::string_view data) {
  Reader r;
  if (auto st = r.begin(data); !st) return std::unexpected(st.error());
  if (r.image.width > INT32_MAX || r.image.height > INT32_MAX) return base::fail("png: image too large");
  r.image.format = PNG_FORMAT_RGBA;
  Image img{static_cast<int>(r.image.width), static_cast<int>(r.image.height), {}};
  img.rgba.resize(PNG_IMAGE_SIZE(r.image));
  if (!png_image_finish_read(&r.image, nullptr, img.rgba.data(), 0, nullptr)) return std::unexpected(r.failed().error());
  return img;
}

}  // namespace kestil::thumbnail
