// GIF through giflib's record interface. Only the first frame is decoded, so
// an animation costs no more than a still picture.
#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "thumbnail/codec.h"

namespace kestil::thumbnail {

namespace {

// State for giflib's read callback; pos never passes data.size().
struct MemoryInput {
  std::string_view data;
  size_t pos = 0;
};

// Copies at most what is left, so near the end it returns fewer bytes than asked (0 at the end)
// instead of reading past the data.
int readMemory(GifFileType* gif, GifByteType* buf, int size) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(size), in->data.size() - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using Gif = std::unique_ptr<GifFileType, GifClose>;

// GifErrorString gives no text for unknown codes; such codes get a fixed message.
base::Error gifError(int code) {
  const char* text = GifErrorString(code);
  return base::Error(std::string("gif: ") + (text ? text : "cannot decode"));
}

// The GIF keeps a pointer to in as its UserData, so in must outlive the result; both callers keep
// it in the same scope as the handle.
base::Result<Gif> open(MemoryInput& in) {
  int err = 0;
  Gif gif(DGifOpen(&in, readMemory, &err));
  if (!gif) return std::unexpected(gifError(err));
  return gif;
}

// Reads records up to the first image descriptor, keeping the transparent
// index of a graphic control block met on the way.
base::Status toFirstImage(GifFileType* gif, int& transparent) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      return {};
    }
    if (type == TERMINATE_RECORD_TYPE) return base::fail("gif: no image");
    // Records other than extensions are skipped; an extension's sub-blocks must be read to the end
    // before the next record type can be read.
    if (type != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    GraphicsControlBlock gcb{};
    // block[0] is the block's length byte and its data follows; the last graphic control block
    // before the image sets the transparent index.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
      transparent = gcb.TransparentColor;
    }
    while (block) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    }
  }
}

// Row order of an interlaced frame: four passes over the rows.
std::vector<int> rowOrder(int height, bool interlaced) {
  std::vector<int> rows;
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  // Interlace passes, e.g. for height 5 the lines arrive for rows 0, 4, 2, 1, 3.
  constexpr int start[] = {0, 4, 2, 1};
  constexpr int step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  }
  return rows;
}

}  // namespace

// Only the screen size from the header is read; no frame is decoded.
base::Result<Size> gifSize(std::string_view data) {
  MemoryInput in{data};
  auto gif = open(in);
  if (!gif) return std::unexpected(gif.error());
  return Size{(*gif)->SWidth, (*gif)->SHeight};
}

base::Result<Image> decodeGIF(std::string_view data) {
  MemoryInput in{data};
  auto opened = open(in);
  if (!opened) return std::unexpected(opened.error());
  GifFileType* gif = opened->get();
  // Without a graphic control block, this value matches no pixel index, so every pixel is opaque.
  int transparent = NO_TRANSPARENT_COLOR;
  if (auto st = toFirstImage(gif, transparent); !st) return std::unexpected(st.error());
  // Only the frame's own rectangle is decoded; once the bounds check passes, its offset inside the
  // screen is not used.
  const GifImageDesc& d = gif->Image;
  // The frame must lie inside the screen whose size passed the pixel check.
  if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 || d.Left + d.Width > gif->SWidth ||
      d.Top + d.Height > gif->SHeight) {
    return base::fail("gif: frame bounds larger than image bounds");
  }
  // The frame's local colour table takes precedence over the global one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map) return base::fail("gif: no color table");
  Image img{d.Width, d.Height, std::vector<uint8_t>(static_cast<size_t>(d.Width) * d.Height * 4)};
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  // Lines come in file order, and rowOrder says which output row each one fills.
  for (int y : rowOrder(d.Height, d.Interlace)) {
    if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    uint8_t* out = &img.rgba[static_cast<size_t>(y) * d.Width * 4];
    for (int x = 0; x < d.Width; ++x, out += 4) {
      const int index = line[static_cast<size_t>(x)];
      if (index == transparent) {
        std::memset(out, 0, 4);
        continue;
      }
      // An index beyond the colour table makes the whole decode fail.
      if (index >= map->ColorCount) return base::fail("gif: invalid pixel value");
      const GifColorType& c = map->Colors[index];
      out[0] = c.Red;
      out[1] = c.Green;
      out[2] = c.Blue;
      out[3] = 255;
    }
  }
  return img;
}

}  // namespace kestil::thumbnail
