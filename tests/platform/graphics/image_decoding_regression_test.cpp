// Inputs that once decoded to made-up pictures, or cost far more memory or work than their size
// suggests; each row is made by the test and says what the decoder must answer. Memory is
// counted in bytes the heap hands out while one decode runs (under AddressSanitizer, whose hooks
// see every allocation, libraries' included).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/graphics/image_decoding.h"
#include "platform/graphics/support/format_encoding.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header is not installed with the compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#endif

namespace {

using graphics_test::Bytes;
using graphics_test::Picture;
using platform::decodeImage;
using platform::ImageDecodingFailure;

// ---- The heap's high-water mark during one call

std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

#if defined(__SANITIZE_ADDRESS__)
void onMalloc(const volatile void*, std::size_t size) {
  const std::int64_t now =
      liveBytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
void onFree(const volatile void* pointer) {
  liveBytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}
#endif

// The most bytes held at once by allocations made during `run`; none when no hook can see them.
std::optional<std::int64_t> peakHeapDuring(const std::function<void()>& run) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  if (!installed) return std::nullopt;
  const std::int64_t base = liveBytes.load();
  peakBytes.store(base);
  run();
  return peakBytes.load() - base;
#else
  run();
  return std::nullopt;
#endif
}

struct Row {
  const char* name;
  std::function<Bytes()> make;
  std::optional<ImageDecodingFailure> failure;  // none: decodes
  std::int64_t maxPeakBytes = 0;                // 0: not measured
  int width = 0;
  int height = 0;
  platform::ImageDecodingLimits limits = {};
};

void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = row.make();
    std::optional<platform::ImageDecodingResult> image;
    const std::optional<std::int64_t> peak =
        peakHeapDuring([&] { image = decodeImage(bytes, row.limits); });
    if (row.failure) {
      EXPECT_FALSE(image->has_value());
      if (!image->has_value()) {
        EXPECT_EQ(describe(image->error()), describe(*row.failure));
      }
    } else {
      EXPECT_TRUE(image->has_value()) << describe(image->error());
      if (image->has_value()) {
        EXPECT_EQ((*image)->width(), row.width);
        EXPECT_EQ((*image)->height(), row.height);
      }
    }
    if (row.maxPeakBytes > 0 && peak) {
      EXPECT_LE(*peak, row.maxPeakBytes);
    }
  }
}

Bytes cutWithEnd(const Bytes& jpeg, double fraction) {
  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * fraction));
  cut.insert(cut.end(), {0xff, 0xd9});
  return cut;
}

// A progressive file whose last scan is repeated until there are `scans`.
Bytes jpegWithScans(const Picture& picture, int scans) {
  const Bytes jpeg = graphics_test::encodeJpeg(picture, true);
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff && jpeg[at + 1] != 0xd9) {
    std::size_t end = at + 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    if (jpeg[at + 1] == 0xda) {
      while (end + 1 < jpeg.size() &&
             !(jpeg[end] == 0xff && jpeg[end + 1] != 0 && (jpeg[end + 1] & 0xf8) != 0xd0)) {
        ++end;
      }
      found.emplace_back(at, end);
    }
    at = end;
  }
  const auto [start, end] = found.back();
  Bytes flooded(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  for (int i = static_cast<int>(found.size()); i < scans; ++i)
    flooded.insert(flooded.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(start),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  flooded.insert(flooded.end(), {0xff, 0xd9});
  return flooded;
}

TEST(JpegRegression, MissingDataAndScanWork) {
  const Picture photo = graphics_test::tiledPicture(256, 256, 16, false);
  const Picture wide = graphics_test::tiledPicture(512, 64, 16, false);
  runRows({
      {"cutAt30PercentWithEnd", [&] { return cutWithEnd(graphics_test::encodeJpeg(photo), 0.3); },
       ImageDecodingFailure::corrupt},
      {"cutAt60PercentWithEnd", [&] { return cutWithEnd(graphics_test::encodeJpeg(photo), 0.6); },
       ImageDecodingFailure::corrupt},
      {"progressiveCutInsideAScanWithEnd",
       [&] { return cutWithEnd(graphics_test::encodeJpeg(photo, true), 0.93); },
       ImageDecodingFailure::corrupt},
      {"whole", [&] { return graphics_test::encodeJpeg(photo); }, std::nullopt, 0, 256, 256},
      // 100 scans, each over all the luma blocks: well within the scan count, far past the work.
      {"hundredFullScans", [&] { return jpegWithScans(wide, 100); },
       ImageDecodingFailure::exceedsLimits},
      {"twentyFullScans", [&] { return jpegWithScans(wide, 20); }, std::nullopt, 0, 512, 64},
  });
}

TEST(JpegRegression, ScanWorkBudgetFollowsTheLimit) {
  const Bytes jpeg = jpegWithScans(graphics_test::tiledPicture(64, 64, 16, false), 100);
  for (const auto& [passes, decodes] : {std::pair{64, false}, std::pair{200, true}}) {
    SCOPED_TRACE(passes);
    platform::ImageDecodingLimits limits;
    limits.maxJpegBlockPasses = passes;
    EXPECT_EQ(decodeImage(jpeg, limits).has_value(), decodes);
  }
}

TEST(WebpRegression, AnimationCanvasesCountAgainstThePixelBound) {
  const Picture frame = graphics_test::tiledPicture(48, 32, 8, true);
  constexpr std::int64_t kCanvas = 1024 * 1024 * 4;
  runRows({
      // 8192 squared is the whole pixel bound; the animation decoder kept three such canvases.
      {"canvas8192WithSmallFrame",
       [&] { return graphics_test::encodeWebpOnCanvas(frame, 8192, 8192, 0, 0); },
       ImageDecodingFailure::exceedsLimits, 4 * 1024 * 1024},
      {"canvas1024HoldsOneCanvas",
       [&] { return graphics_test::encodeWebpOnCanvas(frame, 1024, 1024, 100, 50); }, std::nullopt,
       kCanvas + kCanvas / 4, 1024, 1024},
  });
}

TEST(WebpRegression, FirstFrameLiesAtItsOffsetOnATransparentCanvas) {
  const Picture frame = graphics_test::tiledPicture(6, 4, 2, true);
  const Bytes webp = graphics_test::encodeWebpOnCanvas(frame, 12, 10, 4, 2);
  const std::uint64_t before = platform::imageDecodingPixelAllocations();
  const platform::ImageDecodingResult image = decodeImage(webp);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(platform::imageDecodingPixelAllocations(), before + 1);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 12; ++x) {
      const bool inside = x >= 4 && x < 10 && y >= 2 && y < 6;
      const graphics_test::Rgba want = inside ? graphics_test::premultiplied(frame.at(x - 4, y - 2))
                                              : graphics_test::Rgba{0, 0, 0, 0};
      EXPECT_EQ(graphics_test::pixelAt(*image, x, y), want) << x << "," << y;
    }
  }
}

// ---- HEIF grids: the canvas a grid's descriptor asks for, and the work of its tiles

constexpr std::int64_t kSmallPeak = 16 * 1024 * 1024;

Bytes gridOf(int columns, int rows, std::uint32_t width = 0, std::uint32_t height = 0) {
  return graphics_test::encodeHeifGrid(graphics_test::tiledPicture(16, 16, 4, false), columns, rows,
                                       width, height);
}

// The file with its primary item changed to `item`.
Bytes primaryItem(Bytes heif, std::uint8_t item) {
  const std::size_t at = graphics_test::findTag(heif, "pitm");
  heif[at + 5] = item;  // after the version, the flags and the identifier's high byte
  return heif;
}

TEST(HeifRegression, GridsAreBoundedBeforeLibheifAllocates) {
  runRows({
      {"grid2x2", [] { return gridOf(2, 2); }, std::nullopt, kSmallPeak, 32, 32},
      // The descriptor's canvas, four bytes changed from the grid above: libheif drew on it.
      {"descriptor8192Squared", [] { return gridOf(2, 2, 8192, 8192); },
       ImageDecodingFailure::corrupt, kSmallPeak},
      {"descriptor16384Squared", [] { return gridOf(2, 2, 16384, 16384); },
       ImageDecodingFailure::exceedsLimits, kSmallPeak},
      {"descriptor24950x26982", [] { return gridOf(2, 2, 24950, 26982); },
       ImageDecodingFailure::exceedsLimits, kSmallPeak},
      {"descriptor32767Squared", [] { return gridOf(2, 2, 32767, 32767); },
       ImageDecodingFailure::exceedsLimits, kSmallPeak},
      {"descriptor65536Wide", [] { return gridOf(2, 2, 65536, 32); },
       ImageDecodingFailure::exceedsLimits, kSmallPeak},
      // A valid grid of 16,384 tiles sharing one coded tile: work growing with the square of
      // the tiles, refused before any of it.
      {"tiles16384", [] { return gridOf(128, 128); }, ImageDecodingFailure::exceedsLimits,
       kSmallPeak},
      {"tiles1024", [] { return gridOf(32, 32); }, std::nullopt, 0, 512, 512},
      // The same items, the primary picture one tile: reading the directory alone is the work.
      {"items16385", [] { return primaryItem(gridOf(128, 128), 2); },
       ImageDecodingFailure::exceedsLimits, kSmallPeak},
  });
}

// ---- HEIF files built item by item: references, ambiguity, and tiles that lie about their size

using graphics_test::HeifCoded;
using graphics_test::HeifMeta;

const HeifCoded& codedTile(graphics_test::HeifCodec codec, int side) {
  static std::map<std::pair<graphics_test::HeifCodec, int>, HeifCoded> made;
  auto [at, added] = made.try_emplace({codec, side});
  if (added)
    at->second =
        graphics_test::codedHeifPicture(graphics_test::tiledPicture(side, side, 4, false), codec);
  return at->second;
}

const HeifCoded& hevc16() {
  return codedTile(graphics_test::HeifCodec::hevc, 16);
}

// Item 1 of `type` drawn (dimg) from `inputs`; item 2 a 16-by-16 picture, item 3 Exif data.
Bytes derivedFrom(const char* type, std::vector<std::uint32_t> inputs) {
  HeifMeta meta = graphics_test::heifPictureMeta(hevc16(), 16, 16);
  meta.items[0].id = 2;
  meta.properties.push_back(graphics_test::heifSizeProperty(16, 16));
  const bool overlay = std::strcmp(type, "iovl") == 0;
  const bool grid = std::strcmp(type, "grid") == 0;
  const Bytes descriptor = overlay ? graphics_test::heifOverlayDescriptor(16, 16, 1)
                           : grid  ? graphics_test::heifGridDescriptor(1, 1, 16, 16)
                                   : Bytes{};
  meta.items.insert(meta.items.begin(), {1, type, descriptor, {3}});
  meta.items.push_back({3, "Exif", {0, 0, 0, 0}, {}});
  meta.items.push_back({4, "hvc1", hevc16().coded, {1, 2}});
  meta.references.push_back({"dimg", 1, std::move(inputs)});
  return graphics_test::encodeHeifMetas({meta});
}

// Item 1 an identity of item 2, which is an identity of item 1.
Bytes identityCycle() {
  HeifMeta meta;
  meta.properties = {graphics_test::heifSizeProperty(16, 16)};
  meta.items = {{1, "iden", {}, {1}}, {2, "iden", {}, {1}}};
  meta.references = {{"dimg", 1, {2}}, {"dimg", 2, {1}}};
  return graphics_test::encodeHeifMetas({meta});
}

// The primary picture's thumbnail (item 3) or alpha (auxl) names a missing item as its master.
Bytes auxiliaryOfMissing(const char* type) {
  HeifMeta meta = graphics_test::heifPictureMeta(hevc16(), 16, 16);
  meta.items.push_back({3, "hvc1", hevc16().coded, {1, 2}});
  meta.references.push_back({type, 3, {7}});
  return graphics_test::encodeHeifMetas({meta});
}

// The encoder's picture with alpha, whose alpha tile has lost its coding configuration (its type
// letters changed) and whose first reference states one byte too many: read by its stated size,
// the alpha reference after it is lost, and libheif, which reads it, decodes the alpha tile.
Bytes alphaTileWithoutConfiguration() {
  Bytes heif = graphics_test::encodeHeif(graphics_test::tiledPicture(16, 16, 4, true), true,
                                         graphics_test::HeifCodec::hevc);
  const std::size_t second =
      graphics_test::findTag(heif, "hvcC", graphics_test::findTag(heif, "hvcC"));
  heif[second - 3] = 0xf6;
  heif[graphics_test::findTag(heif, "dimg", graphics_test::findTag(heif, "dimg")) - 5] += 1;
  return heif;
}

// Each row's decode runs in a child, so that a library that aborts fails the row, not the run.
TEST(HeifRegression, DerivedPicturesNamingNoPictureAreDamaged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<Bytes()> make;
  } rows[] = {
      {"overlayOfMissingItem", [] { return derivedFrom("iovl", {7}); }},
      {"overlayOfExifItem", [] { return derivedFrom("iovl", {3}); }},
      {"overlayOfItself", [] { return derivedFrom("iovl", {1}); }},
      {"identityOfMissingItem", [] { return derivedFrom("iden", {7}); }},
      {"identityOfExifItem", [] { return derivedFrom("iden", {3}); }},
      {"identityCycle", identityCycle},
      {"gridOfMissingItem", [] { return derivedFrom("grid", {7}); }},
      {"gridOfExifItem", [] { return derivedFrom("grid", {3}); }},
      {"thumbnailOfMissingItem", [] { return auxiliaryOfMissing("thmb"); }},
      {"auxiliaryOfMissingItem", [] { return auxiliaryOfMissing("auxl"); }},
      {"alphaTileWithoutConfiguration", alphaTileWithoutConfiguration},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = row.make();
    EXPECT_EXIT(
        {
          const platform::ImageDecodingResult image = decodeImage(bytes);
          std::_Exit(!image && image.error() == ImageDecodingFailure::corrupt ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
  // The same overlay of a picture that is there decodes.
  EXPECT_TRUE(decodeImage(derivedFrom("iovl", {2})).has_value());
}

// A grid of 2 by 2 tiles of 16 pixels whose canvas, in the descriptor libheif reads, is 8192
// pixels square; the file also says, where our reader once looked, that it is 32 square.
HeifMeta gridOfFour(std::uint32_t canvas) {
  HeifMeta meta = graphics_test::heifGridMeta(hevc16(), 2, 2, 16, 16);
  meta.items[0].data = graphics_test::heifGridDescriptor(2, 2, canvas, canvas);
  return meta;
}

Bytes gridWithTwoLocations() {
  HeifMeta meta = gridOfFour(8192);
  meta.moreLocations.push_back({1, graphics_test::heifGridDescriptor(2, 2, 32, 32)});
  return graphics_test::encodeHeifMetas({meta});
}

Bytes twoMetadataBoxes() {
  return graphics_test::encodeHeifMetas(
      {graphics_test::heifPictureMeta(hevc16(), 16, 16), gridOfFour(8192)});
}

Bytes gridWithTwoItemInfos() {
  HeifMeta meta = gridOfFour(32);
  meta.items.push_back({1, "hvc1", hevc16().coded, {1, 2}});
  return graphics_test::encodeHeifMetas({meta});
}

TEST(HeifRegression, AmbiguousFilesAreDamaged) {
  runRows({
      {"gridWithTwoLocations", gridWithTwoLocations, ImageDecodingFailure::corrupt, kSmallPeak},
      {"twoMetadataBoxes", twoMetadataBoxes, ImageDecodingFailure::corrupt, kSmallPeak},
      {"itemWithTwoInfos", gridWithTwoItemInfos, ImageDecodingFailure::corrupt, kSmallPeak},
      {"gridOnce", [] { return graphics_test::encodeHeifMetas({gridOfFour(32)}); }, std::nullopt,
       kSmallPeak, 32, 32},
  });
}

// Tiles declaring `declared` pixels square, each coded at `coded` pixels square.
Bytes gridOfLyingTiles(graphics_test::HeifCodec codec, int coded, std::uint32_t declared) {
  return graphics_test::encodeHeifMetas(
      {graphics_test::heifGridMeta(codedTile(codec, coded), 2, 2, declared, declared)});
}

// An overlay of 16 by 16 pixels drawing the same 16-pixel picture `inputs` times.
Bytes overlayOfInputs(int inputs) {
  HeifMeta meta = graphics_test::heifPictureMeta(hevc16(), 16, 16);
  meta.items[0].id = 2;
  meta.properties.push_back(graphics_test::heifSizeProperty(16, 16));
  meta.items.insert(meta.items.begin(),
                    {1, "iovl", graphics_test::heifOverlayDescriptor(16, 16, inputs), {3}});
  meta.references.push_back({"dimg", 1, std::vector<std::uint32_t>(inputs, 2)});
  return graphics_test::encodeHeifMetas({meta});
}

TEST(HeifRegression, CodedPicturesMustFitTheSizeTheyDeclare) {
  platform::ImageDecodingLimits small;
  small.maxPixels = 1000;
  runRows({
      {"hevcTilesCoded256Declared16",
       [] { return gridOfLyingTiles(graphics_test::HeifCodec::hevc, 256, 16); },
       ImageDecodingFailure::corrupt, kSmallPeak},
      {"av1TilesCoded256Declared16",
       [] { return gridOfLyingTiles(graphics_test::HeifCodec::av1, 256, 16); },
       ImageDecodingFailure::corrupt, kSmallPeak},
      {"hevcTilesAsDeclared",
       [] { return gridOfLyingTiles(graphics_test::HeifCodec::hevc, 16, 16); }, std::nullopt,
       kSmallPeak, 32, 32},
      {"av1TilesAsDeclared", [] { return gridOfLyingTiles(graphics_test::HeifCodec::av1, 16, 16); },
       std::nullopt, kSmallPeak, 32, 32},
      // Each input is within the bound, and so is the canvas; all of them together are not.
      {"overlayOfEightInputs", [] { return overlayOfInputs(8); },
       ImageDecodingFailure::exceedsLimits, kSmallPeak, 0, 0, small},
      {"overlayOfTwoInputs", [] { return overlayOfInputs(2); }, std::nullopt, kSmallPeak, 16, 16,
       small},
  });
}

// dav1d on its own defaults takes a thread per core and several frames in flight, each with
// its buffers (about 3 MB of heap for this picture on eight cores, and 140 MB more of address
// space); on one thread with one frame, well under half of that.
TEST(HeifRegression, AvifDecodesOnOneThreadWithOneFrame) {
  runRows({
      {"avif256",
       [] {
         return graphics_test::encodeHeif(graphics_test::tiledPicture(256, 256, 8, false), false,
                                          graphics_test::HeifCodec::av1);
       },
       std::nullopt, 1'500'000, 256, 256},
  });
}

// ---- JPEG 2000 tiles: OpenJPEG's header reading lays out every tile and component

void putBig(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// A bare codestream of 255 by 257 pixels whose size marker declares tiles of one pixel (65,535
// of them) and `components` components; it holds one tile of three.
Bytes jpeg2000OnePixelTiles(int components) {
  const Bytes j2k = graphics_test::encodeJpeg2000(graphics_test::tiledPicture(255, 257, 16, false),
                                                  false, true, 2);
  constexpr std::size_t kComponentsAt = 42;  // after SOC, the marker, its length and 36 bytes
  Bytes out(j2k.begin(), j2k.begin() + kComponentsAt);
  for (int c = 0; c < components; ++c)
    out.insert(out.end(), {7, 1, 1});
  out.insert(out.end(), j2k.begin() + kComponentsAt + 3 * 3, j2k.end());
  putBig(out, 4, static_cast<std::uint32_t>(38 + 3 * components), 2);
  putBig(out, 24, 1, 4);
  putBig(out, 28, 1, 4);
  putBig(out, 40, static_cast<std::uint32_t>(components), 2);
  return out;
}

TEST(Jpeg2000Regression, OnePixelTilesAreRefusedBeforeTheyAreLaidOut) {
  runRows({
      {"components1", [] { return jpeg2000OnePixelTiles(1); }, ImageDecodingFailure::corrupt,
       kSmallPeak},
      {"components4", [] { return jpeg2000OnePixelTiles(4); }, ImageDecodingFailure::exceedsLimits,
       kSmallPeak},
      {"components30", [] { return jpeg2000OnePixelTiles(30); }, ImageDecodingFailure::corrupt,
       kSmallPeak},
      {"components60", [] { return jpeg2000OnePixelTiles(60); }, ImageDecodingFailure::corrupt,
       kSmallPeak},
  });
}

// ---- PNG ancillary chunks declaring two gigabytes

// A real 4-by-4 file with a chunk of `type` after its header, declaring 2^31 - 1 bytes of which
// the file holds a few.
Bytes pngWithHugeChunk(const char* type) {
  const Bytes png = graphics_test::encodePng(graphics_test::tiledPicture(4, 4, 2, false));
  constexpr std::size_t kAfterHeader = 8 + 25;
  Bytes out(png.begin(), png.begin() + kAfterHeader);
  out.insert(out.end(), {0x7f, 0xff, 0xff, 0xff});
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), {'k', 'e', 'y', 0, 'v', 'a', 'l', 'u', 'e'});
  out.insert(out.end(), png.begin() + kAfterHeader, png.end());
  return out;
}

TEST(PngRegression, AncillaryChunksAreBoundedBeforeLibpngAllocates) {
  std::vector<Row> rows;
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "eXIf", "iCCP", "pCAL", "sCAL", "quIt"})
    rows.push_back({type, [type] { return pngWithHugeChunk(type); }, ImageDecodingFailure::corrupt,
                    kSmallPeak});
  runRows(rows);
}

// ---- BMP runs that reach past their rows

// A 16-by-16 RLE8 (or RLE4) file of two colours: each row one run across it, then `extra` runs
// of 255 pixels past the row's end, then the end of the row.
Bytes bmpWithRunsPastRows(int bits, int extra) {
  Bytes runs;
  for (int row = 0; row < 16; ++row) {
    runs.insert(runs.end(), {16, static_cast<std::uint8_t>(bits == 8 ? 1 : 0x11)});
    for (int i = 0; i < extra; ++i)
      runs.insert(runs.end(), {255, static_cast<std::uint8_t>(bits == 8 ? 1 : 0x11)});
    runs.insert(runs.end(), {0, 0});
  }
  runs.insert(runs.end(), {0, 1});
  Bytes bmp(14 + 40 + 8, 0);
  const auto put = [&](std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
      bmp[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, static_cast<std::uint32_t>(bmp.size() + runs.size()), 4);
  put(10, static_cast<std::uint32_t>(bmp.size()), 4);
  put(14, 40, 4);
  put(18, 16, 4);
  put(22, 16, 4);
  put(26, 1, 2);
  put(28, static_cast<std::uint32_t>(bits), 2);
  put(30, bits == 8 ? 1 : 2, 4);
  put(34, static_cast<std::uint32_t>(runs.size()), 4);
  put(46, 2, 4);
  put(58, 0xffffff, 4);  // colour 1 white, colour 0 black
  bmp.insert(bmp.end(), runs.begin(), runs.end());
  return bmp;
}

TEST(BmpRegression, RunsPastTheRowCostThePictureNotTheFile) {
  runRows({
      {"rle8RunsPastEveryRow", [] { return bmpWithRunsPastRows(8, 64); },
       ImageDecodingFailure::corrupt, kSmallPeak},
      {"rle4RunsPastEveryRow", [] { return bmpWithRunsPastRows(4, 64); },
       ImageDecodingFailure::corrupt, kSmallPeak},
      {"rle8RunsFillingEveryRow", [] { return bmpWithRunsPastRows(8, 0); }, std::nullopt,
       kSmallPeak, 16, 16},
  });
}

}  // namespace
