#include "platform/display/x11/randr_outputs.h"

#include <gtest/gtest.h>

namespace platform::x11 {
namespace {

// The VESA CVT modelines `cvt` prints for these sizes at 60 Hz.
TEST(CvtModes, TimingsAreTheStandardOnesAndTheWidthIsExact) {
  struct Case {
    std::uint16_t width, height;
    std::uint32_t kiloHertz;
    std::uint16_t hsyncStart, hsyncEnd, htotal, vsyncStart, vsyncEnd, vtotal;
  };
  const Case cases[] = {
      {1024, 768, 63500, 1072, 1176, 1328, 771, 775, 798},
      {1920, 1200, 193250, 2056, 2256, 2592, 1203, 1209, 1245},
      // No multiple of 8: the timings of 1368 (and of 2736), showing exactly the width asked.
      {1366, 768, 85250, 1440, 1576, 1784, 771, 781, 798},
      {2732, 2048, 480500, 2960, 3256, 3776, 2051, 2061, 2121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto mode = cvtModeInfo(c.width, c.height, 60);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->width, c.width);
    EXPECT_EQ(mode->height, c.height);
    EXPECT_EQ(mode->dot_clock, c.kiloHertz * 1000);
    EXPECT_EQ(mode->hsync_start, c.hsyncStart);
    EXPECT_EQ(mode->hsync_end, c.hsyncEnd);
    EXPECT_EQ(mode->htotal, c.htotal);
    EXPECT_EQ(mode->vsync_start, c.vsyncStart);
    EXPECT_EQ(mode->vsync_end, c.vsyncEnd);
    EXPECT_EQ(mode->vtotal, c.vtotal);
    // -hsync +vsync, as CVT's normal blanking has it.
    EXPECT_EQ(mode->mode_flags,
              XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE | XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE);
    const double refresh = double(mode->dot_clock) / (double(mode->htotal) * mode->vtotal);
    EXPECT_NEAR(refresh, 60.0, 0.2);
  }
  EXPECT_FALSE(cvtModeInfo(0, 768, 60));
  EXPECT_FALSE(cvtModeInfo(1024, 768, 0));
}

}  // namespace
}  // namespace platform::x11
