// Small pictures made in the test itself, and a reader for the previews that
// come back, so no binary fixtures live in the repository.
#pragma once

#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kestil::testsupport {

// Four bytes in red, green, blue, alpha order, which encodePNG copies whole with memcpy to match
// PNG_FORMAT_RGBA; alpha defaults to opaque.
struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

inline std::string encodePNG(int w, int h, const std::function<RGBA(int x, int y)>& pixel) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      RGBA p = pixel(x, y);
      // Pixel (x, y) starts at byte (y * w + x) * 4; for w = 3, pixel (1, 2) starts at byte 28.
      std::memcpy(&rgba[(static_cast<size_t>(y) * w + x) * 4], &p, 4);
    }
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, given no buffer, only reports the needed size; the second writes into a buffer
  // of that size, and the resize trims it to what was written. Either failure gives an empty
  // string.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// A one-colour JPEG; big ones stay small on disk.
inline std::string encodeJPEG(int w, int h, RGBA colour = {200, 120, 40, 255}) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = colour.r;
    rgb[i + 1] = colour.g;
    rgb[i + 2] = colour.b;
  }
  tjhandle h2 = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Pitch 0 makes TurboJPEG take w * 3 bytes per row; it allocates buf itself, which is why tjFree
  // releases it below.
  tjCompress2(h2, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(h2);
  return out;
}

// Holds a decoded picture as packed RGB, three bytes per pixel, row by row.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  // Alpha is always reported as 255, since the decoded data carries none; x and y must lie within
  // width and height.
  RGBA at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2], 255};
  }
};

// Width 0 when the bytes are not a JPEG.
inline Decoded decodeJPEG(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  // The header is read first so width and height can size the buffer; a failure there or in the
  // body resets d, leaving width 0.
  if (tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    if (tjDecompress2(h, data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) d = {};
  } else {
    d = {};
  }
  tjDestroy(h);
  return d;
}

}  // namespace kestil::testsupport
