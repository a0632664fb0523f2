/*
 * Checks two geometry helpers against tables of named rows. planTabletLayout puts the tablet's
 * outputs to the right of the other shown outputs and sizes the screen to cover both. rescuedPlace
 * says where a window on the tablet must go once only the other screens remain. Each row runs
 * under SCOPED_TRACE, so a failure names its row.
 */
#include "platform/display/x11/layout_follower.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/display/x11/window_rescue.h"

namespace {

using platform::x11::LayoutBox;
using platform::x11::TabletLayout;

// The refused row needs 8000 + 320 = 8320 pixels of width, more than the 8192 given here.
const platform::x11::Connection::SizeRange kRange{1, 1, 8192, 4096};

TEST(TabletLayoutTest, PutsTheTabletRightOfTheScreensAsTheyAreNow) {
  struct Row {
    std::string name;
    std::vector<LayoutBox> others, ours;
    std::optional<TabletLayout> expected;  // nullopt: refused
  };
  // Worked example: with screens {0,0,1280,800} and {1280,100,1024,768}, the right edge is 1280 +
  // 1024 = 2304 and the bottom is 100 + 768 = 868. So the tablet sits at x 2304 and the screen is
  // 2304 + 320 = 2624 wide. Two tablets keep their left-to-right order: the one at 1600 lands at
  // 1024, and the one at 2000 follows its 300 pixels at 1324.
  const std::vector<Row> rows = {
      {"the main screen shrinks under the tablet",
       {{0, 0, 1024, 768}},
       {{1920, 0, 320, 240}},
       TabletLayout{{1024}, 1344, 768}},
      {"the main screen grows under the tablet",
       {{0, 0, 1920, 1080}},
       {{1280, 0, 320, 240}},
       TabletLayout{{1920}, 2240, 1080}},
      {"a tablet taller than the screen sets the height",
       {{0, 0, 1024, 600}},
       {{1280, 0, 800, 1280}},
       TabletLayout{{1024}, 1824, 1280}},
      {"two screens side by side, the tablet after both",
       {{0, 0, 1280, 800}, {1280, 100, 1024, 768}},
       {{0, 0, 320, 240}},
       TabletLayout{{2304}, 2624, 868}},
      {"two tablets keep their order",
       {{0, 0, 1024, 768}},
       {{2000, 0, 200, 100}, {1600, 0, 300, 100}},
       TabletLayout{{1324, 1024}, 1524, 768}},
      {"nothing else shown: the tablet at the origin",
       {{0, 0, 0, 0}},
       {{1280, 0, 320, 240}},
       TabletLayout{{0}, 320, 240}},
      {"a screen too large for the server is refused",
       {{0, 0, 8000, 1080}},
       {{1280, 0, 320, 240}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto layout = platform::x11::planTabletLayout(row.others, row.ours, kRange);
    if (!row.expected) {
      EXPECT_FALSE(layout.has_value());
      continue;
    }
    ASSERT_TRUE(layout.has_value()) << layout.error();
    EXPECT_EQ(layout->x, row.expected->x);
    EXPECT_EQ(layout->screenWidth, row.expected->screenWidth);
    EXPECT_EQ(layout->screenHeight, row.expected->screenHeight);
  }
}

// With the tablet at x 1920, a window moves left until its right edge is 1920 and up until its
// bottom is 1080. For example, x 2100 with width 300 becomes 1620, and y 1200 with height 200
// becomes 880. A window larger than the screen is cut to 1920 by 1080.
TEST(WindowRescueTest, WindowsOnALeavingDisplayEndWhollyOnTheScreenThatRemains) {
  const LayoutBox tablet{1920, 0, 800, 1280};
  const std::vector<LayoutBox> screens = {{0, 0, 1920, 1080}};
  struct Row {
    std::string name;
    LayoutBox window;
    std::optional<LayoutBox> expected;  // nullopt: stays
  };
  const std::vector<Row> rows = {
      {"wholly on the tablet: to the screen's right edge",
       {2000, 100, 400, 300},
       LayoutBox{1520, 100, 400, 300}},
      {"29 pixels left on the screen", {1891, 50, 640, 480}, LayoutBox{1280, 50, 640, 480}},
      {"below the screen's bottom on the tablet",
       {2100, 1200, 300, 200},
       LayoutBox{1620, 880, 300, 200}},
      {"larger than the screen: made to fit", {1500, 0, 2400, 1200}, LayoutBox{0, 0, 1920, 1080}},
      {"not on the tablet: stays", {100, 100, 400, 300}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::x11::rescuedPlace(row.window, tablet, screens), row.expected);
  }
}

}  // namespace
