#pragma once

// Application windows on a test's X server, and a window manager (openbox) to place them, for
// the rows that follow where windows go as displays come, move and go. Header-only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/display/support/desktop_process.h"
#include "platform/display/x11/layout_follower.h"
#include "platform/display/x11/x_connection.h"

namespace testing_display {

// Reads up to `count` 32-bit items of a window property.
inline std::vector<std::uint32_t> windowCardinals(platform::x11::Connection& x, xcb_window_t window,
                                                  const char* property, std::uint32_t count) {
  const auto atom = x.internAtom(property);
  if (!atom) return {};
  platform::x11::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      x.get(), xcb_get_property(x.get(), 0, window, *atom, XCB_ATOM_ANY, 0, count), nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return {items, items + xcb_get_property_value_length(reply.get()) / 4};
}

// Openbox on the server, managing windows from the start until the end of the test.
class WindowManager {
 public:
  // Why there can be none here; empty when there can (scripts/setup.sh installs it for tests).
  static std::string missing() {
    return std::filesystem::exists("/usr/bin/openbox") ? std::string() : "openbox is not installed";
  }
  // Empty when it manages the server's windows; else why not.
  // `extra`: "NAME=value" entries the server asks of its clients (an Xvfb's cookie file).
  std::string start(platform::x11::Connection& x, const std::string& displayName,
                    const std::vector<std::string>& extra = {}) {
    if (auto why = missing(); !why.empty()) return why;
    home_ = std::filesystem::temp_directory_path() / ("tovarine-wm-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    std::vector<std::string> environment = {"DISPLAY=" + displayName, "HOME=" + home_.string(),
                                            "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), extra.begin(), extra.end());
    // Openbox drops the windows mapped while it starts; the command it runs once it has started
    // says when windows are safe to map.
    const auto started = home_ / "started";
    pid_ = spawnDesktopProcess(
        {"/usr/bin/openbox", "--sm-disable", "--startup", "/usr/bin/touch " + started.string()},
        environment, (home_ / "openbox.log").string());
    if (pid_ < 0) return "openbox did not start";
    const bool manages = platform::runMainUntil(
        [&] {
          return std::filesystem::exists(started) &&
                 !windowCardinals(x, x.root(), "_NET_SUPPORTING_WM_CHECK", 1).empty();
        },
        15);
    return manages ? std::string() : "openbox did not take the screen";
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!home_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(home_, ignored);
    }
  }
  bool running() const { return pid_ > 0; }
  // What it said, for a failure's message.
  std::string said() const {
    std::ifstream file(home_ / "openbox.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path home_;
};

// An application's top-level window (not override-redirect), asking to be put at its place
// (WM_NORMAL_HINTS with the user's position and size, which a window manager honours).
inline xcb_window_t openAppWindow(platform::x11::Connection& x, std::int16_t left, std::int16_t top,
                                  std::uint16_t width, std::uint16_t height) {
  xcb_connection_t* c = x.get();
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t background = 0x3060c0;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), left, top, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen()->root_visual, XCB_CW_BACK_PIXEL,
                    &background);
  // flags (USPosition | USSize), x, y, width, height, then fields left unset.
  std::uint32_t hints[18] = {1u | 2u, std::uint32_t(left), std::uint32_t(top), width, height};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  xcb_map_window(c, window);
  platform::x11::Reply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return window;
}

// The window's own box on the root, and the box with its frame where a window manager drew one.
struct WindowPlace {
  platform::x11::LayoutBox inner, outer;
};
inline std::optional<WindowPlace> windowPlace(platform::x11::Connection& x, xcb_window_t window) {
  xcb_connection_t* c = x.get();
  platform::x11::Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  platform::x11::Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, window, x.root(), 0, 0), nullptr));
  if (!geometry || !place) return std::nullopt;
  WindowPlace result;
  result.inner = {place->dst_x, place->dst_y, geometry->width, geometry->height};
  auto extents = windowCardinals(x, window, "_NET_FRAME_EXTENTS", 4);
  extents.resize(4, 0);
  result.outer = {
      result.inner.x - std::int32_t(extents[0]), result.inner.y - std::int32_t(extents[2]),
      result.inner.width + extents[0] + extents[1], result.inner.height + extents[2] + extents[3]};
  return result;
}

// Whether the window manager, where one runs, has framed the window and lists it among those it
// manages (which is where the moves of windows look).
inline bool managed(platform::x11::Connection& x, xcb_window_t window, bool windowManager) {
  if (!windowManager) return true;
  const auto clients = windowCardinals(x, x.root(), "_NET_CLIENT_LIST", 4096);
  return windowCardinals(x, window, "_NET_FRAME_EXTENTS", 4).size() == 4 &&
         std::find(clients.begin(), clients.end(), window) != clients.end();
}

inline bool within(const platform::x11::LayoutBox& box, const platform::x11::LayoutBox& area) {
  return box.x >= area.x && box.y >= area.y &&
         std::int64_t{box.x} + box.width <= std::int64_t{area.x} + area.width &&
         std::int64_t{box.y} + box.height <= std::int64_t{area.y} + area.height;
}

}  // namespace testing_display
