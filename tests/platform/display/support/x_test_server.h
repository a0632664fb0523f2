#pragma once

// An X server of a test's own (Xvfb, or Xorg on the dummy driver for real RandR outputs), with
// helpers to shape and draw on it. Header-only so the display tests of the platform, of the
// streaming engine and of the application can share it.

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display_environment.h"
#include "platform/display/screen_parameters.h"
#include "platform/display/support/xorg_dummy_server.h"
#include "platform/display/x11/randr_outputs.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/xvfb/xvfb_server.h"

namespace testing_display {

// The size the test server's screen is started with: an Xvfb screen can shrink but never
// grow past it.
inline constexpr std::uint32_t kServerWidth = 8192;
inline constexpr std::uint32_t kServerHeight = 4096;
// The size the screen is shrunk to before a test, leaving room to add displays.
inline constexpr std::uint16_t kBaseWidth = 1280;
inline constexpr std::uint16_t kBaseHeight = 800;

// Shrinks the screen of the server behind `x` to `width` by `height`: a mode of that size for
// the server's output, the CRTC switched to it, then the screen size.
inline bool shrinkScreen(platform::x11::Connection& x, std::uint16_t width, std::uint16_t height) {
  xcb_connection_t* c = x.get();
  const xcb_window_t root = x.root();
  platform::x11::Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
  platform::x11::Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!version || !resources || resources->num_outputs < 1 || resources->num_crtcs < 1) {
    return false;
  }
  const xcb_randr_output_t output =
      xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
  const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources.get())[0];

  const std::string name = std::to_string(width) + "x" + std::to_string(height);
  xcb_randr_mode_info_t info{};
  info.width = width;
  info.height = height;
  info.name_len = static_cast<std::uint16_t>(name.size());
  platform::x11::Reply<xcb_randr_create_mode_reply_t> made(xcb_randr_create_mode_reply(
      c, xcb_randr_create_mode(c, root, info, info.name_len, name.c_str()), nullptr));
  xcb_randr_mode_t mode = made ? made->mode : XCB_NONE;
  if (!made) {
    // The server refuses a second mode of a name: the screen had this size before.
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const char* names = reinterpret_cast<const char*>(
        xcb_randr_get_screen_resources_current_names(resources.get()));
    for (int i = 0; i < resources->num_modes; names += modes[i].name_len, ++i) {
      if (std::string(names, modes[i].name_len) == name) mode = modes[i].id;
    }
    if (mode == XCB_NONE) return false;
  } else if (!x.check(xcb_randr_add_output_mode_checked(c, output, mode))) {
    return false;
  }
  platform::x11::Reply<xcb_randr_set_crtc_config_reply_t> crtcSet(xcb_randr_set_crtc_config_reply(
      c,
      xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, mode,
                                XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
      nullptr));
  if (!crtcSet || crtcSet->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
  platform::x11::Connection::ScreenSize size;
  size.width = width;
  size.height = height;
  size.widthInMillimeters = width * 254u / 960u;  // 96 dpi
  size.heightInMillimeters = height * 254u / 960u;
  return x.setScreenSize(size);
}

// Gives the server's output a mode of `width`×`height` as the xrandr tool does: the screen grown
// first where the mode needs it, then the CRTC switched, then the screen cut to the CRTC; all
// under a server grab.
inline bool setMainMode(platform::x11::Connection& x, std::uint16_t width, std::uint16_t height) {
  platform::x11::ServerGrab grab(x);
  auto current = x.currentScreenSize();
  if (!current) return false;
  if (width > current->width || height > current->height) {
    platform::x11::Connection::ScreenSize larger = *current;
    larger.width = std::max(width, current->width);
    larger.height = std::max(height, current->height);
    if (!x.setScreenSize(larger)) return false;
  }
  return shrinkScreen(x, width, height);
}

// Which X server a test runs on.
enum class ServerKind {
  // One output and one CRTC: a virtual display is a RandR monitor the pointer cannot enter.
  xvfb,
  // Outputs DUMMY0..DUMMY15 with a CRTC each: a virtual display can be an output.
  xorgDummy,
};

// Every row of a suite on both servers, named after each.
inline auto bothServers() {
  return ::testing::Values(ServerKind::xvfb, ServerKind::xorgDummy);
}
inline std::string serverRowName(const ::testing::TestParamInfo<ServerKind>& info) {
  return info.param == ServerKind::xvfb ? "Xvfb" : "DummyXorg";
}

inline const char* serverName(ServerKind kind) {
  return kind == ServerKind::xvfb ? "Xvfb" : "Xorg (dummy driver)";
}

class TestXServer {
 public:
  // Starts the server, brings its screen to the base size and points the display layer at it
  // with the given backend. Fails the test (fatally) when that cannot be done.
  void start(platform::VirtualDisplayBackendKind backend =
                 platform::VirtualDisplayBackendKind::randrMonitor,
             ServerKind kind = ServerKind::xvfb) {
    kind_ = kind;
    if (kind == ServerKind::xvfb) {
      platform::XvfbServer::Options options;
      options.width = kServerWidth;
      options.height = kServerHeight;
      auto launched = platform::XvfbServer::launch(options);
      ASSERT_TRUE(launched.has_value()) << launched.error();
      server_ = std::move(*launched);
      displayName_ = server_->displayName();
    } else {
      std::string error;
      xorg_ = XorgDummyServer::launch(error);
      ASSERT_TRUE(xorg_) << error;
      displayName_ = xorg_->displayName();
    }
    auto connection = platform::x11::Connection::open(displayName_);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    x_ = std::move(*connection);
    if (kind == ServerKind::xvfb) {
      ASSERT_TRUE(shrinkScreen(*x_, kBaseWidth, kBaseHeight));
    } else {
      // The configuration starts it there.
      ASSERT_EQ(screenSize(), std::make_pair(kBaseWidth, kBaseHeight)) << xorg_->logTail();
    }
    platform::DisplayEnvironment environment;
    environment.xDisplay = displayName_;
    environment.backend = backend;
    platform::setDisplayEnvironment(environment);
  }

  ~TestXServer() { stop(); }

  void stop() {
    platform::stopScreenParametersNotifications();
    platform::setDisplayEnvironment(std::nullopt);
    x_.reset();
    server_.reset();
    xorg_.reset();
  }

  static bool available() { return platform::XvfbServer::isAvailable(); }
  // Why a server of `kind` cannot be had here; empty when it can.
  static std::string missing(ServerKind kind) {
    if (kind == ServerKind::xorgDummy) return XorgDummyServer::missing();
    return available() ? std::string() : std::string("Xvfb is not installed");
  }
  // Whether a missing server of `kind` is a fault (scripts/test.sh installed it).
  static bool required(ServerKind kind) {
    return kind == ServerKind::xorgDummy && XorgDummyServer::required();
  }

  ServerKind kind() const { return kind_; }
  const std::string& displayName() const { return displayName_; }
  platform::XvfbServer& server() { return *server_; }
  platform::x11::Connection& x() { return *x_; }
  // What another process of ours needs in its environment to reach the server, as "NAME=value"
  // entries: an Xvfb's cookie file (a dummy Xorg, started without one, admits local clients).
  std::vector<std::string> childEnvironment() const {
    if (!server_) return {};
    return {"XAUTHORITY=" + server_->authorityFile()};
  }
  // Signals the server process (SIGKILL makes it vanish).
  void sendSignal(int signal) {
    if (server_) server_->sendSignal(signal);
    if (xorg_) xorg_->sendSignal(signal);
  }

  std::pair<std::uint16_t, std::uint16_t> screenSize() {
    auto size = x_->currentScreenSize();
    if (!size) return {0, 0};
    return {size->width, size->height};
  }

  std::vector<platform::x11::Monitor> monitors() {
    return x_->monitors(true).value_or(std::vector<platform::x11::Monitor>{});
  }

  std::optional<platform::x11::Monitor> monitorNamed(const std::string& name) {
    for (const auto& monitor : monitors()) {
      if (x_->atomName(monitor.name) == name) return monitor;
    }
    return std::nullopt;
  }

  // The outputs a CRTC shows, in the server's order of outputs, with their CRTC's place and
  // mode.
  struct ShownOutput {
    xcb_randr_output_t output = XCB_NONE;
    std::string name;
    xcb_randr_crtc_t crtc = XCB_NONE;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::string modeName;
    double refreshRate = 0;
  };
  std::vector<ShownOutput> shownOutputs() {
    std::vector<ShownOutput> shown;
    auto resources = platform::x11::screenResources(*x_);
    if (!resources) return shown;
    for (const xcb_randr_output_t output : resources->outputs) {
      auto info = platform::x11::outputInfo(*x_, output, resources->configTimestamp);
      if (!info || info->crtc == XCB_NONE) continue;
      auto crtc = platform::x11::crtcInfo(*x_, info->crtc, resources->configTimestamp);
      if (!crtc || crtc->mode == XCB_NONE) continue;
      ShownOutput entry;
      entry.output = output;
      entry.name = info->name;
      entry.crtc = crtc->id;
      entry.x = crtc->x;
      entry.y = crtc->y;
      entry.width = crtc->width;
      entry.height = crtc->height;
      if (const auto* mode = resources->mode(crtc->mode)) {
        entry.modeName = mode->name;
        entry.refreshRate = mode->refreshRate;
      }
      shown.push_back(std::move(entry));
    }
    return shown;
  }
  std::optional<xcb_randr_output_t> outputNamed(const std::string& name) {
    auto resources = platform::x11::screenResources(*x_);
    if (!resources) return std::nullopt;
    for (const xcb_randr_output_t output : resources->outputs) {
      auto info = platform::x11::outputInfo(*x_, output, resources->configTimestamp);
      if (info && info->name == name) return output;
    }
    return std::nullopt;
  }
  // The names of the server's modes that are ours ("TOVARINE-…").
  std::vector<std::string> ownModes() {
    std::vector<std::string> names;
    if (auto resources = platform::x11::screenResources(*x_)) {
      for (const auto& mode : resources->modes) {
        if (mode.name.rfind("TOVARINE-", 0) == 0) names.push_back(mode.name);
      }
    }
    return names;
  }

  // Where the server has the pointer now.
  std::pair<std::int32_t, std::int32_t> pointer() {
    platform::x11::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(x_->get(), xcb_query_pointer(x_->get(), x_->root()), nullptr));
    if (!reply) return {-1, -1};
    return {reply->root_x, reply->root_y};
  }

  // Adds a monitor without an output (as another program could).
  bool addMonitor(const std::string& name, std::int16_t x, std::int16_t y, std::uint16_t width,
                  std::uint16_t height, std::uint32_t widthMM, std::uint32_t heightMM) {
    auto atom = x_->internAtom(name);
    if (!atom) return false;
    platform::x11::Monitor monitor;
    monitor.name = *atom;
    monitor.x = x;
    monitor.y = y;
    monitor.width = width;
    monitor.height = height;
    monitor.widthInMillimeters = widthMM;
    monitor.heightInMillimeters = heightMM;
    return x_->setMonitor(monitor);
  }

  // Fills a rectangle of the root window with 0xRRGGBB.
  void fillRoot(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                std::uint32_t rgb) {
    fillRootOn(*x_, x, y, width, height, rgb);
  }

  static void fillRootOn(platform::x11::Connection& connection, std::int16_t x, std::int16_t y,
                         std::uint16_t width, std::uint16_t height, std::uint32_t rgb) {
    xcb_connection_t* c = connection.get();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, connection.root(), XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rectangle{x, y, width, height};
    xcb_poly_fill_rectangle(c, connection.root(), gc, 1, &rectangle);
    xcb_free_gc(c, gc);
    platform::x11::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  // Whether the server behind a connection still answers (a round trip succeeds).
  static bool answers(platform::x11::Connection& connection) {
    platform::x11::SigpipeGuard guard;
    platform::x11::Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(
        connection.get(), xcb_get_input_focus(connection.get()), nullptr));
    return reply != nullptr && !connection.hasError();
  }

  // Maps a window with a solid background over a rectangle (what an application would do).
  xcb_window_t mapWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                         std::uint32_t rgb) {
    xcb_connection_t* c = x_->get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x_->root(), x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    platform::x11::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return window;
  }

 private:
  ServerKind kind_ = ServerKind::xvfb;
  std::string displayName_;
  std::unique_ptr<platform::XvfbServer> server_;
  std::unique_ptr<XorgDummyServer> xorg_;
  std::unique_ptr<platform::x11::Connection> x_;
};

}  // namespace testing_display

// In a test's SetUp or body: skips the test, with the reason, when no server of `kind` can be
// had here, and fails it instead where the server was required.
#define TOVARINE_NEED_X_SERVER(kind)                                                         \
  do {                                                                                       \
    if (const std::string why = testing_display::TestXServer::missing(kind); !why.empty()) { \
      if (testing_display::TestXServer::required(kind)) FAIL() << why;                       \
      GTEST_SKIP() << why;                                                                   \
    }                                                                                        \
  } while (0)
