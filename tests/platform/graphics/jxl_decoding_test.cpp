// JPEG XL: pictures made here with libjxl's encoder decode to what they hold (transparency,
// orientation, the first frame of an animation); headers declaring hostile sizes are refused
// before any pixel storage; damaged files are refused or decoded within the limits, never more.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/image_decoding.h"
#include "platform/graphics/support/jxl_encoding.h"
#include "support/byte_mutation.h"

namespace {

using graphics_test::Bytes;
using graphics_test::JxlSample;
using graphics_test::Picture;
using graphics_test::Rgba;
using platform::decodeImage;
using platform::ImageDecodingFailure;
using platform::ImagePixelFormat;

Picture tiles(bool alpha, int width = 40, int height = 24) {
  return graphics_test::tiledPicture(width, height, 8, alpha);
}

// The picture with every colour turned around (another frame of an animation).
Picture inverted(Picture picture) {
  for (Rgba& c : picture.pixels)
    c = {255 - c.r, 255 - c.g, 255 - c.b, c.a};
  return picture;
}

// Stored as the picture turned a quarter counter-clockwise, so that showing it turns it back.
Picture turnedCounterClockwise(const Picture& picture) {
  Picture turned{picture.height, picture.width, {}};
  for (int y = 0; y < turned.height; ++y) {
    for (int x = 0; x < turned.width; ++x)
      turned.pixels.push_back(picture.at(picture.width - 1 - y, x));
  }
  return turned;
}

void expectPixels(const platform::Image& image, const Picture& expected) {
  int mismatches = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const Rgba want = graphics_test::premultiplied(expected.at(x, y));
      const Rgba got = graphics_test::pixelAt(image, x, y);
      if (want != got && ++mismatches <= 3) {
        ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << got.r << "," << got.g << ","
                      << got.b << "," << got.a << " instead of " << want.r << "," << want.g << ","
                      << want.b << "," << want.a;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JxlDecoding, PicturesDecodeToWhatTheyHold) {
  struct Row {
    const char* name;
    JxlSample sample;
    Picture expected;
    ImagePixelFormat format;
  };
  const Row rows[] = {
      {"still", {{tiles(false)}}, tiles(false), ImagePixelFormat::opaqueBGRX},
      {"alpha", {{tiles(true)}, true}, tiles(true), ImagePixelFormat::premultipliedBGRA},
      {"inContainer",
       {{tiles(true)}, true, 1, true},
       tiles(true),
       ImagePixelFormat::premultipliedBGRA},
      // An empty box, then metadata cut short, after the codestream: what the picture needs is
      // all there.
      {"inContainerFollowedByACutBox",
       {{tiles(true)}, true, 1, true, false, 0, false, {0, 0,  0,   8,   'f', 'r', 'e', 'e', 0, 0,
                                                        0, 64, 'E', 'x', 'i', 'f', 0,   0,   0, 0}},
       tiles(true),
       ImagePixelFormat::premultipliedBGRA},
      {"animationFirstFrame",
       {{tiles(true), inverted(tiles(true)), tiles(false)}, true},
       tiles(true),
       ImagePixelFormat::premultipliedBGRA},
      {"turnedUpright",
       {{turnedCounterClockwise(tiles(false))}, false, 6},
       tiles(false),
       ImagePixelFormat::opaqueBGRX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = graphics_test::encodeJxl(row.sample);
    EXPECT_EQ(platform::sniffImageFormat(bytes), platform::ImageFileFormat::jxl);
    const platform::ImageDecodingResult image = decodeImage(bytes);
    ASSERT_TRUE(image.has_value()) << describe(image.error());
    EXPECT_EQ(image->pixelFormat(), row.format);
    ASSERT_EQ(image->width(), row.expected.width);
    ASSERT_EQ(image->height(), row.expected.height);
    expectPixels(*image, row.expected);
  }
}

TEST(JxlDecoding, OversizedPicturesAreRefusedBeforeAnyPixelStorage) {
  platform::ImageDecodingLimits narrow;
  narrow.maxWidth = 32;
  platform::ImageDecodingLimits few;
  few.maxPixels = 40 * 24 - 1;
  platform::ImageDecodingLimits low;
  low.maxHeight = 39;  // the stored width, which becomes the height when turned upright
  struct Row {
    const char* name;
    Bytes bytes;
    platform::ImageDecodingLimits limits;
  };
  const Row rows[] = {
      {"wider than any picture", graphics_test::jxlHeaderOnly(1'000'000, 8), {}},
      {"taller than any picture", graphics_test::jxlHeaderOnly(8, 1'000'000), {}},
      {"too many pixels", graphics_test::jxlHeaderOnly(60'000, 60'000), {}},
      {"wider than asked", graphics_test::encodeJxl({{tiles(false)}}), narrow},
      {"more pixels than asked", graphics_test::encodeJxl({{tiles(true)}, true}), few},
      {"taller than asked once upright", graphics_test::encodeJxl({{tiles(false)}, false, 6}), low},
      {"an animation wider than asked", graphics_test::encodeJxl({{tiles(false), tiles(false)}}),
       narrow},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LT(row.bytes.size(), 4096u);
    const std::uint64_t before = platform::imageDecodingPixelAllocations();
    const platform::ImageDecodingResult image = decodeImage(row.bytes, row.limits);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), ImageDecodingFailure::exceedsLimits);
    EXPECT_EQ(platform::imageDecodingPixelAllocations(), before);
  }
}

// `count` layers of `size` squares over a canvas of `side`, saved into the reference slots in turn
// when `slots` is above one.
std::vector<graphics_test::JxlLayer> layers(int count, int size, int side, int slots = 1) {
  std::vector<graphics_test::JxlLayer> all;
  for (int i = 0; i < count; ++i)
    all.push_back({tiles(false, size, size), (i * 5) % (side - size + 1), 0, i % slots});
  return all;
}

// Layers drawn together: each costs libjxl the larger of itself and the canvas in every channel,
// and drawing them keeps whole canvases beside the layer, more for each reference slot used and
// for channels besides the colours. Files past either bound are refused from their headers,
// before any pixel storage; ordinary pictures of a few layers are drawn as they should be.
TEST(JxlDecoding, LayersAreBoundedByTheirWorkAndWhatDrawingThemKeeps) {
  platform::ImageDecodingLimits limits;
  limits.maxPixels = 65'536;  // a working bound of 512 KiB, a work bound of 393,216 samples
  struct Row {
    const char* name;
    int side;
    std::vector<graphics_test::JxlLayer> layers;
    bool alpha = false;
    int extraChannels = 0;
  };
  const Row refused[] = {
      {"two layers over the memory bound", 160, layers(2, 160, 160)},
      {"four reference slots over the memory bound", 80, layers(5, 80, 80, 4)},
      {"many layers over the work bound", 64, layers(40, 64, 64)},
      {"many small layers over a canvas", 64, layers(40, 8, 64)},
      {"many layers of a few more channels over the work bound", 32, layers(60, 32, 32), false, 4},
      {"many layers of 255 more channels", 9, layers(256, 9, 9), false, 255},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = graphics_test::encodeLayeredJxl(row.side, row.side, row.layers, row.alpha,
                                                        row.extraChannels);
    const std::uint64_t before = platform::imageDecodingPixelAllocations();
    const platform::ImageDecodingResult image = decodeImage(bytes, limits);
    EXPECT_EQ(image ? std::nullopt : std::optional(image.error()),
              ImageDecodingFailure::exceedsLimits);
    EXPECT_EQ(platform::imageDecodingPixelAllocations(), before);
  }

  // Two whole layers, the second replacing the first, over canvases holding the share of the
  // pixel bound that 3840x2160, 3264x2448 and 4000x3000, and 3000x2000 with alpha, hold of the
  // default one.
  struct Drawn {
    int width;
    int height;
    bool alpha;
  };
  for (const Drawn& row :
       {Drawn{120, 68, false}, Drawn{112, 70, false}, Drawn{125, 94, false}, Drawn{94, 62, true}}) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) +
                 (row.alpha ? " with alpha" : ""));
    const Picture top = inverted(tiles(row.alpha, row.width, row.height));
    const platform::ImageDecodingResult image = decodeImage(
        graphics_test::encodeLayeredJxl(
            row.width, row.height, {{tiles(row.alpha, row.width, row.height)}, {top}}, row.alpha),
        limits);
    if (!image) {
      ADD_FAILURE() << describe(image.error());
      continue;
    }
    ASSERT_EQ(image->width(), row.width);
    ASSERT_EQ(image->height(), row.height);
    expectPixels(*image, top);
  }

  Picture drawn = tiles(false);
  const Picture patch = inverted(tiles(false, 8, 8));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x)
      drawn.pixels[static_cast<std::size_t>(y + 8) * drawn.width + x + 16] = patch.at(x, y);
  }
  const platform::ImageDecodingResult image = decodeImage(
      graphics_test::encodeLayeredJxl(40, 24, {{tiles(false)}, {patch, 16, 8, 1}}), limits);
  ASSERT_TRUE(image.has_value()) << describe(image.error());
  ASSERT_EQ(image->width(), 40);
  ASSERT_EQ(image->height(), 24);
  expectPixels(*image, drawn);
}

// Each shape is charged what decoding it costs, the picture handed over included, against the
// working bound, here scaled down with the pixel bound (to 512 KiB for 65,536 pixels): each
// picture holds the share of that bound that the camera picture it stands for holds of the
// default one.
TEST(JxlDecoding, PicturesAreChargedWhatDecodingThemCosts) {
  platform::ImageDecodingLimits limits;
  limits.maxPixels = 65'536;
  const auto threeLayers = [](int width, int height) {
    return graphics_test::encodeLayeredJxl(width, height,
                                           {{tiles(false, width, height)},
                                            {inverted(tiles(false, width, height))},
                                            {tiles(false, width, height)}});
  };
  struct Row {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  const Row rows[] = {
      {"one layer of 8000x6000", graphics_test::encodeJxl({{tiles(false, 250, 188)}}), true},
      {"one layer of the whole pixel bound", graphics_test::encodeJxl({{tiles(false, 256, 256)}}),
       true},
      {"three layers of 4000x3000", threeLayers(125, 94), true},
      {"lossy alpha of 4000x4000, past the bound",
       graphics_test::encodeJxl({{tiles(true, 125, 125)}, true, 1, false, true}), false},
      {"three layers of 4000x4000, past the bound", threeLayers(125, 125), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = platform::imageDecodingPixelAllocations();
    const platform::ImageDecodingResult image = decodeImage(row.bytes, limits);
    if (row.decodes) {
      EXPECT_TRUE(image.has_value()) << describe(image.error());
    } else {
      EXPECT_EQ(image ? std::nullopt : std::optional(image.error()),
                ImageDecodingFailure::exceedsLimits);
      EXPECT_EQ(platform::imageDecodingPixelAllocations(), before);
    }
  }
}

// libjxl reads a colour profile whole before it reports anything of it, at several times its
// size: a profile is charged from its declared size before the file is given to libjxl. One of
// ordinary size decodes as before.
TEST(JxlDecoding, ColourProfilesAreChargedBeforeTheyAreRead) {
  platform::ImageDecodingLimits scaled;
  scaled.maxPixels = 65'536;  // a working bound of 512 KiB
  const Picture picture = tiles(false, 8, 8);
  const Bytes ordinary = graphics_test::encodeJxl({{picture}, false, 1, false, false, 0, true});
  const Bytes large = graphics_test::encodeJxl({{picture}, false, 1, false, false, 100'000, true});
  struct Row {
    const char* name;
    const Bytes& bytes;
    platform::ImageDecodingLimits limits;
    bool decodes;
  };
  const Row rows[] = {
      {"an ordinary profile", ordinary, scaled, true},
      {"a large profile within the default bound", large, {}, true},
      {"a large profile past the bound", large, scaled, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::ImageDecodingResult image = decodeImage(row.bytes, row.limits);
    if (row.decodes) {
      ASSERT_TRUE(image.has_value()) << describe(image.error());
      expectPixels(*image, picture);
    } else {
      EXPECT_EQ(image ? std::nullopt : std::optional(image.error()),
                ImageDecodingFailure::exceedsLimits);
    }
  }
}

// Every cut of a file, then damaged copies: each decodes to a picture within the (lowered) limits
// or is refused, never crashes, and leaves no pixel storage behind (the leak checker sees to
// that). Each copy's damage follows from its own number, so the run is the same on any number of
// threads.
TEST(JxlDecoding, DamagedFilesAreRefusedOrStayWithinTheLimits) {
  const JxlSample samples[] = {
      {{tiles(true, 16, 16)}, true},
      {{tiles(false, 16, 16), inverted(tiles(false, 16, 16))}, false, 1, true},
  };
  platform::ImageDecodingLimits limits;
  limits.maxWidth = 1024;
  limits.maxHeight = 1024;
  limits.maxPixels = 65'536;
  for (const JxlSample& sample : samples) {
    const Bytes original = graphics_test::encodeJxl(sample);
    ASSERT_TRUE(decodeImage(original, limits).has_value());
    std::atomic<int> truncatedDecoded{0};
    for (std::size_t size = 1; size < original.size(); ++size) {
      if (decodeImage(Bytes(original.begin(), original.begin() + size), limits)) ++truncatedDecoded;
    }
    // A cut file may still hold its first frame whole, never more than that.
    EXPECT_LT(truncatedDecoded.load(), static_cast<int>(original.size()) - 1);

    const int inputs = testsupport::damagedInputs(4'000);
    std::atomic<int> outsideLimits{0};
    testsupport::forEachRound(inputs, 4, [&](int round) {
      const platform::ImageDecodingResult image =
          decodeImage(testsupport::damagedCopy(original, round), limits);
      if (image &&
          static_cast<std::uint64_t>(image->width()) * image->height() > limits.maxPixels) {
        ++outsideLimits;
      }
    });
    EXPECT_EQ(outsideLimits.load(), 0);
  }
}

}  // namespace
