// What an output of its own gives a virtual display that a monitor cannot: the pointer, and
// with it the windows it drags. Every row runs on Xvfb (a monitor, which the pointer cannot
// enter) and on the dummy Xorg (an output, which it enters like any screen).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "platform/display/display_environment.h"
#include "platform/display/display_queries.h"
#include "platform/display/support/x_test_server.h"
#include "platform/display/virtual_display.h"
#include "platform/display/window_placement.h"
#include "platform/display/x11/screen_layout.h"
#include "platform/display/x11/x11_backend.h"
#include "platform/foundation/log.h"

namespace {

using platform::VirtualDisplayBackendKind;
using testing_display::kBaseHeight;
using testing_display::kBaseWidth;
using testing_display::ServerKind;

constexpr std::uint32_t kTabletWidth = 1024;
constexpr std::uint32_t kTabletHeight = 768;

std::unique_ptr<platform::VirtualDisplay> makeDisplay(const std::string& name,
                                                      std::uint32_t width = kTabletWidth,
                                                      std::uint32_t height = kTabletHeight) {
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.setName(name);
  platform::VirtualDisplaySettings settings;
  settings.setModes({platform::VirtualDisplayMode(width, height, 60)});
  auto display = std::make_unique<platform::VirtualDisplay>(descriptor);
  if (!display->applySettings(settings)) {
    ADD_FAILURE() << "not created: " << display->failureReason();
    return nullptr;
  }
  return display;
}

// Moves the pointer as a mouse would, through the X Test extension, and answers where the server
// put it (read back with QueryPointer): the server keeps a moving pointer inside its CRTCs.
std::pair<std::int32_t, std::int32_t> movePointer(testing_display::TestXServer& server,
                                                  std::int32_t x, std::int32_t y) {
  platform::x11::Connection& c = server.x();
  xcb_test_fake_input(c.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, c.root(), std::int16_t(x),
                      std::int16_t(y), 0);
  return server.pointer();
}

class PointerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    TOVARINE_NEED_X_SERVER(GetParam());
    // The environment the process would choose for itself from DISPLAY: an output where the
    // server has one, else a monitor.
    server_.start(VirtualDisplayBackendKind::randrMonitor, GetParam());
    setenv("DISPLAY", server_.displayName().c_str(), 1);
    unsetenv("TOVARINE_DISPLAY_BACKEND");
    unsetenv("TOVARINE_X11_OUTPUT");
    platform::setDisplayEnvironment(std::nullopt);
  }
  bool outputs() const { return GetParam() == ServerKind::xorgDummy; }

  testing_display::TestXServer server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, PointerTest, testing_display::bothServers(),
                         testing_display::serverRowName);

TEST_P(PointerTest, TheProcessChoosesAnOutputWhereTheServerHasOne) {
  EXPECT_EQ(
      platform::currentDisplayEnvironment().backend,
      outputs() ? VirtualDisplayBackendKind::randrOutput : VirtualDisplayBackendKind::randrMonitor);
  setenv("TOVARINE_DISPLAY_BACKEND", "randr-monitor", 1);
  EXPECT_EQ(platform::currentDisplayEnvironment().backend, VirtualDisplayBackendKind::randrMonitor);
  unsetenv("TOVARINE_DISPLAY_BACKEND");
}

TEST_P(PointerTest, ThePointerMovedOntoTheTabletArrivesThereOnlyOnAnOutput) {
  auto display = makeDisplay("Tovarine Pad");
  ASSERT_TRUE(display);
  EXPECT_EQ(display->pointerKeptOut(), !outputs());
  const auto bounds = platform::displayBounds(display->displayID());
  ASSERT_EQ(bounds, (platform::DisplayRect{{kBaseWidth, 0}, {kTabletWidth, kTabletHeight}}));

  movePointer(server_, 200, 200);
  // Straight to the middle of the tablet, and then a mouse's walk from the main screen across
  // its right edge.
  const std::int32_t middleX = kBaseWidth + kTabletWidth / 2, middleY = kTabletHeight / 2;
  auto at = movePointer(server_, middleX, middleY);
  if (outputs()) {
    EXPECT_EQ(at, std::make_pair(middleX, middleY));
  } else {
    EXPECT_LT(at.first, std::int32_t(kBaseWidth)) << "the pointer got onto a monitor";
  }
  movePointer(server_, kBaseWidth - 50, 300);
  for (std::int32_t x = kBaseWidth - 40; x <= std::int32_t(kBaseWidth) + 300; x += 20) {
    at = movePointer(server_, x, 300);
  }
  if (outputs()) {
    EXPECT_EQ(at, std::make_pair(std::int32_t(kBaseWidth) + 300, 300));
  } else {
    EXPECT_EQ(at, std::make_pair(std::int32_t(kBaseWidth) - 1, 300));
  }
}

// A window dragged by the pointer, as a window manager or a client-side title bar does it: it
// follows the pointer's moves from where it was grabbed.
TEST_P(PointerTest, AWindowDraggedByThePointerEndsWhollyOnTheTabletOnlyOnAnOutput) {
  auto display = makeDisplay("Tovarine Pad");
  ASSERT_TRUE(display);
  constexpr std::int32_t kLeft = 100, kTop = 100, kWidth = 300, kHeight = 200;
  const xcb_window_t window =
      server_.mapWindow(std::int16_t(kLeft), std::int16_t(kTop), kWidth, kHeight, 0x3366cc);
  // Grabbed in the middle of its top edge.
  const std::int32_t grabX = kLeft + kWidth / 2, grabY = kTop + 10;
  auto last = movePointer(server_, grabX, grabY);
  ASSERT_EQ(last, std::make_pair(grabX, grabY));
  std::int32_t windowX = kLeft, windowY = kTop;
  const std::int32_t targetX = kBaseWidth + 400, targetY = 300;
  for (int step = 1; step <= 40; ++step) {
    const auto now = movePointer(server_, grabX + (targetX - grabX) * step / 40,
                                 grabY + (targetY - grabY) * step / 40);
    windowX += now.first - last.first;
    windowY += now.second - last.second;
    last = now;
    const std::uint32_t values[] = {std::uint32_t(windowX), std::uint32_t(windowY)};
    xcb_configure_window(server_.x().get(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         values);
  }
  platform::x11::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
      server_.x().get(), xcb_get_geometry(server_.x().get(), window), nullptr));
  ASSERT_TRUE(geometry);
  const bool whollyOnTablet = geometry->x >= std::int32_t(kBaseWidth) &&
                              geometry->x + kWidth <= std::int32_t(kBaseWidth + kTabletWidth) &&
                              geometry->y >= 0 &&
                              geometry->y + kHeight <= std::int32_t(kTabletHeight);
  EXPECT_EQ(whollyOnTablet, outputs())
      << "window at " << geometry->x << "," << geometry->y << " after the drag";
}

TEST_P(PointerTest, TheApplicationsWindowStillOpensOnTheUsersOwnOutput) {
  ASSERT_TRUE(server_.x().setPrimaryOutput(XCB_NONE));
  auto display = makeDisplay("Tovarine Pad");
  ASSERT_TRUE(display);
  EXPECT_EQ(platform::windowPlacementArea(server_.displayName()),
            (platform::DisplayRect{{0, 0}, {kBaseWidth, kBaseHeight}}));
}

// Where the server has no output to spare, the display is a monitor, and the log says once per
// process why the mouse cannot get there and what would let it.
TEST_P(PointerTest, WithoutAFreeOutputTheDisplayIsAMonitorAndTheLogSaysSoOnce) {
  platform::forgetPointerNoticeForTesting();
  std::vector<std::unique_ptr<platform::VirtualDisplay>> held;
  if (outputs()) {
    // Every output but the main one taken.
    for (int i = 1; i < 16; ++i) {
      held.push_back(makeDisplay("Tovarine Filler " + std::to_string(i), 64, 64));
      ASSERT_TRUE(held.back());
      ASSERT_FALSE(held.back()->pointerKeptOut()) << i;
    }
  }
  platform::LogCapture log;
  auto first = makeDisplay("Tovarine First", 320, 240);
  auto second = makeDisplay("Tovarine Second", 320, 240);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->pointerKeptOut());
  EXPECT_TRUE(second->pointerKeptOut());
  const std::string text = log.text();
  std::size_t notices = 0;
  for (auto at = text.find("The mouse cannot reach"); at != std::string::npos;
       at = text.find("The mouse cannot reach", at + 1)) {
    ++notices;
  }
  EXPECT_EQ(notices, 1u) << text;
  EXPECT_NE(text.find("TOVARINE_X11_OUTPUT"), std::string::npos) << text;
  if (outputs()) {
    EXPECT_NE(text.find("no free output"), std::string::npos) << text;
  }
}

// The dummy driver takes any mode; a driver or a kernel may not. A refused mode leaves nothing
// of the attempt and the display is a monitor.
TEST(OutputDisplay, AModeTheServerRefusesFallsBackToAMonitorLeavingNothingBehind) {
  TOVARINE_NEED_X_SERVER(ServerKind::xorgDummy);
  testing_display::TestXServer server;
  server.start(VirtualDisplayBackendKind::randrOutput, ServerKind::xorgDummy);
  platform::refuseOutputModesForTesting(true);
  auto display = makeDisplay("Tovarine Refused");
  platform::refuseOutputModesForTesting(false);
  ASSERT_TRUE(display);
  EXPECT_TRUE(display->pointerKeptOut());
  EXPECT_EQ(server.shownOutputs().size(), 1u);
  EXPECT_TRUE(server.ownModes().empty());
  auto monitor = server.monitorNamed("Tovarine Refused");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->outputs.empty());
  EXPECT_EQ(server.screenSize(),
            std::make_pair(std::uint16_t(kBaseWidth + kTabletWidth), kBaseHeight));
  display.reset();
  EXPECT_EQ(server.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
}

// TOVARINE_X11_OUTPUT names the output to take first; an output the server does not have is no
// way to one, and the display takes a free one of its own.
TEST(OutputDisplay, TheOutputNamedInTheEnvironmentIsTakenFirst) {
  TOVARINE_NEED_X_SERVER(ServerKind::xorgDummy);
  testing_display::TestXServer server;
  server.start(VirtualDisplayBackendKind::randrOutput, ServerKind::xorgDummy);
  for (const char* named : {"DUMMY7", "HDMI-2"}) {
    SCOPED_TRACE(named);
    platform::DisplayEnvironment environment = platform::currentDisplayEnvironment();
    environment.x11Output = named;
    platform::setDisplayEnvironment(environment);
    platform::LogCapture log;
    auto display = makeDisplay("Tovarine Named");
    // A name the server does not know is said, not left for the user to guess.
    EXPECT_EQ(log.text().find(std::string("output ") + named +
                              " named in TOVARINE_X11_OUTPUT was "
                              "not found") != std::string::npos,
              std::string(named) == "HDMI-2")
        << log.text();
    ASSERT_TRUE(display);
    EXPECT_FALSE(display->pointerKeptOut());
    const auto shown = server.shownOutputs();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown.back().name, std::string(named) == "DUMMY7" ? "DUMMY7" : "DUMMY1");
  }
}

TEST(OutputDisplay, OnlyOutputsMadeForItOrTheNamedOneAreTaken) {
  struct Case {
    const char* output;
    const char* named;
    bool taken;
  };
  const Case cases[] = {
      {"DUMMY3", "", true},  {"VIRTUAL1", "", true},     {"VIRTUAL-1", "", true},
      {"HDMI-2", "", false}, {"HDMI-2", "HDMI-2", true}, {"HDMI-2", "HDMI-1", false},
      {"eDP-1", "", false},  {"DP-1", "DP-1", true},     {"screen", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::isTakeableOutputName(c.output, c.named), c.taken)
        << c.output << " named " << c.named;
  }
}

// Another program turned the main output to a wider mode while the tablet was shown: the step a
// layout watcher calls puts the tablet right of it again, with the screen fitted.
TEST(OutputDisplay, ALayoutChangeIsFollowedByPlacingTheDisplayRightOfTheOthersAgain) {
  TOVARINE_NEED_X_SERVER(ServerKind::xorgDummy);
  testing_display::TestXServer server;
  server.start(VirtualDisplayBackendKind::randrOutput, ServerKind::xorgDummy);
  auto display = makeDisplay("Tovarine Moved");
  ASSERT_TRUE(display);
  // DUMMY0 to 1600x900, as a display settings tool would: under a grab, so that the display's
  // layout follower sees the change only once it is whole.
  platform::x11::Connection& x = server.x();
  {
    platform::x11::ServerGrab grab(x);
    auto grownMain = platform::x11::cvtModeInfo(1600, 900, 60);
    ASSERT_TRUE(grownMain);
    auto mode = platform::x11::createMode(x, *grownMain, "user-1600x900");
    ASSERT_TRUE(mode);
    const auto main = *server.outputNamed("DUMMY0");
    ASSERT_TRUE(platform::x11::addOutputMode(x, main, *mode));
    auto size = *x.currentScreenSize();
    size.width = kBaseWidth + kTabletWidth + 400;  // room for the wider main output
    size.height = 900;
    ASSERT_TRUE(x.setScreenSize(size));
    const auto shown = server.shownOutputs();
    auto resources = platform::x11::screenResources(x);
    ASSERT_TRUE(platform::x11::setCrtc(x, shown.front().crtc, resources->configTimestamp, 0, 0,
                                       *mode, {main}));
  }
  // Now the main output overlaps the tablet, until the follower or this step moves it.
  auto placed =
      platform::placeOutputDisplayRightOfOthers(server.displayName(), display->displayID());
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(platform::displayBounds(display->displayID()),
            (platform::DisplayRect{{1600, 0}, {kTabletWidth, kTabletHeight}}));
  EXPECT_EQ(server.shownOutputs().back().x, 1600);
  EXPECT_EQ(server.screenSize(),
            std::make_pair(std::uint16_t(1600 + kTabletWidth), std::uint16_t(900)));
  EXPECT_EQ(movePointer(server, 1600 + 10, 10), std::make_pair(1610, 10));
}

// Another client made a mode of the name ours would have, on an output of its own: shown there,
// it is not ours to take, and the display's mode takes a free name instead of the display
// falling back to a monitor the pointer cannot enter. Left unshown, it is a leftover and goes.
TEST(OutputDisplay, AModeOfOurNameMadeByAnotherClientLeavesTheDisplayAnOutput) {
  TOVARINE_NEED_X_SERVER(ServerKind::xorgDummy);
  namespace x11 = platform::x11;
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown by another client" : "left over");
    testing_display::TestXServer server;
    server.start(VirtualDisplayBackendKind::randrOutput, ServerKind::xorgDummy);
    x11::Connection& x = server.x();
    const std::string taken = x11::ownModeName("DUMMY1", kTabletWidth, kTabletHeight);
    auto timings = x11::cvtModeInfo(kTabletWidth, kTabletHeight, 60);
    auto mode = timings ? x11::createMode(x, *timings, taken) : std::nullopt;
    ASSERT_TRUE(mode);
    const auto other = *server.outputNamed("DUMMY5");
    ASSERT_TRUE(x11::addOutputMode(x, other, *mode));
    if (shown) {
      auto size = *x.currentScreenSize();
      size.width = kBaseWidth + kTabletWidth;
      size.height = std::max<std::uint16_t>(kTabletHeight, kBaseHeight);
      ASSERT_TRUE(x.setScreenSize(size));
      auto resources = x11::screenResources(x);
      auto info = x11::outputInfo(x, other, resources->configTimestamp);
      ASSERT_TRUE(x11::setCrtc(x, info->crtcs.front(), resources->configTimestamp,
                               std::int16_t(kBaseWidth), 0, *mode, {other}));
    }
    auto display = makeDisplay("Tovarine Rival");
    ASSERT_TRUE(display);
    EXPECT_FALSE(display->pointerKeptOut());
    auto monitor = server.monitorNamed("Tovarine Rival");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->outputs, std::vector<xcb_randr_output_t>{*server.outputNamed("DUMMY1")});
    std::map<std::string, std::string> modes;  // by output
    for (const auto& output : server.shownOutputs())
      modes[output.name] = output.modeName;
    EXPECT_EQ(modes.size(), shown ? 3u : 2u);
    EXPECT_EQ(modes["DUMMY1"], shown ? taken + "-2" : taken);
    if (shown) {
      EXPECT_EQ(modes["DUMMY5"], taken) << "the other client's mode was touched";
    }
    display.reset();
    EXPECT_EQ(server.ownModes(),
              shown ? std::vector<std::string>{taken} : std::vector<std::string>{});
  }
}

}  // namespace
