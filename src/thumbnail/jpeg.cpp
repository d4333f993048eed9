// JPEG through libjpeg-turbo's TurboJPEG interface, which reports errors as
// values instead of jumping out of the caller.
#include <turbojpeg.h>

#include <memory>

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

}  // namespace

base::Result<Size> jpegSize(std::string_view data) {
  Handle h(tjInitDecompress());
  if (!h) return base::fail("jpeg: decoder unavailable");
  int w = 0, ht = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), bytes(data), static_cast<unsigned long>(data.size()), &w, &ht, &subsamp,
                          &colorspace) != 0) {
    return std::unexpected(tjError(h.get()));
  }
  return Size{w, ht};
}

base::Result<Image> decodeJPEG(std::string_view data) {
  auto size = jpegSize(data);
  if (!size) return std::unexpected(size.error());
  Handle h(tjInitDecompress());
  if (!h) return base::fail("jpeg: decoder unavailable");
  Image img{size->width, size->height, {}};
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  // A progressive file with thousands of scans costs time out of all
  // proportion to its size; such a file gets no preview.
  const int flags = TJFLAG_LIMITSCANS;
  if (tjDecompress2(h.get(), bytes(data), static_cast<unsigned long>(data.size()), img.rgba.data(), img.width, 0,
                    img.height, TJPF_RGBA, flags) != 0 &&
      tjGetErrorCode(h.get()) == TJERR_FATAL) {
    return std::unexpected(tjError(h.get()));
  }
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
