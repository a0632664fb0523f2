/*
 * Runs virtual displays against real X servers: Xvfb, and in the parametrised suite also a dummy
 * Xorg. Each fixture starts a TestXServer with the backend under test. makeDisplay then applies a
 * one-mode setting, and the tests check the platform queries (list, mode, bounds, name, physical
 * size) against the server's RandR monitors, outputs and modes. Releasing a display must return
 * the screen size, monitors, outputs, modes and primary output to what they were. Other tests
 * switch to one Xvfb server per display, check that such servers admit only holders of their
 * cookie, and check that layout changes are announced on the main queue.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/dispatch/main_queue.h"
#include "platform/display/display_queries.h"
#include "platform/display/screen_capture_access.h"
#include "platform/display/screen_parameters.h"
#include "platform/display/support/x_test_server.h"
#include "platform/display/virtual_display.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x_authority.h"
#include "platform/display/xvfb/xvfb_server.h"
#include "platform/foundation/notification_center.h"

namespace {

using platform::VirtualDisplayBackendKind;
using testing_display::kBaseHeight;
using testing_display::kBaseWidth;
using testing_display::ServerKind;

// Builds a display named name with at most width by height pixels and a single 60 Hz mode. With
// hiDPI the mode is half that size in points, so 1024x768 gives 512x384. If applySettings refuses,
// it records a test failure with the display's reason and returns null.
std::unique_ptr<platform::VirtualDisplay> makeDisplay(const std::string& name, std::uint32_t width,
                                                      std::uint32_t height,
                                                      platform::DisplaySize millimeters = {},
                                                      bool hiDPI = false) {
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.setName(name);
  descriptor.setMaxPixelsWide(width);
  descriptor.setMaxPixelsHigh(height);
  descriptor.setSizeInMillimeters(millimeters);
  platform::VirtualDisplaySettings settings;
  settings.setHiDPI(hiDPI);
  settings.setModes(
      {platform::VirtualDisplayMode(hiDPI ? width / 2 : width, hiDPI ? height / 2 : height, 60)});
  auto display = std::make_unique<platform::VirtualDisplay>(descriptor);
  if (!display->applySettings(settings)) {
    ADD_FAILURE() << "not created: " << display->failureReason();
    return nullptr;
  }
  return display;
}

bool listed(platform::DisplayID id) {
  // Asks for up to 100 displays; a failed query counts as not listed.
  auto list = platform::getActiveDisplayList(100);
  return list && std::find(list->begin(), list->end(), id) != list->end();
}

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_display::TestXServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    // Bare RandR monitors are the only backend these tests use.
    server_.start(VirtualDisplayBackendKind::randrMonitor);
  }

  testing_display::TestXServer server_;
};

// The rows every RandR display passes, on Xvfb (a monitor without an output) and on the dummy
// Xorg (an output of its own with the monitor over it).
class RandrDisplayTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    TOVARINE_NEED_X_SERVER(GetParam());
    // The dummy Xorg gets displays with outputs of their own, while Xvfb gets bare monitors.
    server_.start(GetParam() == ServerKind::xorgDummy ? VirtualDisplayBackendKind::randrOutput
                                                      : VirtualDisplayBackendKind::randrMonitor,
                  GetParam());
  }
  // True only on the dummy Xorg, the one server where a display brings an output and a CRTC.
  bool outputs() const { return GetParam() == ServerKind::xorgDummy; }

  testing_display::TestXServer server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, RandrDisplayTest, testing_display::bothServers(),
                         testing_display::serverRowName);

TEST_P(RandrDisplayTest, ADisplayJoinsTheScreenRightOfTheOthersAndLeavesItAsItWas) {
  // The growth checks below assume that the screen starts at the base size.
  ASSERT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
  const auto primaryBefore = server_.x().primaryOutput();
  auto display = makeDisplay("Tovarine Pad", 1024, 768, {197.04, 147.78});
  ASSERT_TRUE(display);
  const platform::DisplayID id = display->displayID();
  ASSERT_NE(id, platform::kNullDisplayID);
  // The pointer is kept out only of a bare monitor, which has no output to show it.
  EXPECT_EQ(display->pointerKeptOut(), !outputs());

  // Right of the existing monitor, on a screen grown to hold it.
  EXPECT_EQ(server_.screenSize(), std::make_pair(std::uint16_t(kBaseWidth + 1024), kBaseHeight));
  auto monitor = server_.monitorNamed("Tovarine Pad");
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->x, kBaseWidth);
  EXPECT_EQ(monitor->y, 0);
  // The display's ID is the atom that names its RandR monitor.
  EXPECT_EQ(monitor->name, id);
  if (outputs()) {
    // The monitor is an output's, shown by a CRTC of its own in a mode of the display's size.
    ASSERT_EQ(monitor->outputs.size(), 1u);
    const auto shown = server_.shownOutputs();
    // The real output plus the one the display switched on.
    ASSERT_EQ(shown.size(), 2u);
    const auto& tablet = shown.back();
    EXPECT_EQ(tablet.output, monitor->outputs.front());
    EXPECT_EQ(tablet.name.substr(0, 5), "DUMMY");
    EXPECT_EQ(tablet.x, kBaseWidth);
    EXPECT_EQ(tablet.y, 0);
    EXPECT_EQ(tablet.width, 1024);
    EXPECT_EQ(tablet.height, 768);
    // The mode is named from the output and the size, so a leftover one can be recognised by the
    // ownModes check later.
    EXPECT_EQ(tablet.modeName, "TOVARINE-" + tablet.name + "-1024x768");
    EXPECT_NEAR(tablet.refreshRate, 60.0, 0.2);
  } else {
    EXPECT_TRUE(monitor->outputs.empty());
  }

  EXPECT_TRUE(listed(id));
  auto mode = platform::copyDisplayMode(id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, 1024u);
  EXPECT_EQ(mode->pixelHeight, 768u);
  EXPECT_EQ(mode->width, 1024u);
  // A size of 197.04 by 147.78 mm is reported as 197 by 148, rounded to whole millimetres.
  EXPECT_EQ(platform::displayScreenSize(id), (platform::DisplaySize{197, 148}));
  EXPECT_EQ(platform::displayName(id), "Tovarine Pad");
  EXPECT_FALSE(platform::displayIsBuiltin(id));
  // The bounds start at kBaseWidth, just right of the existing monitor.
  EXPECT_EQ(platform::displayBounds(id), (platform::DisplayRect{{kBaseWidth, 0}, {1024, 768}}));

  // Releasing the display must undo every change checked above.
  display.reset();
  EXPECT_FALSE(server_.monitorNamed("Tovarine Pad"));
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
  EXPECT_FALSE(listed(id));
  EXPECT_FALSE(platform::copyDisplayMode(id));
  EXPECT_EQ(server_.shownOutputs().size(), 1u) << "an output stayed on";
  EXPECT_TRUE(server_.ownModes().empty()) << "a mode stayed behind";
  // The primary output is back to what it was before the display was made.
  EXPECT_EQ(server_.x().primaryOutput(), primaryBefore);
}

TEST_P(RandrDisplayTest, TheRealOutputStaysTheFirstMonitorListed) {
  platform::x11::Connection& x = server_.x();
  const auto before = server_.monitors();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_FALSE(before.front().outputs.empty());
  const xcb_randr_output_t output = before.front().outputs.front();
  struct Row {
    const char* name;
    xcb_randr_output_t primary;  // before the display is made, and again after it goes
  };
  // One row clears the primary output before making the displays, and the other makes the real
  // output primary.
  for (const Row& row : {Row{"no primary output", XCB_NONE}, Row{"a primary output", output}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(x.setPrimaryOutput(row.primary));
    auto first = makeDisplay("Tovarine Pad", 800, 600);
    auto second = makeDisplay("Tovarine Pad", 640, 480);
    ASSERT_TRUE(first && second);
    const auto listed = server_.monitors();
    ASSERT_EQ(listed.size(), 3u);
    // Even with no primary set, the real output is listed first and marked primary while the
    // displays exist.
    EXPECT_EQ(listed.front().outputs, std::vector<xcb_randr_output_t>{output});
    EXPECT_TRUE(listed.front().primary);
    EXPECT_EQ(x.atomName(listed[1].name), "Tovarine Pad");
    // A second display under the same name gets " (2)" added to its monitor name.
    EXPECT_EQ(x.atomName(listed[2].name), "Tovarine Pad (2)");
    first.reset();
    // The real output stays primary while the second display is still shown.
    EXPECT_EQ(x.primaryOutput(), output) << "while a display is shown";
    second.reset();
    // Once the last display goes, the primary output is whatever this row set before.
    EXPECT_EQ(x.primaryOutput(), row.primary) << "the user's layout is not back";
  }
}

TEST_P(RandrDisplayTest, HiDPIModeHasHalfAsManyPointsAsPixels) {
  auto display = makeDisplay("Tovarine Retina", 1024, 768, {}, true);
  ASSERT_TRUE(display);
  auto mode = platform::copyDisplayMode(display->displayID());
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 512u);
  EXPECT_EQ(mode->height, 384u);
  EXPECT_EQ(mode->pixelWidth, 1024u);
  EXPECT_EQ(mode->pixelHeight, 768u);
  // Unknown physical size stays unknown.
  EXPECT_EQ(platform::displayScreenSize(display->displayID()), platform::DisplaySize{});
  // Applying the same size again is accepted; another size is not.
  platform::VirtualDisplaySettings same;
  // The 512x384 points of the HiDPI mode match the display's pixels, so applying them again is
  // accepted; 400x300 points is not.
  same.setHiDPI(true);
  same.setModes({platform::VirtualDisplayMode(512, 384, 60)});
  EXPECT_TRUE(display->applySettings(same));
  same.setModes({platform::VirtualDisplayMode(400, 300, 60)});
  EXPECT_FALSE(display->applySettings(same));
}

TEST_P(RandrDisplayTest, DisplaysOfOneNameGetNumberedAndAnyReleaseOrderRestoresTheScreen) {
  auto first = makeDisplay("Tovarine Twin", 400, 300);
  auto second = makeDisplay("Tovarine Twin", 500, 900);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->displayID(), second->displayID());
  EXPECT_EQ(platform::displayName(second->displayID()), "Tovarine Twin (2)");
  // The width grows by 400 + 500 and the height becomes that of the tallest display, 900.
  EXPECT_EQ(server_.screenSize(),
            std::make_pair(std::uint16_t(kBaseWidth + 900), std::uint16_t(900)));

  // The older one first: the newer one moves up beside the screen, which shrinks to hold it, so
  // no gap is left that the pointer could not cross.
  first.reset();
  // The remaining display moves and the screen shrinks asynchronously, so this runs the main loop
  // for up to 10 seconds until both are seen.
  EXPECT_TRUE(platform::runMainUntil(
      [&] {
        auto secondMonitor = server_.monitorNamed("Tovarine Twin (2)");
        return secondMonitor && secondMonitor->x == kBaseWidth &&
               server_.screenSize() ==
                   std::make_pair(std::uint16_t(kBaseWidth + 500), std::uint16_t(900));
      },
      10));
  second.reset();
  // With both displays gone, the base size is back whichever display was released first.
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
  EXPECT_EQ(server_.monitors().size(), 1u);
  EXPECT_EQ(server_.shownOutputs().size(), 1u);
  EXPECT_TRUE(server_.ownModes().empty());
}

TEST_F(DisplayTest, RefusesADisplayTheScreenCannotGrowToHold) {
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.setName("Tovarine Huge");
  platform::VirtualDisplaySettings settings;
  // A mode as wide as kServerWidth cannot fit beside the existing monitor, so applySettings must
  // refuse it.
  settings.setModes({platform::VirtualDisplayMode(testing_display::kServerWidth, 600, 60)});
  platform::VirtualDisplay display(descriptor);
  EXPECT_FALSE(display.applySettings(settings));
  EXPECT_NE(display.failureReason().find("cannot grow"), std::string::npos)
      << display.failureReason();
  // A refused display leaves the monitors and the screen size untouched.
  EXPECT_EQ(server_.monitors().size(), 1u);
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
}

TEST_F(DisplayTest, XvfbDisplayIsAServerOfItsOwn) {
  platform::DisplayEnvironment environment = platform::currentDisplayEnvironment();
  // Only displays created after this call get a server of their own.
  environment.backend = VirtualDisplayBackendKind::xvfbPerDisplay;
  platform::setDisplayEnvironment(environment);

  auto display = makeDisplay("Tovarine Own", 800, 600, {152.4, 114.3});
  ASSERT_TRUE(display);
  const platform::DisplayID id = display->displayID();
  EXPECT_TRUE(listed(id));
  EXPECT_EQ(platform::displayName(id), "Tovarine Own");
  EXPECT_EQ(platform::displayScreenSize(id), (platform::DisplaySize{152.4, 114.3}));
  // The display sits at the origin because it is the whole screen of its own server.
  EXPECT_EQ(platform::displayBounds(id), (platform::DisplayRect{{0, 0}, {800, 600}}));
  auto location = platform::locateDisplay(id);
  ASSERT_TRUE(location);
  // Its X display name differs from the test server's.
  EXPECT_NE(location->xDisplay, server_.displayName());
  EXPECT_FALSE(location->isMonitor);
  auto own = platform::x11::Connection::open(location->xDisplay);
  ASSERT_TRUE(own) << own.error();
  auto size = (*own)->currentScreenSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 800);
  EXPECT_EQ(size->height, 600);
  // -dpi from the physical size: 800 px over 152.4 mm is 133 dpi.
  EXPECT_NEAR((*own)->screen()->width_in_millimeters, 152.4, 1.0);
  // The main server's screen is left alone.
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));

  display.reset();
  // The display list no longer has it once it is released.
  EXPECT_FALSE(listed(id));
  // Its server is gone (its number may already serve another test's server).
  EXPECT_FALSE(testing_display::TestXServer::answers(**own));
}

// Whether the server admits a client that presents `cookie` (nothing when none).
bool admits(const std::string& display, const std::optional<platform::XCookie>& cookie) {
  // Without a cookie, the auth info stays zeroed and the client presents no authorisation.
  platform::XCookie bytes = cookie.value_or(platform::XCookie{});
  xcb_auth_info_t authorisation{};
  if (cookie) {
    // The name length excludes the terminating NUL counted by sizeof.
    authorisation.namelen = sizeof platform::kXCookieName - 1;
    authorisation.name = const_cast<char*>(platform::kXCookieName);
    authorisation.datalen = static_cast<int>(bytes.size());
    authorisation.data = reinterpret_cast<char*>(bytes.data());
  }
  platform::x11::SigpipeGuard guard;
  xcb_connection_t* c =
      xcb_connect_to_display_with_auth_info(display.c_str(), &authorisation, nullptr);
  // xcb_connect_to_display_with_auth_info returns a connection object even on refusal, so the
  // error flag decides, and the object is disconnected either way.
  const bool admitted = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return admitted;
}

// A tablet's own server is as private as a desktop: another local account can neither read its
// screen nor type into it. Only the cookie of its authority file (the user's alone) lets in.
TEST_F(DisplayTest, AServerOfOursAdmitsOnlyTheHoldersOfItsCookie) {
  // Launches a standalone Xvfb with default options to inspect its authority file.
  auto server = platform::XvfbServer::launch({});
  ASSERT_TRUE(server) << server.error();
  const std::string file = (*server)->authorityFile();
  struct stat fileInfo {
  }, folderInfo{};
  ASSERT_EQ(stat(file.c_str(), &fileInfo), 0) << "no authority file: " << file;
  ASSERT_EQ(stat(file.substr(0, file.rfind('/')).c_str(), &folderInfo), 0);
  // Only the owner may read or write the authority file or list its folder.
  EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
  EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);
  std::ifstream in(file, std::ios::binary);
  const std::string entry{std::istreambuf_iterator<char>(in), {}};
  platform::XCookie written{};
  ASSERT_GE(entry.size(), written.size());
  // The cookie is read from the last bytes of the file, the data field that ends the authority
  // entry.
  std::copy(entry.end() - std::ptrdiff_t(written.size()), entry.end(), written.begin());

  // The display the application makes is such a server.
  platform::DisplayEnvironment environment = platform::currentDisplayEnvironment();
  environment.backend = VirtualDisplayBackendKind::xvfbPerDisplay;
  platform::setDisplayEnvironment(environment);
  auto display = makeDisplay("Tovarine Private", 640, 480);
  ASSERT_TRUE(display);
  const auto location = platform::locateDisplay(display->displayID());
  ASSERT_TRUE(location);
  // A fresh cookie that matches neither server.
  const auto another = platform::makeXCookie();
  ASSERT_TRUE(another);

  struct Row {
    const char* name;
    std::string display;
    std::optional<platform::XCookie> cookie;
    bool admitted;
  };
  const Row rows[] = {
      {"no cookie", (*server)->displayName(), std::nullopt, false},
      {"another cookie", (*server)->displayName(), *another, false},
      {"its authority file's cookie", (*server)->displayName(), written, true},
      {"no cookie, tablet's display", location->xDisplay, std::nullopt, false},
      {"another cookie, tablet's display", location->xDisplay, *another, false},
      {"the cookie our connections present, tablet's display", location->xDisplay,
       platform::xCookieFor(location->xDisplay).value_or(*another), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(admits(row.display, row.cookie), row.admitted);
  }
  {
    // The platform's own connection is admitted to the tablet's server.
    auto opened = platform::x11::Connection::open(location->xDisplay);
    EXPECT_TRUE(opened) << opened.error();
  }

  (*server)->terminate();
  // Terminating the server removes its authority file too.
  EXPECT_FALSE(std::ifstream(file).good()) << "the authority file outlived its server";
}

TEST_F(DisplayTest, ScreenParameterChangesArePostedOnTheMainQueue) {
  std::atomic<int> posts{0};
  std::atomic<bool> onOtherThread{false};
  const auto mainThread = std::this_thread::get_id();
  // The observer counts each post and records any post made off the thread running this test.
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      platform::kScreenParametersDidChangeNotification, [&](const platform::Notification&) {
        if (std::this_thread::get_id() != mainThread) onOtherThread = true;
        ++posts;
      });
  platform::startScreenParametersNotifications();

  auto display = makeDisplay("Tovarine Watched", 640, 480);
  ASSERT_TRUE(display);
  // Posts arrive through the main queue, so the loop is run until the first one appears.
  EXPECT_TRUE(platform::runMainUntil([&] { return posts > 0; }, 10));
  const int afterCreate = posts;
  display.reset();
  EXPECT_TRUE(platform::runMainUntil([&] { return posts > afterCreate; }, 10));

  // Another program changing the layout is noticed too.
  const int beforeMonitor = posts;
  // Adds a monitor through the server directly, outside the display layer.
  ASSERT_TRUE(server_.addMonitor("Elsewhere", 0, 0, 100, 100, 10, 10));
  EXPECT_TRUE(platform::runMainUntil([&] { return posts > beforeMonitor; }, 10));

  // A display with a server of its own is announced by the layer itself.
  platform::DisplayEnvironment environment = platform::currentDisplayEnvironment();
  environment.backend = VirtualDisplayBackendKind::xvfbPerDisplay;
  platform::setDisplayEnvironment(environment);
  const int beforeXvfb = posts;
  auto own = makeDisplay("Tovarine Own", 320, 240);
  ASSERT_TRUE(own);
  EXPECT_TRUE(platform::runMainUntil([&] { return posts > beforeXvfb; }, 10));
  // Every post seen so far ran on the main thread.
  EXPECT_FALSE(onOtherThread);
}

TEST_F(DisplayTest, SixDisplaysListTheFirstFive) {
  // Five extra monitors plus the base one make six displays.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(server_.addMonitor("Extra " + std::to_string(i), std::int16_t(i * 100), 0, 100, 100,
                                   26, 26));
  }
  auto all = platform::getActiveDisplayList(100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);
  auto five = platform::getActiveDisplayList(5);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5u);
  // The capped list is the first five of the full list, in the same order.
  EXPECT_TRUE(std::equal(five->begin(), five->end(), all->begin()));
}

TEST_F(DisplayTest, CaptureAccessIsGrantedOnAReachableServer) {
  // Both the check and the request for capture access succeed on a server the test can reach.
  EXPECT_TRUE(platform::preflightScreenCaptureAccess());
  EXPECT_TRUE(platform::requestScreenCaptureAccess());
}

}  // namespace
