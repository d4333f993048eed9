// Checks, scaling and blending; the formats themselves live in jpeg.cpp,
// png.cpp and gif.cpp.
#include "thumbnail/thumbnail.h"

#include <algorithm>
#include <cstring>

#include "thumbnail/codec.h"

namespace kestil::thumbnail {

// Only the leading signature bytes are checked; anything else is Unknown, which FromBytes refuses
// with its default error.
Format sniff(std::string_view data) {
  if (data.starts_with("\xFF\xD8\xFF")) return Format::JPEG;
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return Format::PNG;
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return Format::GIF;
  return Format::Unknown;
}

// Aspect ratios are compared by cross-multiplying, e.g. 1000 x 500 gives 500*160 < 1000*120, so
// the width is fixed: {160, 80}; 100 x 1000 gives {12, 120}.
Size fitSize(int64_t w, int64_t h) {
  // Integer arithmetic throughout, so every platform picks the same size.
  if (h * kBoxWidth < w * kBoxHeight) {
    return {kBoxWidth, static_cast<int>(std::max<int64_t>(1, h * kBoxWidth / w))};
  }
  return {static_cast<int>(std::max<int64_t>(1, w * kBoxHeight / h)), kBoxHeight};
}

base::Result<std::string> FromBytes(std::string_view data) {
  if (data.size() > kMaxInputBytes) return base::fail("image too large for preview");
  const Format format = sniff(data);
  // The default failure covers Unknown, since no branch below replaces it.
  base::Result<Size> size = base::fail("unsupported image dimensions");
  if (format == Format::JPEG) size = jpegSize(data);
  if (format == Format::PNG) size = pngSize(data);
  if (format == Format::GIF) size = gifSize(data);
  if (!size || size->width <= 0 || size->height <= 0 ||
      static_cast<int64_t>(size->width) * size->height > kMaxPixels) {
    return base::fail("unsupported image dimensions");
  }
  // Reached only for the three known formats, so the last branch is GIF.
  base::Result<Image> image = format == Format::JPEG  ? decodeJPEG(data)
                              : format == Format::PNG ? decodePNG(data)
                                                      : decodeGIF(data);
  if (!image) return std::unexpected(image.error());
  return FromImage(*image);
}

base::Result<std::string> FromImage(const Image& image) {
  const int64_t w = image.width;
  const int64_t h = image.height;
  if (w <= 0 || h <= 0 || image.rgba.size() != static_cast<size_t>(w * h * 4)) return base::fail("invalid image");
  const Size out = fitSize(w, h);
  // The canvas starts as opaque white, and its alpha is never changed.
  Image canvas{out.width, out.height, std::vector<uint8_t>(static_cast<size_t>(out.width) * out.height * 4, 255)};
  for (int64_t y = 0; y < out.height; ++y) {
    // Nearest neighbour rounding down, e.g. h = 1000 and 120 output rows put row 119 on source row
    // 991.
    const int64_t sy = y * h / out.height;
    for (int64_t x = 0; x < out.width; ++x) {
      const int64_t sx = x * w / out.width;
      const uint8_t* src = &image.rgba[static_cast<size_t>((sy * w + sx) * 4)];
      uint8_t* dst = &canvas.rgba[static_cast<size_t>((y * out.width + x) * 4)];
      // Source over an opaque white pixel: the result stays opaque.
      const unsigned a = src[3];
      // Rounded blend, e.g. alpha 128 over black gives (0 + 255*127 + 127) / 255 = 127.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + 255u * (255u - a) + 127u) / 255u);
    }
  }
  return encodeJPEG(canvas, kQuality);
}

}  // namespace kestil::thumbnail
