// Preview images: any JPEG, PNG or GIF becomes a small JPEG that fits a
// 160 x 120 box, with transparent parts laid over white.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestil::thumbnail {

inline constexpr int kBoxWidth = 160;
inline constexpr int kBoxHeight = 120;
inline constexpr int kQuality = 82;
// Larger inputs are refused before anything is decoded.
inline constexpr size_t kMaxInputBytes = 32u << 20;
// Checked against the header, so a small file cannot ask for a huge canvas.
inline constexpr int64_t kMaxPixels = 32'000'000;

// Pixels as non-premultiplied RGBA rows, top to bottom, 4 bytes each.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The preview size for a w x h image: the box's width or height, the other
// side rounded down but never below 1.
Size fitSize(int64_t w, int64_t h);

// Decodes a JPEG, PNG or GIF (its first frame) and makes the preview.
base::Result<std::string> FromBytes(std::string_view data);
// Scales by nearest neighbour onto white and encodes the JPEG.
base::Result<std::string> FromImage(const Image& image);

}  // namespace kestil::thumbnail
