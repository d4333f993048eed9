// JPEG through libjpeg-turbo's TurboJPEG interface, which reports errors as
// values instead of jumping out of the caller.
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "thumbnail/codec.h"

namespace kestil::thumbnail {

namespace {

struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

struct BufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

base::Error tjError(void* handle) { return base::Error(std::string("jpeg: ") + tjGetErrorStr2(handle)); }

const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }

struct Header {
  Size size;
  int colorspace = 0;
};

base::Result<Header> readHeader(void* h, std::string_view data) {
  Header out;
  int subsamp = 0;
  if (tjDecompressHeader3(h, bytes(data), static_cast<unsigned long>(data.size()), &out.size.width,
                          &out.size.height, &subsamp, &out.colorspace) != 0) {
    return std::unexpected(tjError(h));
  }
  return out;
}

// Whether an APP14 "Adobe" segment comes before the first scan. Such files
// (those of every common print tool) store CMYK inverted: 255 is no ink.
bool hasAdobeMarker(std::string_view data) {
  size_t at = 2;  // after the start of image
  while (at + 4 <= data.size()) {
    if (static_cast<unsigned char>(data[at]) != 0xFF) return false;
    const auto marker = static_cast<unsigned char>(data[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // start of scan, end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const size_t length = (static_cast<size_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
                          static_cast<unsigned char>(data[at + 3]);
    if (length < 2) return false;
    if (marker == 0xEE && length >= 7 && data.substr(at + 4, 5) == "Adobe") return true;
    at += 2 + length;
  }
  return false;
}

// CMYK to RGB without a colour profile: each ink takes its share of the
// light the black ink leaves.
void cmykToRGBA(std::vector<uint8_t>& pixels, bool inverted) {
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
    unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Now 255 stands for no ink.
    pixels[i] = static_cast<uint8_t>((c * k + 127) / 255);
    pixels[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    pixels[i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
    pixels[i + 3] = 255;
  }
}

}  // namespace

base::Result<Size> jpegSize(std::string_view data) {
  Handle h(tjInitDecompress());
  if (!h) return base::fail("jpeg: decoder unavailable");
  auto header = readHeader(h.get(), data);
  if (!header) return std::unexpected(header.error());
  return header->size;
}

base::Result<Image> decodeJPEG(std::string_view data) {
  Handle h(tjInitDecompress());
  if (!h) return base::fail("jpeg: decoder unavailable");
  auto header = readHeader(h.get(), data);
  if (!header) return std::unexpected(header.error());
  Image img{header->size.width, header->size.height, {}};
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  // The decoder gives CMYK files only as CMYK; they are converted here.
  const bool cmyk = header->colorspace == TJCS_CMYK || header->colorspace == TJCS_YCCK;
  // A progressive file with thousands of scans costs time out of all
  // proportion to its size; such a file gets no preview.
  const int flags = TJFLAG_LIMITSCANS;
  if (tjDecompress2(h.get(), bytes(data), static_cast<unsigned long>(data.size()), img.rgba.data(), img.width, 0,
                    img.height, cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0 &&
      tjGetErrorCode(h.get()) == TJERR_FATAL) {
    return std::unexpected(tjError(h.get()));
  }
  if (cmyk) cmykToRGBA(img.rgba, hasAdobeMarker(data));
  return img;
}

base::Result<std::string> encodeJPEG(const Image& image, int quality) {
  Handle h(tjInitCompress());
  if (!h) return base::fail("jpeg: encoder unavailable");
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const int rc = tjCompress2(h.get(), image.rgba.data(), image.width, 0, image.height, TJPF_RGBA, &out, &outSize,
                             TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, BufferFree> owned(out);
  if (rc != 0) return std::unexpected(tjError(h.get()));
  return std::string(reinterpret_cast<const char*>(out), outSize);
}

}  // namespace kestil::thumbnail
