#include <gtest/gtest.h>

#include <poll.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/display/capture_stream.h"
#include "platform/display/shareable_content.h"
#include "platform/display/support/x_test_server.h"
#include "platform/display/support/x_windows.h"
#include "platform/display/virtual_display.h"
#include "platform/display/x11/randr_outputs.h"
#include "platform/display/x11/x11_backend.h"

namespace {

using testing_display::kBaseHeight;
using testing_display::kBaseWidth;
using testing_display::ServerKind;

constexpr std::uint16_t kWidth = 320;
constexpr std::uint16_t kHeight = 240;

// The pixel at (5, 5) of the newest complete frame, and why the stream ended, if it did.
class LastPixel : public platform::CaptureStreamOutput, public platform::CaptureStreamDelegate {
 public:
  void didOutputSampleBuffer(platform::CaptureStream&,
                             const std::shared_ptr<platform::SampleBuffer>& sample,
                             platform::StreamOutputType) override {
    const auto& image = sample->imageBuffer();
    if (!image) return;
    const std::uint8_t* p = image->baseAddress() + 5 * image->bytesPerRow() + 5 * 4;
    std::lock_guard lock(mutex_);
    pixel_ = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }
  void didStopWithError(platform::CaptureStream&, const platform::ErrorPtr& error) override {
    std::lock_guard lock(mutex_);
    error_ = error ? error : platform::displayError("stopped");
  }
  std::optional<std::uint32_t> pixel() const {
    std::lock_guard lock(mutex_);
    return pixel_;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_ ? error_->debugDescription() : std::string();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> pixel_;
  platform::ErrorPtr error_;
};

// The same on a server of several outputs: the main output (DUMMY0) in a CVT mode of that size,
// and the screen cut to the box round every CRTC, the tablet's among them, as the tool does.
bool setMainModeAmongOutputs(testing_display::TestXServer& server, std::uint16_t width,
                             std::uint16_t height) {
  namespace x11 = platform::x11;
  x11::Connection& x = server.x();
  x11::ServerGrab grab(x);
  const auto main = server.outputNamed("DUMMY0");
  auto current = x.currentScreenSize();
  auto resources = x11::screenResources(x);
  if (!main || !current || !resources) return false;
  auto info = x11::outputInfo(x, *main, resources->configTimestamp);
  if (!info || info->crtc == XCB_NONE) return false;
  const std::string name = "user-" + std::to_string(width) + "x" + std::to_string(height);
  xcb_randr_mode_t mode = XCB_NONE;
  if (const auto* known = resources->modeNamed(name)) {
    mode = known->id;
  } else {
    auto timings = x11::cvtModeInfo(width, height, 60);
    auto made = timings ? x11::createMode(x, *timings, name) : std::nullopt;
    if (!made || !x11::addOutputMode(x, *main, *made)) return false;
    mode = *made;
  }
  if (width > current->width || height > current->height) {
    x11::Connection::ScreenSize larger = *current;
    larger.width = std::max(width, current->width);
    larger.height = std::max(height, current->height);
    if (!x.setScreenSize(larger)) return false;
  }
  auto fresh = x11::screenResources(x);
  if (!fresh || !x11::setCrtc(x, info->crtc, fresh->configTimestamp, 0, 0, mode, {*main})) {
    return false;
  }
  std::uint16_t right = 0, bottom = 0;
  for (const auto& shown : server.shownOutputs()) {
    right = std::max<std::uint16_t>(right, std::uint16_t(shown.x + shown.width));
    bottom = std::max<std::uint16_t>(bottom, std::uint16_t(shown.y + shown.height));
  }
  x11::Connection::ScreenSize size = *x.currentScreenSize();
  size.width = right;
  size.height = bottom;
  return x.setScreenSize(size);
}

// Run on Xvfb, where the tablet is a monitor, and on the dummy Xorg, where it is an output
// whose CRTC has to move with it.
class LayoutTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    TOVARINE_NEED_X_SERVER(GetParam());
    server_.start(GetParam() == ServerKind::xorgDummy
                      ? platform::VirtualDisplayBackendKind::randrOutput
                      : platform::VirtualDisplayBackendKind::randrMonitor,
                  GetParam());
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.setName("Tovarine Layout");
    platform::VirtualDisplaySettings settings;
    settings.setModes({platform::VirtualDisplayMode(kWidth, kHeight, 60)});
    display_ = std::make_unique<platform::VirtualDisplay>(descriptor);
    ASSERT_TRUE(display_->applySettings(settings)) << display_->failureReason();
  }

  void TearDown() override {
    stream_.reset();
    display_.reset();
  }

  std::optional<platform::x11::Monitor> tablet() { return server_.monitorNamed("Tovarine Layout"); }

  // Whether the tablet lies right of a main screen of `width`×`height`, in a screen that holds
  // both and no more.
  bool besideMainScreen(std::uint16_t width, std::uint16_t height) {
    return besideMainScreenWith(width, height, 0);
  }
  // The same with `more` pixels of other displays of ours right of the tablet.
  bool besideMainScreenWith(std::uint16_t width, std::uint16_t height, std::uint16_t more) {
    auto monitor = tablet();
    const auto [screenWidth, screenHeight] = server_.screenSize();
    if (!monitor || monitor->x != width || monitor->y != 0 ||
        screenWidth != width + kWidth + more || screenHeight != std::max(height, kHeight)) {
      return false;
    }
    // An output-backed tablet is where its CRTC shows it, which is where the pointer goes.
    if (monitor->outputs.empty()) return true;
    for (const auto& shown : server_.shownOutputs()) {
      if (shown.output == monitor->outputs.front()) return shown.x == width && shown.y == 0;
    }
    return false;
  }

  testing_display::TestXServer server_;
  std::unique_ptr<platform::VirtualDisplay> display_;
  std::shared_ptr<platform::CaptureStream> stream_;
};

INSTANTIATE_TEST_SUITE_P(Servers, LayoutTest, testing_display::bothServers(),
                         testing_display::serverRowName);

TEST_P(LayoutTest, AResolutionChangeWhileStreamingKeepsFramesFlowingBesideTheScreen) {
  auto output = std::make_shared<LastPixel>();
  platform::StreamConfiguration configuration;
  configuration.setWidth(kWidth);
  configuration.setHeight(kHeight);
  const auto content = platform::ShareableContent::current();
  std::optional<platform::ShareableDisplay> shown;
  for (const auto& display : content.displays()) {
    if (display.displayID() == display_->displayID()) shown = display;
  }
  ASSERT_TRUE(shown);
  stream_ = platform::CaptureStream::make(platform::ContentFilter(*shown), configuration, output);
  stream_->addStreamOutput(output, platform::StreamOutputType::screen,
                           platform::DispatchQueue::serial("test.samples"));
  std::atomic<bool> started{false};
  stream_->startCapture([&](platform::ErrorPtr error) {
    EXPECT_EQ(error, nullptr);
    started = true;
  });
  ASSERT_TRUE(platform::runMainUntil([&] { return started.load(); }, 10));

  struct Row {
    std::uint16_t width, height;
    std::uint32_t colour;
  };
  const Row rows[] = {
      {1024, 768, 0xff0000},                // smaller: the tablet would lie outside the screen
      {1920, 1080, 0x00ff00},               // larger: the main screen would cover the tablet
      {kBaseWidth, kBaseHeight, 0x0000ff},  // and back
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
    ASSERT_TRUE(GetParam() == ServerKind::xorgDummy
                    ? setMainModeAmongOutputs(server_, row.width, row.height)
                    : testing_display::setMainMode(server_.x(), row.width, row.height));
    EXPECT_TRUE(platform::runMainUntil([&] { return besideMainScreen(row.width, row.height); }, 10))
        << "tablet at x " << (tablet() ? tablet()->x : -1) << ", screen "
        << server_.screenSize().first << "x" << server_.screenSize().second;
    server_.fillRoot(static_cast<std::int16_t>(row.width), 0, kWidth, kHeight, row.colour);
    EXPECT_TRUE(platform::runMainUntil([&] { return output->pixel() == row.colour; }, 10))
        << "frames stopped: " << output->error();
    ASSERT_EQ(output->error(), "");
  }
}

// A display that could get no output is a monitor beside the output-backed one. Both follow the
// main screen, side by side in their order, rather than each pushing the other ever further.
class MixedLayoutTest : public LayoutTest {};
INSTANTIATE_TEST_SUITE_P(DummyXorg, MixedLayoutTest, ::testing::Values(ServerKind::xorgDummy),
                         [](const auto&) { return "DummyXorg"; });

TEST_P(MixedLayoutTest, AnOutputAndAMonitorOfOursFollowTheScreenSideBySide) {
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.setName("Tovarine Beside");
  platform::VirtualDisplaySettings settings;
  settings.setModes({platform::VirtualDisplayMode(kWidth, kHeight, 60)});
  auto beside = std::make_unique<platform::VirtualDisplay>(descriptor);
  platform::refuseOutputModesForTesting(true);
  const bool applied = beside->applySettings(settings);
  platform::refuseOutputModesForTesting(false);
  ASSERT_TRUE(applied) << beside->failureReason();
  ASSERT_TRUE(server_.monitorNamed("Tovarine Beside"));
  ASSERT_TRUE(server_.monitorNamed("Tovarine Beside")->outputs.empty());

  for (const std::uint16_t width : {std::uint16_t(1024), std::uint16_t(1920), kBaseWidth}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(setMainModeAmongOutputs(server_, width, kBaseHeight));
    const auto settled = [&] {
      auto monitor = server_.monitorNamed("Tovarine Beside");
      return besideMainScreenWith(width, kBaseHeight, kWidth) && monitor &&
             monitor->x == width + kWidth && monitor->y == 0;
    };
    EXPECT_TRUE(platform::runMainUntil(settled, 10))
        << "tablet at x " << (tablet() ? tablet()->x : -1) << ", screen "
        << server_.screenSize().first << "x" << server_.screenSize().second;
  }
}

TEST_P(LayoutTest, WindowsOnALeavingDisplayEndWhollyOnTheScreen) {
  struct Row {
    std::int16_t x, y;
    std::uint16_t width, height;
  };
  const Row rows[] = {
      {kBaseWidth + 20, 20, 200, 150},  // wholly on the tablet
      {kBaseWidth - 29, 40, 300, 150},  // 29 pixels on the screen, the rest on the tablet
      {kBaseWidth + 10, 100, 280, 120},
  };
  xcb_connection_t* c = server_.x().get();
  std::vector<xcb_window_t> windows;
  for (const Row& row : rows) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t background = 0x808080;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, server_.x().root(), row.x, row.y, row.width,
                      row.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      server_.x().screen()->root_visual, XCB_CW_BACK_PIXEL, &background);
    xcb_map_window(c, window);
    windows.push_back(window);
  }
  // Answered only once the server has taken every request before: the windows are mapped.
  platform::x11::Reply<xcb_get_input_focus_reply_t> synced(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  ASSERT_TRUE(synced);
  display_.reset();

  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    platform::x11::Reply<xcb_get_geometry_reply_t> geometry;
    const bool onScreen = platform::runMainUntil(
        [&] {
          geometry.reset(xcb_get_geometry_reply(c, xcb_get_geometry(c, windows[i]), nullptr));
          return geometry && geometry->x >= 0 && geometry->x + geometry->width <= kBaseWidth &&
                 geometry->y >= 0 && geometry->y + geometry->height <= kBaseHeight;
        },
        10);
    ASSERT_TRUE(geometry);
    EXPECT_TRUE(onScreen) << "window at " << geometry->x << "," << geometry->y;
    EXPECT_EQ(geometry->width, rows[i].width);
    EXPECT_EQ(geometry->height, rows[i].height);
    EXPECT_EQ(geometry->y, rows[i].y);
  }
}

// Without a window manager every mapped window of the root's is looked at, however many hidden
// ones another client made before them: here 4,096 unmapped ones, ahead of five on the tablet.
TEST_P(LayoutTest, HiddenWindowsOfAnotherClientHideNoWindowOnALeavingDisplay) {
  auto other = platform::x11::Connection::open(server_.displayName());
  ASSERT_TRUE(other.has_value()) << other.error();
  xcb_connection_t* hider = (*other)->get();
  for (int i = 0; i < 4096; ++i) {
    xcb_create_window(hider, XCB_COPY_FROM_PARENT, xcb_generate_id(hider), (*other)->root(), 0, 0,
                      1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, (*other)->screen()->root_visual, 0,
                      nullptr);
  }
  platform::x11::Reply<xcb_get_input_focus_reply_t> made(
      xcb_get_input_focus_reply(hider, xcb_get_input_focus(hider), nullptr));
  ASSERT_TRUE(made);

  xcb_connection_t* c = server_.x().get();
  std::vector<xcb_window_t> windows;
  for (int i = 0; i < 5; ++i) {
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, server_.x().root(),
                      std::int16_t(kBaseWidth + 10 + 20 * i), std::int16_t(10 + 20 * i), 100, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, server_.x().screen()->root_visual, 0, nullptr);
    xcb_map_window(c, window);
    windows.push_back(window);
  }
  platform::x11::Reply<xcb_get_input_focus_reply_t> mapped(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  ASSERT_TRUE(mapped);
  display_.reset();

  int rescued = 0;
  const auto count = [&] {
    rescued = 0;
    for (const xcb_window_t window : windows) {
      platform::x11::Reply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
      if (geometry && geometry->x >= 0 && geometry->x + geometry->width <= kBaseWidth) ++rescued;
    }
    return rescued == 5;
  };
  EXPECT_TRUE(platform::runMainUntil(count, 10)) << rescued << " of 5 windows brought back";
}

// Whether another client's round trip is answered within `seconds`; waits for the answer in any
// case, so that the connection stays usable.
bool answeredWithin(xcb_connection_t* c, double seconds) {
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
  xcb_flush(c);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool inTime = true;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, cookie.sequence, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      return inTime;
    }
    if (xcb_connection_has_error(c) != 0) return false;
    inTime = inTime && std::chrono::steady_clock::now() < deadline;
    pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&readable, 1, 100);
  }
}

// Any client may pose as a window manager and list as many clients as the server lets it store.
// The display goes all the same, in time, and other clients are served while its windows are
// looked for: the list is never walked under the server grab.
TEST_P(LayoutTest, AFakeWindowManagersHugeClientListHoldsNeitherTheReleaseNorTheServer) {
  auto fake = platform::x11::Connection::open(server_.displayName());
  ASSERT_TRUE(fake.has_value()) << fake.error();
  platform::x11::Connection& f = **fake;
  const xcb_window_t check = xcb_generate_id(f.get());
  xcb_create_window(f.get(), XCB_COPY_FROM_PARENT, check, f.root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, f.screen()->root_visual, 0, nullptr);
  const auto atom = [&](std::string_view name) { return f.internAtom(name).value_or(XCB_NONE); };
  for (const xcb_window_t on : {check, f.root()}) {
    xcb_change_property(f.get(), XCB_PROP_MODE_REPLACE, on, atom("_NET_SUPPORTING_WM_CHECK"),
                        XCB_ATOM_WINDOW, 32, 1, &check);
  }
  // Every other entry names a window that is there, the rest windows that are not.
  std::vector<xcb_window_t> clients(100000);
  for (std::size_t i = 0; i < clients.size(); ++i)
    clients[i] = i % 2 == 0 ? check : check + 1 + std::uint32_t(i);
  xcb_change_property(f.get(), XCB_PROP_MODE_REPLACE, f.root(), atom("_NET_CLIENT_LIST"),
                      XCB_ATOM_WINDOW, 32, std::uint32_t(clients.size()), clients.data());
  ASSERT_TRUE(answeredWithin(f.get(), 30));

  auto other = platform::x11::Connection::open(server_.displayName());
  ASSERT_TRUE(other.has_value()) << other.error();
  std::atomic<bool> released{false};
  std::atomic<int> late{0}, answered{0};
  std::thread asking([&] {
    while (!released)
      (answeredWithin((*other)->get(), 3) ? answered : late)++;
  });
  const auto start = std::chrono::steady_clock::now();
  display_.reset();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  released = true;
  asking.join();
  EXPECT_EQ(late.load(), 0) << "another client waited over 3 s, " << answered
                            << " answered in time";
  // The windows are looked at for a bounded time, far below this.
  EXPECT_LT(took, 5) << "the release took " << took << " s";
  EXPECT_FALSE(tablet());
}

// The windows on the tablet go with it when the main screen's resolution moves it: they keep
// their place on the tablet, with a window manager (which would pull a window left off the
// screen onto its edge) and without one (where it would stay where nobody sees it).
TEST_P(LayoutTest, WindowsOnTheTabletKeepTheirPlaceOnItAcrossAResolutionChange) {
  namespace td = testing_display;
  platform::x11::Connection& x = server_.x();
  td::WindowManager windowManager;
  for (const bool managing : {false, true}) {
    SCOPED_TRACE(managing ? "openbox" : "no window manager");
    if (managing && !td::WindowManager::missing().empty()) {
      if (td::TestXServer::required(ServerKind::xorgDummy)) {
        FAIL() << td::WindowManager::missing();
      }
      GTEST_SKIP() << td::WindowManager::missing();
    }
    if (managing) {
      ASSERT_EQ(windowManager.start(x, server_.displayName(), server_.childEnvironment()), "");
    }
    const auto first = tablet();
    ASSERT_TRUE(first);
    const platform::x11::LayoutBox onTablet{first->x, first->y, first->width, first->height};
    const xcb_window_t window = td::openAppWindow(x, std::int16_t(first->x + 40), 30, 180, 120);
    std::optional<td::WindowPlace> place;
    ASSERT_TRUE(platform::runMainUntil(
        [&] {
          place = td::windowPlace(x, window);
          return td::managed(x, window, managing) && place && td::within(place->outer, onTablet);
        },
        10))
        << "window at " << (place ? place->outer.x : -1) << "," << (place ? place->outer.y : -1)
        << " " << (place ? place->outer.width : 0) << "x" << (place ? place->outer.height : 0)
        << ", tablet at " << first->x << " " << first->width << "x" << first->height << "\n"
        << windowManager.said();
    const std::int32_t left = place->inner.x - first->x, top = place->inner.y;

    struct Row {
      std::uint16_t width, height;
    };
    for (const Row row : {Row{1024, 768}, Row{1920, 1080}, Row{kBaseWidth, kBaseHeight}}) {
      SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
      ASSERT_TRUE(GetParam() == ServerKind::xorgDummy
                      ? setMainModeAmongOutputs(server_, row.width, row.height)
                      : testing_display::setMainMode(x, row.width, row.height));
      const bool kept = platform::runMainUntil(
          [&] {
            place = td::windowPlace(x, window);
            return besideMainScreen(row.width, row.height) && place &&
                   place->inner.x - tablet()->x == left && place->inner.y == top;
          },
          10);
      EXPECT_TRUE(kept) << "window at " << (place ? place->inner.x : -1) << ","
                        << (place ? place->inner.y : -1) << ", tablet at x "
                        << (tablet() ? tablet()->x : -1) << ", first at " << first->x + left << ","
                        << top;
    }
    xcb_destroy_window(x.get(), window);
  }
}

}  // namespace
