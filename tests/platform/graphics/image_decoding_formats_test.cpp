// The formats read beside PNG, JPEG, GIF and WebP: each decodes a small file made here to the
// picture it holds, is known by its signature alone, refuses a header declaring a hostile size
// before any pixel storage, and survives a bounded run of random damage.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/image_decoding.h"
#include "platform/graphics/support/format_encoding.h"
#include "support/byte_mutation.h"

namespace {

using graphics_test::Bytes;
using graphics_test::HeifCodec;
using graphics_test::Picture;
using graphics_test::Rgba;
using graphics_test::TiffLayout;
using platform::decodeImage;
using platform::ImageDecodingFailure;
using platform::ImageFileFormat;
using platform::ImagePixelFormat;

constexpr auto kOpaque = ImagePixelFormat::opaqueBGRX;
constexpr auto kPremultiplied = ImagePixelFormat::premultipliedBGRA;
// Pictures are built of 16-pixel tiles, so the default picture from tiles() is 96 by 64, six tiles
// by four.
constexpr int kTile = 16;

Picture tiles(bool alpha, int width = 6 * kTile, int height = 4 * kTile) {
  return graphics_test::tiledPicture(width, height, kTile, alpha);
}

// Copies every character, so NULs survive only when the string was built with an explicit length,
// as the PNG chunks below do.
Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The X bitmap of a picture: black ink where it is dark, clear elsewhere.
Picture inkOf(const Picture& picture) {
  Picture ink = picture;
  // The cut is a channel sum below 384: (100,100,100) sums to 300 and becomes ink, while
  // (200,100,100) sums to 400 and stays clear.
  for (Rgba& c : ink.pixels)
    c = c.r + c.g + c.b < 3 * 128 ? Rgba{0, 0, 0, 255} : Rgba{0, 0, 0, 0};
  return ink;
}

// One decodable variant: encode builds the file, expected gives the unpremultiplied picture it
// should decode to, and format and pixelFormat are what sniffing and decoding must report.
struct FormatCase {
  const char* name;
  std::function<Bytes()> encode;
  std::function<Picture()> expected;
  ImageFileFormat format;
  ImagePixelFormat pixelFormat;
  int tolerance = 0;  // lossy coders: compare tile middles within this
};

class MoreFormats : public testing::TestWithParam<FormatCase> {};

// Sniffs the format from the bytes alone, decodes, then compares every pixel, or only the tile
// middles when a tolerance is set.
TEST_P(MoreFormats, DecodeThePictureTheyHold) {
  const FormatCase& c = GetParam();
  const Bytes bytes = c.encode();
  EXPECT_EQ(platform::sniffImageFormat(bytes), c.format);
  const platform::ImageDecodingResult image = decodeImage(bytes);
  ASSERT_TRUE(image.has_value()) << describe(image.error());
  EXPECT_EQ(image->pixelFormat(), c.pixelFormat);
  const Picture expected = c.expected();
  ASSERT_EQ(image->width(), expected.width);
  ASSERT_EQ(image->height(), expected.height);
  int mismatches = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      // With kTile 16, only x % 16 and y % 16 from 4 to 11 are compared. That is the middle 8 by 8
      // of each tile, away from the edges a lossy coder blurs.
      if (c.tolerance > 0 && (x % kTile < kTile / 4 || x % kTile >= kTile * 3 / 4 ||
                              y % kTile < kTile / 4 || y % kTile >= kTile * 3 / 4)) {
        continue;
      }
      // The decoder's output is compared in premultiplied form, so the expectation is
      // premultiplied too; opaque pixels are unchanged by this.
      const Rgba want = graphics_test::premultiplied(expected.at(x, y));
      const Rgba got = graphics_test::pixelAt(*image, x, y);
      const bool near =
          std::abs(want.r - got.r) <= c.tolerance && std::abs(want.g - got.g) <= c.tolerance &&
          std::abs(want.b - got.b) <= c.tolerance && std::abs(want.a - got.a) <= c.tolerance;
      // Counting continues past three, but only the first three mismatches are printed, to keep a
      // broken decoder's report short.
      if (!near && ++mismatches <= 3) {
        ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << got.r << "," << got.g << ","
                      << got.b << "," << got.a << " instead of " << want.r << "," << want.g << ","
                      << want.b << "," << want.a;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Tolerance 1 covers the tiled TIFF with alpha, and 14 covers HEIC and AVIF; every other variant
// must match exactly. The two XBM widths, 70 and 70, leave 6 used bits in each row's last byte.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, MoreFormats,
    testing::Values(
        FormatCase{"bmp24", [] { return graphics_test::encodeBmp(tiles(false), false); },
                   [] { return tiles(false); }, ImageFileFormat::bmp, kOpaque},
        FormatCase{"bmp32Alpha", [] { return graphics_test::encodeBmp(tiles(true), true); },
                   [] { return tiles(true); }, ImageFileFormat::bmp, kPremultiplied},
        FormatCase{
            "tiffStrips",
            [] { return graphics_test::encodeTiff(tiles(false), false, TiffLayout::strips); },
            [] { return tiles(false); }, ImageFileFormat::tiff, kOpaque},
        FormatCase{"tiffTilesAlpha",
                   [] { return graphics_test::encodeTiff(tiles(true), true, TiffLayout::tiles); },
                   [] { return tiles(true); }, ImageFileFormat::tiff, kPremultiplied, 1},
        FormatCase{
            "tiffFirstPageOfTwo",
            [] { return graphics_test::encodeTiff(tiles(false), false, TiffLayout::strips, 2); },
            [] { return tiles(false); }, ImageFileFormat::tiff, kOpaque},
        FormatCase{"jp2", [] { return graphics_test::encodeJpeg2000(tiles(false), false, false); },
                   [] { return tiles(false); }, ImageFileFormat::jpeg2000, kOpaque},
        FormatCase{"j2kCodestreamAlpha",
                   [] { return graphics_test::encodeJpeg2000(tiles(true), true, true); },
                   [] { return tiles(true); }, ImageFileFormat::jpeg2000, kPremultiplied},
        FormatCase{"heic",
                   [] { return graphics_test::encodeHeif(tiles(false), false, HeifCodec::hevc); },
                   [] { return tiles(false); }, ImageFileFormat::heif, kOpaque, 14},
        FormatCase{"heicAlpha",
                   [] { return graphics_test::encodeHeif(tiles(true), true, HeifCodec::hevc); },
                   [] { return tiles(true); }, ImageFileFormat::heif, kPremultiplied, 14},
        FormatCase{"avif",
                   [] { return graphics_test::encodeHeif(tiles(false), false, HeifCodec::av1); },
                   [] { return tiles(false); }, ImageFileFormat::heif, kOpaque, 14},
        FormatCase{"icoPng",
                   [] {
                     // An icon of two PNG entries, 32 and 16 pixels; the 32-pixel entry is the
                     // picture expected.
                     return graphics_test::encodeIco(
                         {{graphics_test::encodePng(tiles(true, 32, 32)), 32, 32},
                          {graphics_test::encodePng(tiles(false, 16, 16)), 16, 16}});
                   },
                   [] { return tiles(true, 32, 32); }, ImageFileFormat::ico, kPremultiplied},
        FormatCase{"icoBmp24WithMask",
                   [] {
                     return graphics_test::encodeIco(
                         {{graphics_test::encodeBmp(tiles(false, 48, 48), false), 48, 48}});
                   },
                   [] { return tiles(false, 48, 48); }, ImageFileFormat::ico, kOpaque},
        FormatCase{"icoBmp32",
                   [] {
                     return graphics_test::encodeIco(
                         {{graphics_test::encodeBmp(tiles(true, 32, 32), true), 32, 32}});
                   },
                   [] { return tiles(true, 32, 32); }, ImageFileFormat::ico, kPremultiplied},
        FormatCase{"xbm", [] { return bytesOf(graphics_test::encodeXbm(tiles(false, 70, 13))); },
                   [] { return inkOf(tiles(false, 70, 13)); }, ImageFileFormat::xbm,
                   kPremultiplied},
        FormatCase{"xbmAfterAComment",
                   [] {
                     // The XBM is written under the name "x" and preceded by a C comment, which a
                     // reader must skip before the defines.
                     return bytesOf("/* drawn by hand */\n" +
                                    graphics_test::encodeXbm(tiles(false, 70, 2), "x"));
                   },
                   [] { return inkOf(tiles(false, 70, 2)); }, ImageFileFormat::xbm,
                   kPremultiplied}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Texts that begin the way an XBM, a BMP ("BM") or a big-endian TIFF ("MM") would, yet are no
// valid file, must all be refused. The last one declares 4 by 2 pixels, needing one byte for each
// of 2 rows, but gives a single byte.
TEST(MoreFormats, TextThatIsNoBitmapIsNoImage) {
  for (const char* text : {"#include <x>\n", "BMhello world, this is text", "MM\x01\x02",
                           "#define a_width 4\n#define a_height 2\nstatic char a_bits[] = {1};"}) {
    SCOPED_TRACE(text);
    const platform::ImageDecodingResult image = decodeImage(bytesOf(text));
    EXPECT_FALSE(image.has_value());
  }
}

// ---- Headers declaring hostile sizes

void putLittle(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  // Writes the low `width` bytes of value, least significant first: 65535 over 4 bytes gives ff ff
  // 00 00. The vector is never grown, so at + width must already be inside it.
  for (int i = 0; i < width; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Same as putLittle but most significant first: 65535 over 4 bytes gives 00 00 ff ff.
void putBig(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

Bytes tiffBomb() {
  // One strip of 8 rows, so that the strip count stays right when every row count grows.
  Bytes tiff = graphics_test::encodeTiff(tiles(false, 8, 8), false, TiffLayout::strips);
  // Reads the first directory's offset from bytes 4 to 7 as little-endian, as the encoder writes
  // them.
  const std::size_t ifd = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (std::size_t{tiff[7]} << 24);
  const std::size_t entries = tiff[ifd] | (tiff[ifd + 1] << 8);
  for (std::size_t i = 0; i < entries; ++i) {
    // Each directory entry is 12 bytes: a 2-byte tag, a 2-byte type, a 4-byte count, and the value
    // at offset 8.
    const std::size_t at = ifd + 2 + 12 * i;
    const int tag = tiff[at] | (tiff[at + 1] << 8);
    const int type = tiff[at + 2] | (tiff[at + 3] << 8);
    // Tags 256, 257 and 278 are width, length and rows per strip. A type 3 (SHORT) value takes 2
    // bytes, and any other type is written as 4.
    if (tag == 256 || tag == 257 || tag == 278) putLittle(tiff, at + 8, 65'535, type == 3 ? 2 : 4);
  }
  return tiff;
}

Bytes heifBomb() {
  Bytes heif = graphics_test::encodeHeif(tiles(false, 16, 16), false, HeifCodec::hevc);
  // findTag returns 0 once no further "ispe" is found; each later search starts from the last hit.
  for (std::size_t at = graphics_test::findTag(heif, "ispe"); at != 0;
       at = graphics_test::findTag(heif, "ispe", at)) {
    // Every occurrence gets 65535 as two big-endian 4-byte values, at 4 and 8 past the returned
    // position.
    putBig(heif, at + 4, 65'535, 4);
    putBig(heif, at + 8, 65'535, 4);
  }
  return heif;
}

Bytes bmpBomb() {
  Bytes bmp = graphics_test::encodeBmp(tiles(false, 4, 4), false);
  // Offsets 18 and 22 are the info header's width and height. 65535 by 65535 is about 4.29 billion
  // pixels.
  putLittle(bmp, 18, 65'535, 4);
  putLittle(bmp, 22, 65'535, 4);
  return bmp;
}

Bytes jpeg2000With33Levels() {
  Bytes jp2 = graphics_test::encodeJpeg2000(tiles(false, 16, 16), false, false);
  // The bound at + 10 < size keeps at + 9 inside the file. Only the first 0xFF52 (coding style)
  // marker found is changed.
  for (std::size_t at = 0; at + 10 < jp2.size(); ++at) {
    if (jp2[at] == 0xff && jp2[at + 1] == 0x52) {
      // Offset 9 from the marker is the decomposition-level byte.
      jp2[at + 9] = 32;  // decomposition levels: one fewer than the resolution levels
      break;
    }
  }
  return jp2;
}

// A bare codestream whose size marker now splits the picture into tiles of `side` pixels, though
// it holds a single tile.
Bytes jpeg2000WithTilesOf(int side) {
  // A bare 255 by 257 codestream, written as one tile.
  Bytes j2k = graphics_test::encodeJpeg2000(tiles(false, 255, 257), false, true, 2);
  // Bytes 24 and 28 are the size marker's tile width and height, which follow the 2-byte start
  // marker at the front of the codestream.
  putBig(j2k, 4 + 20, static_cast<std::uint32_t>(side), 4);
  putBig(j2k, 4 + 24, static_cast<std::uint32_t>(side), 4);
  return j2k;
}

Bytes jpeg2000With65535Tiles() {
  // One-pixel tiles over 255 by 257 make 255 × 257 = 65535 tiles.
  return jpeg2000WithTilesOf(1);
}

Bytes icoWith10000Entries() {
  // A single real entry, with 10000 passed to the encoder as the name gives the directory's count.
  return graphics_test::encodeIco({{graphics_test::encodePng(tiles(true, 16, 16)), 16, 16}},
                                  10'000);
}

struct BombCase {
  const char* name;
  std::function<Bytes()> make;
};

class MoreFormatsBomb : public testing::TestWithParam<BombCase> {};

// The file must still be sniffed as its format, so the refusal comes from the limits. The
// pixel-allocation counter must not move across the decode.
TEST_P(MoreFormatsBomb, ExceedsTheLimitsWithoutPixelStorage) {
  const Bytes bytes = GetParam().make();
  ASSERT_TRUE(platform::sniffImageFormat(bytes).has_value());
  const std::uint64_t before = platform::imageDecodingPixelAllocations();
  const platform::ImageDecodingResult image = decodeImage(bytes);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(describe(image.error()), "exceeds the limits");
  EXPECT_EQ(platform::imageDecodingPixelAllocations(), before);
}

INSTANTIATE_TEST_SUITE_P(Headers, MoreFormatsBomb,
                         testing::Values(BombCase{"tiff65535x65535", tiffBomb},
                                         BombCase{"heif65535x65535", heifBomb},
                                         BombCase{"bmp65535x65535", bmpBomb},
                                         BombCase{"jpeg2000With33Levels", jpeg2000With33Levels},
                                         BombCase{"jpeg2000With65535Tiles", jpeg2000With65535Tiles},
                                         BombCase{"icoWith10000Entries", icoWith10000Entries}),
                         [](const testing::TestParamInfo<BombCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Palettes

// A .jp2 file around a three-component codestream of `picture` whose first component is mapped
// through a palette of `channels` columns, each `depth` bits deep (signed where asked), with entry
// k holding 255 - k in every column: a correct decoder shows the red component inverted.
Bytes jpeg2000WithPalette(const Picture& picture, int channels, int depth, bool signedColumns) {
  // The codestream carries three components; the header boxes below tell a reader to map component
  // 0 through the palette.
  const Bytes codestream = graphics_test::encodeJpeg2000(picture, false, true, 2);
  // Wraps a body as a box: a 4-byte big-endian length that counts its own 8-byte head, then the
  // 4-byte type.
  const auto box = [](const char* type, const Bytes& body) {
    Bytes out(8);
    putBig(out, 0, static_cast<std::uint32_t>(body.size() + 8), 4);
    std::memcpy(out.data() + 4, type, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Image header: height, width, 3 components, then bytes 10 and 11. Bytes 12 and 13 stay 0.
  Bytes header(14);
  putBig(header, 0, static_cast<std::uint32_t>(picture.height), 4);
  putBig(header, 4, static_cast<std::uint32_t>(picture.width), 4);
  putBig(header, 8, 3, 2);
  header[10] = 7;                               // eight bits a component
  header[11] = 7;                               // wavelet coded
  const Bytes colour = {1, 0, 0, 0, 0, 0, 16};  // enumerated: sRGB
  // Palette box: a 2-byte entry count of 256 (1, 0), the column count, then one byte for each
  // column holding depth - 1, with 0x80 set when signed. Depth 16 gives 0x0f.
  Bytes palette = {1, 0, static_cast<std::uint8_t>(channels)};
  for (int c = 0; c < channels; ++c)
    palette.push_back(static_cast<std::uint8_t>((depth - 1) | (signedColumns ? 0x80 : 0)));
  // Bytes per value round the depth up: 8 gives 1, 16 gives 2, 17 gives 3. Anything past 32 bits
  // is written with 4.
  const int valueBytes = std::min((depth + 7) / 8, 4);
  for (int k = 0; k < 256; ++k) {
    for (int c = 0; c < channels; ++c) {
      for (int b = 0; b < valueBytes; ++b)  // 16 bits: (255 - k) * 257, the same when scaled
        palette.push_back(static_cast<std::uint8_t>(255 - k));
    }
  }
  // Each mapping entry is 4 bytes: component 0 as a 2-byte index, mapping type 1 (through a
  // palette), and palette column c.
  Bytes mapping;
  for (int c = 0; c < channels; ++c)
    for (const int byte : {0, 0, 1, c})  // component 0, through palette column c
      mapping.push_back(static_cast<std::uint8_t>(byte));
  Bytes jp2h = box("ihdr", header);
  for (const Bytes& part : {box("colr", colour), box("pclr", palette), box("cmap", mapping)})
    jp2h.insert(jp2h.end(), part.begin(), part.end());
  // The 12-byte signature box, followed by the file type box with brand and compatible brand "jp2
  // " and minor version 0.
  Bytes file = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0d, 0x0a, 0x87, 0x0a};
  for (const Bytes& part : {box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}),
                            box("jp2h", jp2h), box("jp2c", codestream)}) {
    file.insert(file.end(), part.begin(), part.end());
  }
  return file;
}

struct PaletteCase {
  const char* name;
  int channels;
  int depth;
  bool signedColumns;
  // Set when the palette depth is one the decoder can scale to 8 bits.
  bool shown;  // else refused as corrupt
};

class Jpeg2000Palette : public testing::TestWithParam<PaletteCase> {};

TEST_P(Jpeg2000Palette, ShowsWhatWeCanScaleAndRefusesTheRest) {
  const PaletteCase& c = GetParam();
  const Picture picture = tiles(false, 16, 16);
  const platform::ImageDecodingResult image =
      decodeImage(jpeg2000WithPalette(picture, c.channels, c.depth, c.signedColumns));
  if (!c.shown) {
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), ImageDecodingFailure::corrupt);
    return;
  }
  ASSERT_TRUE(image.has_value()) << describe(image.error());
  ASSERT_EQ(image->width(), picture.width);
  int mismatches = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // Every column holds 255 - k for entry k, so red, green and blue must all show the red
      // component inverted.
      const int want = 255 - picture.at(x, y).r;
      const Rgba got = graphics_test::pixelAt(*image, x, y);
      if (got.r != want || got.g != want || got.b != want) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Depths 8 and 16 are shown; 17 and every deeper or signed variant here must be refused as
// corrupt.
INSTANTIATE_TEST_SUITE_P(Depths, Jpeg2000Palette,
                         testing::Values(PaletteCase{"grey8", 1, 8, false, true},
                                         PaletteCase{"colour8", 3, 8, false, true},
                                         PaletteCase{"depth16", 3, 16, false, true},
                                         PaletteCase{"depth17", 3, 17, false, false},
                                         PaletteCase{"depth63Signed", 3, 63, true, false},
                                         PaletteCase{"depth64", 3, 64, false, false},
                                         PaletteCase{"depth64Grey", 1, 64, false, false},
                                         PaletteCase{"depth65", 3, 65, false, false},
                                         PaletteCase{"depth128", 3, 128, false, false}),
                         [](const testing::TestParamInfo<PaletteCase>& info) {
                           return std::string(info.param.name);
                         });

// A file too short to hold a part of every tile it declares is damaged, refused before the
// tiles are laid out; the same file with its own tiling decodes.
TEST(Jpeg2000Tiles, AFileMustHoldEveryTile) {
  // 1024-pixel tiles cover the whole 255 by 257 picture with one tile, which is what the file
  // holds.
  EXPECT_TRUE(decodeImage(jpeg2000WithTilesOf(1024)).has_value());
  // 4-pixel tiles declare 64 × 65 = 4160 tiles, since 255 / 4 rounds up to 64 and 257 / 4 to 65,
  // yet the file holds data for one.
  const platform::ImageDecodingResult image = decodeImage(jpeg2000WithTilesOf(4));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), ImageDecodingFailure::corrupt);
}

// ---- Random damage

struct Sample {
  const char* name;
  std::function<Bytes()> make;
  bool decodes = true;  // else the undamaged file is refused, and its damage explores the refusal
};

// ---- HEIF shapes the encoder does not write: derived pictures and ambiguous files

const graphics_test::HeifCoded& coded16(HeifCodec codec) {
  // Function-local statics are built once, on first call, so every sample and round shares one
  // coded picture of each kind.
  static const graphics_test::HeifCoded hevc =
      graphics_test::codedHeifPicture(tiles(false, 16, 16), HeifCodec::hevc);
  static const graphics_test::HeifCoded av1 =
      graphics_test::codedHeifPicture(tiles(false, 16, 16), HeifCodec::av1);
  return codec == HeifCodec::hevc ? hevc : av1;
}

// Item 1 of `type` (an overlay or an identity) drawn from item 2, a 16-pixel picture, twice for
// an overlay; item 3 is Exif data.
Bytes heifDerived(const char* type) {
  // The coded picture becomes item 2, and its size property is added so the derived item 1 can
  // refer to it.
  graphics_test::HeifMeta meta = graphics_test::heifPictureMeta(coded16(HeifCodec::hevc), 16, 16);
  meta.items[0].id = 2;
  meta.properties.push_back(graphics_test::heifSizeProperty(16, 16));
  const bool overlay = std::strcmp(type, "iovl") == 0;
  meta.items.insert(
      meta.items.begin(),
      {1, type, overlay ? graphics_test::heifOverlayDescriptor(16, 16, 2) : Bytes{}, {3}});
  // An Exif item with four zero bytes, so a reader meets a non-picture item beside the pictures.
  meta.items.push_back({3, "Exif", {0, 0, 0, 0}, {}});
  meta.references.push_back(
      {"dimg", 1, overlay ? std::vector<std::uint32_t>{2, 2} : std::vector<std::uint32_t>{2}});
  return graphics_test::encodeHeifMetas({meta});
}

Bytes heifGridWithTwoLocations() {
  graphics_test::HeifMeta meta =
      graphics_test::heifGridMeta(coded16(HeifCodec::hevc), 2, 2, 16, 16);
  // Item 1, the grid, is given a second location with a 32 by 32 descriptor, so the file describes
  // that item twice.
  meta.moreLocations.push_back({1, graphics_test::heifGridDescriptor(2, 2, 32, 32)});
  return graphics_test::encodeHeifMetas({meta});
}

Bytes heifTwoMetadataBoxes() {
  // Two metadata sets in one file: one for a single picture and one for a grid.
  return graphics_test::encodeHeifMetas(
      {graphics_test::heifPictureMeta(coded16(HeifCodec::hevc), 16, 16),
       graphics_test::heifGridMeta(coded16(HeifCodec::hevc), 2, 2, 16, 16)});
}

// Bitwise CRC-32 with the reflected polynomial 0xedb88320, all-ones start and final inversion. 0u
// - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is applied
// without a branch.
std::uint32_t pngCrc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG carrying, between its header and its data, one ancillary chunk of each kind a writer
// may add (text, compressed text, a suggested palette, a profile, a time, an unknown one).
Bytes pngWithAncillaryChunks() {
  const Bytes png = graphics_test::encodePng(tiles(true, 12, 8));
  // The 8-byte signature plus the header chunk: 4 length, 4 type, 13 data and 4 CRC bytes, 33 in
  // all.
  constexpr std::size_t kAfterHeader = 8 + 25;
  Bytes out(png.begin(), png.begin() + kAfterHeader);
  // The length field counts only the body, while the CRC covers type and body, hence data + 4 and
  // size - 8.
  const auto chunk = [&](const char* type, const Bytes& body) {
    Bytes whole(8);
    putBig(whole, 0, static_cast<std::uint32_t>(body.size()), 4);
    std::memcpy(whole.data() + 4, type, 4);
    whole.insert(whole.end(), body.begin(), body.end());
    whole.resize(whole.size() + 4);
    putBig(whole, whole.size() - 4, pngCrc(whole.data() + 4, whole.size() - 8), 4);
    out.insert(out.end(), whole.begin(), whole.end());
  };
  // "x" deflated: a zlib stream of one stored block.
  const Bytes deflated = {0x78, 0x01, 0x01, 0x01, 0x00, 0xfe, 0xff, 'x', 0x00, 0x79, 0x00, 0x79};
  // "Title", a NUL, and "a picture": 5 + 1 + 9 = 15 bytes.
  chunk("tEXt", bytesOf(std::string("Title\0a picture", 15)));
  // The keyword, its NUL, and compression method 0, followed by the zlib stream.
  Bytes compressed = bytesOf(std::string("Comment\0\0", 9));
  compressed.insert(compressed.end(), deflated.begin(), deflated.end());
  chunk("zTXt", compressed);
  // Keyword, NUL, compression flag 0, method 0, language "en", NUL, translated keyword, NUL, then
  // the text: 25 bytes.
  chunk("iTXt", bytesOf(std::string("Author\0\0\0en\0Autor\0someone", 25)));
  // Name "six", NUL, and sample depth 8, then one 6-byte entry: four samples and a 2-byte
  // frequency.
  chunk("sPLT", bytesOf(std::string("six\0\x08\x01\x02\x03\x04\x00\x05", 11)));
  // Seven bytes: a 2-byte year, then five one-byte fields.
  chunk("tIME", {0x07, 0xea, 1, 2, 3, 4, 5});
  // A lowercase first letter marks the chunk ancillary, so a reader that does not know it may skip
  // it.
  chunk("quIt", {1, 2, 3});
  // The original data and end chunks follow the inserted ones.
  out.insert(out.end(), png.begin() + kAfterHeader, png.end());
  return out;
}

class MoreFormatsDamaged : public testing::TestWithParam<Sample> {};

// Damaged copies of a small file: each decodes to a picture within the limits or is refused,
// never crashes, and a refused picture leaves no pixel storage behind (the leak checker sees to
// that). Each copy's damage follows from its own number, so the run is the same on any number of
// threads; the limits are lowered so that damaged headers declaring large pictures cost little.
TEST_P(MoreFormatsDamaged, SurvivesRandomMutations) {
  const Bytes original = GetParam().make();
  // The undamaged file must decode, or be refused, exactly as the sample declares before any
  // damage counts.
  ASSERT_EQ(decodeImage(original).has_value(), GetParam().decodes);
  platform::ImageDecodingLimits limits;
  limits.maxWidth = 1024;
  limits.maxHeight = 1024;
  // 65536 pixels is 256 by 256, so a damaged header naming a huge picture is refused cheaply.
  limits.maxPixels = 65'536;
  const int kInputs = testsupport::damagedInputs(20'000);
  // Atomics, because the rounds may run on several threads at once.
  std::atomic<int> decoded{0};
  std::atomic<int> outsideLimits{0};
  std::atomic<int> unpacked{0};
  testsupport::forEachRound(kInputs, 4, [&](int round) {
    const platform::ImageDecodingResult image =
        decodeImage(testsupport::damagedCopy(original, round), limits);
    // A refused copy counts for nothing here; only decoded copies are checked.
    if (!image) return;
    ++decoded;
    // Widened to 64 bits so that width × height cannot overflow before the comparison.
    if (static_cast<std::uint64_t>(image->width()) * image->height() > limits.maxPixels)
      ++outsideLimits;
    // Each decoded picture must be packed at 4 bytes a pixel with no row padding.
    if (image->bytesPerRow() != static_cast<std::size_t>(image->width()) * 4) ++unpacked;
  });
  EXPECT_EQ(outsideLimits.load(), 0);
  EXPECT_EQ(unpacked.load(), 0);
  // Written into the test report, to show how much of the damage still decoded.
  RecordProperty("inputs", kInputs);
  RecordProperty("decoded", decoded.load());
}

// Samples marked false start from a file that is already refused, so their damage exercises the
// refusal paths.
INSTANTIATE_TEST_SUITE_P(
    EveryNewFormat, MoreFormatsDamaged,
    testing::Values(
        Sample{"bmp", [] { return graphics_test::encodeBmp(tiles(true, 12, 8), true); }},
        Sample{"bmpPaletted4TopDown",
               [] {
                 return graphics_test::encodePalettedBmp(
                     {4, graphics_test::BmpCoding::plain, true, 16});
               }},
        Sample{"bmpRle8",
               [] {
                 return graphics_test::encodePalettedBmp(
                     {8, graphics_test::BmpCoding::rle8, false, 40, 1});
               }},
        Sample{"bmpRle4",
               [] {
                 return graphics_test::encodePalettedBmp(
                     {4, graphics_test::BmpCoding::rle4, false, 16, 2});
               }},
        Sample{
            "tiff",
            [] { return graphics_test::encodeTiff(tiles(true, 12, 8), true, TiffLayout::strips); }},
        Sample{"jpeg2000",
               [] { return graphics_test::encodeJpeg2000(tiles(true, 8, 8), true, true, 2); }},
        Sample{"jpeg2000Palette",
               [] { return jpeg2000WithPalette(tiles(false, 8, 8), 3, 8, false); }},
        Sample{
            "heic",
            [] { return graphics_test::encodeHeif(tiles(false, 16, 16), false, HeifCodec::hevc); }},
        Sample{
            "avif",
            [] { return graphics_test::encodeHeif(tiles(false, 16, 16), false, HeifCodec::av1); }},
        Sample{"heifGrid",
               [] { return graphics_test::encodeHeifGrid(tiles(false, 16, 16), 2, 2); }},
        Sample{
            "heicAlpha",
            [] { return graphics_test::encodeHeif(tiles(true, 16, 16), true, HeifCodec::hevc); }},
        Sample{"avifGrid",
               [] {
                 return graphics_test::encodeHeifMetas(
                     {graphics_test::heifGridMeta(coded16(HeifCodec::av1), 2, 2, 16, 16)});
               }},
        Sample{"heifOverlay", [] { return heifDerived("iovl"); }},
        // libheif 1.15 gives an identity's picture uncropped, which is refused.
        Sample{"heifIdentity", [] { return heifDerived("iden"); }, false},
        Sample{"heifTwoLocations", heifGridWithTwoLocations, false},
        Sample{"heifTwoMetadataBoxes", heifTwoMetadataBoxes, false},
        Sample{"pngAncillaryChunks", pngWithAncillaryChunks},
        Sample{"ico",
               [] {
                 return graphics_test::encodeIco(
                     {{graphics_test::encodeBmp(tiles(false, 8, 8), false), 8, 8}});
               }},
        Sample{"xbm", [] { return bytesOf(graphics_test::encodeXbm(tiles(false, 12, 4))); }}),
    [](const testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });

}  // namespace
