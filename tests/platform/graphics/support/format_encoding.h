#pragma once

// Encoders for the formats beyond the first four, over the libraries' own writers (libtiff,
// OpenJPEG, libheif, stb's image writer), and by hand for the two small containers that have no
// writer in any of them (icon directories and X bitmaps). Every file is made by the test itself.

#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/support/image_encoding.h"

namespace graphics_test {

// A frame of `picture` at (`x`, `y`) (both even) on an animation canvas of the given size.
Bytes encodeWebpOnCanvas(const Picture& picture, int canvasWidth, int canvasHeight, int x, int y);

// 24-bit when `alpha` is false, otherwise 32-bit with an alpha mask.
Bytes encodeBmp(const Picture& picture, bool alpha);

// Paletted BMPs of kPalettedBmpWidth by kPalettedBmpHeight pixels whose index at (x, y), y from the
// bottom, is (x / 2 + 3 y) modulo the indices' range; plain or run-length coded (three literal
// pixels a row, then runs).
enum class BmpCoding { plain, rle8, rle4 };
constexpr int kPalettedBmpWidth = 13;
constexpr int kPalettedBmpHeight = 7;
struct PalettedBmpSpec {
  int bits = 8;
  BmpCoding coding = BmpCoding::plain;
  bool topDown = false;
  int entries = 40;  // palette entries written
  std::uint32_t compression = 0;
  bool endMark = true;  // run-length end-of-picture mark
  int pixelIndex = -1;  // when set, every pixel of a plain picture uses this index
  int indices = 0;      // the indices' range, when not the palette's size
};

Bytes encodePalettedBmp(const PalettedBmpSpec& spec);

enum class TiffLayout { strips, tiles };
// 8-bit RGB, or RGBA with unassociated alpha; deflate-compressed. `pages` repeats the picture,
// each page after the first with its colours inverted.
Bytes encodeTiff(const Picture& picture, bool alpha, TiffLayout layout, int pages = 1);

// Lossless, with `resolutions` resolution levels; a .jp2 file or a bare codestream.
Bytes encodeJpeg2000(const Picture& picture, bool alpha, bool codestream, int resolutions = 4);

enum class HeifCodec { hevc, av1 };
// Lossy at high quality; `images` top-level images, the first of them primary.
Bytes encodeHeif(const Picture& picture, bool alpha, HeifCodec codec);

// A HEIF grid of `columns` by `rows` HEVC tiles, every tile the one coded picture of `tile`
// (stored once, named by each tile item). The grid's descriptor declares `outputWidth` by
// `outputHeight` when they are given (otherwise the tiles' extent), and the grid's own size
// property always the tiles' extent.
Bytes encodeHeifGrid(const Picture& tile, int columns, int rows, std::uint32_t outputWidth = 0,
                     std::uint32_t outputHeight = 0);

// ---- HEIF files item by item, for shapes no encoder writes

// A whole box of `type` around `body`; a full box (version and flags) when `version` is given.
Bytes heifBox(const char* type, const Bytes& body, int version = -1, std::uint32_t flags = 0);
// An image size property.
Bytes heifSizeProperty(std::uint32_t width, std::uint32_t height);
// A grid's descriptor, and an overlay's for a canvas with one input at (0, 0) per `inputs`.
Bytes heifGridDescriptor(int columns, int rows, std::uint32_t width, std::uint32_t height);
Bytes heifOverlayDescriptor(std::uint32_t width, std::uint32_t height, int inputs);

struct HeifItem {
  std::uint32_t id = 0;
  const char* type = "hvc1";
  Bytes data;                             // kept in the metadata's own data box
  std::vector<std::uint16_t> properties;  // 1-based, into HeifMeta::properties; all essential
  bool hidden = false;                    // not to be shown on its own, as a grid's tiles
};
struct HeifReference {
  const char* type = "dimg";
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to;
};
struct HeifMeta {
  std::uint32_t primary = 1;
  std::vector<HeifItem> items;
  std::vector<HeifReference> references;
  std::vector<Bytes> properties;  // whole boxes
  // Location entries after the items' own: an item and the data this entry gives it.
  std::vector<std::pair<std::uint32_t, Bytes>> moreLocations;
};
// A file type box, then a metadata box for each of `metas`.
Bytes encodeHeifMetas(const std::vector<HeifMeta>& metas);

// The one coded picture of a file `encodeHeif` made: its coding configuration (a whole hvcC or
// av1C box), its coded bytes and its item type.
struct HeifCoded {
  Bytes configuration;
  Bytes coded;
  const char* type = "hvc1";
};
HeifCoded codedHeifPicture(const Picture& picture, HeifCodec codec);

// Item 1 a grid of `columns` by `rows` tiles (items 2 and on), every tile `coded`, each
// declaring `tileWidth` by `tileHeight`; the grid's canvas is the declared tiles' extent.
HeifMeta heifGridMeta(const HeifCoded& coded, int columns, int rows, std::uint32_t tileWidth,
                      std::uint32_t tileHeight);
// Item 1 one coded picture declaring its size.
HeifMeta heifPictureMeta(const HeifCoded& coded, std::uint32_t width, std::uint32_t height);

struct IconEntry {
  Bytes image;  // a PNG, or a BMP file whose file header is dropped when stored
  int width = 0;
  int height = 0;
};
// An icon directory of the entries in order; declaring `declaredCount` entries when it is
// given.
Bytes encodeIco(const std::vector<IconEntry>& entries, int declaredCount = -1);

// An X bitmap whose set bits are the picture's pixels that are darker than mid-grey.
std::string encodeXbm(const Picture& picture, const std::string& name = "icon");

// Finds `box` (four letters) in a file and returns the offset just past its type, or 0.
std::size_t findTag(const Bytes& bytes, const char* box, std::size_t from = 0);

}  // namespace graphics_test
