// The decoders and the encoder behind FromBytes and FromImage, one file per
// format so each library stays at its own edge.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "thumbnail/thumbnail.h"

namespace kestil::thumbnail {

enum class Format { Unknown, JPEG, PNG, GIF };

Format sniff(std::string_view data);

// Width and height from the header alone; an error when it cannot be read.
base::Result<Size> jpegSize(std::string_view data);
base::Result<Size> pngSize(std::string_view data);
base::Result<Size> gifSize(std::string_view data);

// Whole decodes; errors carry the library's own text.
base::Result<Image> decodeJPEG(std::string_view data);
base::Result<Image> decodePNG(std::string_view data);
base::Result<Image> decodeGIF(std::string_view data);

// The RGB channels of an opaque image as a baseline JPEG.
base::Result<std::string> encodeJPEG(const Image& image, int quality);

}  // namespace kestil::thumbnail
