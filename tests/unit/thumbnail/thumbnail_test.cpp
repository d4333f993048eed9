// Preview making: sizes, blending over white, the input and pixel limits and
// the three decoders.
#include "thumbnail/thumbnail.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "image_fixtures.h"

using namespace kestil;
using testsupport::decodeJPEG;
using testsupport::encodeJPEG;
using testsupport::encodePNG;
using testsupport::RGBA;

namespace {

// A palette of black, red, green and blue; `transparent` names an index.
std::string encodeGIF(int w, int h, const std::function<int(int, int)>& index, int transparent = -1) {
  std::string out;
  int err = 0;
  // Each write from giflib appends its bytes to `out` through UserData and returns the full count,
  // so the encoder sees every write as complete and the whole file ends up in the string.
  GifFileType* g = EGifOpen(&out, [](GifFileType* f, const GifByteType* b, int n) {
    static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    return n;
  }, &err);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(g, true);
  // The 4-entry palette becomes the global colour map; 2 is the colour resolution and 0 the
  // background index.
  EGifPutScreenDesc(g, w, h, 2, 0, map);
  // The graphics control extension goes before the image descriptor so its transparent index
  // applies to the image that follows.
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  // A single frame covers the whole screen, is not interlaced and has no local map, so the global
  // palette applies.
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    // `index` must return a palette index from 0 to 3; callers use constants or (x + y) % 4.
    for (int x = 0; x < w; ++x) line[static_cast<size_t>(x)] = static_cast<GifPixelType>(index(x, y));
    EGifPutLine(g, line.data(), w);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// Gives 4 big-endian bytes; for example, 6000 (0x1770) becomes 00 00 17 70.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Signature and header chunk only: enough for the size, nothing to decode.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  // The CRC covers the chunk type and data but not the length, and 13 is the data length: 4 for
  // width, 4 for height and 5 more bytes.
  std::string chunk = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size()));
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + chunk + be32(crc);
}

std::string gifHeaderOnly(uint16_t w, uint16_t h) {
  // GIF stores sizes little-endian, so 6000 becomes 0x70 then 0x17; the three zero bytes end a
  // screen descriptor with no colour table and nothing after it.
  return std::string("GIF89a") + static_cast<char>(w & 0xFF) + static_cast<char>(w >> 8) +
         static_cast<char>(h & 0xFF) + static_cast<char>(h >> 8) + std::string("\0\0\0", 3);
}

// The tolerance of 8 per channel absorbs JPEG loss, and alpha is not compared.
void expectNear(RGBA got, RGBA want) {
  EXPECT_NEAR(got.r, want.r, 8);
  EXPECT_NEAR(got.g, want.g, 8);
  EXPECT_NEAR(got.b, want.b, 8);
}

}  // namespace

// Each preview is scaled by min(160/w, 120/h) and rounded: 1000x100 gives 0.16 and 160x16,
// 100x1000 gives 0.12 and 12x120, 1x1000 rounds to 0 wide but is held at 1, and 4x3 is enlarged by
// 40.
TEST(Thumbnail, PreviewFitsTheBoxInEveryFormat) {
  auto opaque = [](int, int) { return RGBA{10, 20, 30, 255}; };
  struct Row {
    const char* name;
    std::string input;
    int width, height;
  } rows[] = {
      {"4000x3000 jpeg", encodeJPEG(4000, 3000), 160, 120},
      {"1000x100 png", encodePNG(1000, 100, opaque), 160, 16},
      {"100x1000 gif", encodeGIF(100, 1000, [](int, int) { return 1; }), 12, 120},
      {"1x1000 png never 0 wide", encodePNG(1, 1000, opaque), 1, 120},
      {"1000x1 png never 0 high", encodePNG(1000, 1, opaque), 160, 1},
      {"4x3 jpeg grows to the box", encodeJPEG(4, 3), 160, 120},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto jpeg = thumbnail::FromBytes(row.input);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    auto d = decodeJPEG(*jpeg);
    EXPECT_EQ(d.width, row.width);
    EXPECT_EQ(d.height, row.height);
  }
}

// Print files are often CMYK, stored the way print tools write them: with an
// Adobe marker and inverted inks (255 is no ink).
TEST(Thumbnail, CMYKPhotosGetAPreviewInTheirColours) {
  // Left half red (magenta and yellow ink), right half black ink only.
  const int w = 40, h = 30;
  std::vector<uint8_t> cmyk(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &cmyk[(static_cast<size_t>(y) * w + x) * 4];
      const uint8_t ink[4] = {0, 255, 255, 0};
      const uint8_t black[4] = {0, 0, 0, 255};
      // Inks are stored inverted: the left half holds C=255, M=0, Y=0, K=255 and the right half
      // C=M=Y=255, K=0.
      for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(255 - (x < w / 2 ? ink[c] : black[c]));
    }
  }
  tjhandle enc = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means w * 4 bytes per row, and 4:4:4 leaves chroma unsubsampled so the colour
  // edge stays sharp.
  ASSERT_EQ(tjCompress2(enc, cmyk.data(), w, 0, h, TJPF_CMYK, &buf, &size, TJSAMP_444, 95, 0), 0);
  const std::string jpeg(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(enc);
  // This checks that the encoder wrote the Adobe marker, so the inverted-ink layout is what gets
  // tested.
  ASSERT_NE(jpeg.find("Adobe"), std::string::npos);

  auto preview = thumbnail::FromBytes(jpeg);
  ASSERT_TRUE(preview) << preview.error().message();
  auto d = decodeJPEG(*preview);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  // The 40x30 source is scaled by 4, so preview x=20 maps to source x=5 on the left and x=140 to
  // x=35 on the right.
  expectNear(d.at(20, 60), {255, 0, 0});
  expectNear(d.at(140, 60), {0, 0, 0});
}

TEST(Thumbnail, TransparencyIsLaidOverWhite) {
  // Left half fully transparent red, right half opaque blue.
  std::string png = encodePNG(40, 30, [](int x, int) { return x < 20 ? RGBA{255, 0, 0, 0} : RGBA{0, 0, 255, 255}; });
  auto preview = thumbnail::FromBytes(png);
  ASSERT_TRUE(preview) << preview.error().message();
  auto d = decodeJPEG(*preview);
  ASSERT_EQ(d.width, 160);
  // With alpha 0 the red is dropped entirely and white shows.
  expectNear(d.at(20, 60), {255, 255, 255});
  expectNear(d.at(140, 60), {0, 0, 255});

  // Index 1 (red) is transparent and index 2 (green) opaque; the 8x6 image is scaled by 20.
  std::string gif = encodeGIF(8, 6, [](int x, int) { return x < 4 ? 1 : 2; }, 1);
  preview = thumbnail::FromBytes(gif);
  ASSERT_TRUE(preview) << preview.error().message();
  d = decodeJPEG(*preview);
  expectNear(d.at(20, 60), {255, 255, 255});
  expectNear(d.at(140, 60), {0, 255, 0});

  // Half transparent black over white is mid grey.
  thumbnail::Image half{2, 2, std::vector<uint8_t>(16, 0)};
  // Only the alpha bytes are set: black at alpha 128 over white gives 255 * (1 - 128/255) = 127.
  for (size_t i = 3; i < half.rgba.size(); i += 4) half.rgba[i] = 128;
  preview = thumbnail::FromImage(half);
  ASSERT_TRUE(preview);
  expectNear(decodeJPEG(*preview).at(80, 60), {127, 127, 127});
}

TEST(Thumbnail, LimitsRefuseBeforeDecoding) {
  const std::string small = encodePNG(2, 2, [](int, int) { return RGBA{}; });
  // The small PNG is padded with zeros to exactly kMaxInputBytes; the row expects a preview, so
  // trailing bytes after the image are accepted.
  std::string atLimit = small + std::string(thumbnail::kMaxInputBytes - small.size(), '\0');
  struct Row {
    const char* name;
    std::string input;
    const char* error;  // nullptr: a preview comes out
  } rows[] = {
      {"32 MiB exactly", atLimit, nullptr},
      {"one byte over 32 MiB", atLimit + "x", "image too large for preview"},
      {"6000x6000 png header", pngHeaderOnly(6000, 6000), "unsupported image dimensions"},
      {"6000x6000 gif screen", gifHeaderOnly(6000, 6000), "unsupported image dimensions"},
      {"5657x5657 is just over 32,000,000 pixels", pngHeaderOnly(5657, 5657), "unsupported image dimensions"},
      {"zero-width gif", gifHeaderOnly(0, 10), "unsupported image dimensions"},
      {"not an image", "hello, world", "unsupported image dimensions"},
      {"empty", "", "unsupported image dimensions"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto jpeg = thumbnail::FromBytes(row.input);
    // A null error marks a row that must succeed.
    if (!row.error) {
      EXPECT_TRUE(jpeg) << jpeg.error().message();
      continue;
    }
    ASSERT_FALSE(jpeg);
    // The message must match exactly: 5657² = 32,001,649 is over the limit, while input with no
    // readable size gets the dimensions message too.
    EXPECT_EQ(jpeg.error().message(), row.error);
  }
  // 32,000,000 pixels pass the header check; the truncated body is the
  // decoder's own error.
  auto exact = thumbnail::FromBytes(pngHeaderOnly(8000, 4000));
  // 8000x4000 is exactly 32,000,000 pixels and passes the size check, so the failure comes from
  // decoding the missing body.
  ASSERT_FALSE(exact);
  EXPECT_NE(exact.error().message(), "unsupported image dimensions");
}

TEST(Thumbnail, BrokenBodiesAndImagesAreErrors) {
  std::string png = encodePNG(50, 50, [](int x, int y) { return RGBA{uint8_t(x), uint8_t(y), 0, 255}; });
  // Cutting the PNG in half makes its own decoder fail, and the error is prefixed "png: ".
  auto cut = thumbnail::FromBytes(png.substr(0, png.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("png: ")) << cut.error().message();

  std::string gif = encodeGIF(20, 20, [](int x, int y) { return (x + y) % 4; });
  // Dropping the last 12 bytes cuts into the image data, and the GIF decoder's error is prefixed
  // "gif: ".
  auto bad = thumbnail::FromBytes(gif.substr(0, gif.size() - 12));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("gif: ")) << bad.error().message();

  // A zero width, a zero height, or 2x2 with an empty buffer where 16 bytes are needed each yield
  // "invalid image".
  for (thumbnail::Image img : {thumbnail::Image{0, 5, {}}, thumbnail::Image{5, 0, {}}, thumbnail::Image{2, 2, {}}}) {
    auto r = thumbnail::FromImage(img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid image");
  }
}
