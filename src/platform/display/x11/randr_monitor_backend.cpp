/*
 * Makes the tablet's virtual display as a RandR 1.5 monitor on the running X server. Under the
 * layout mutex and a server grab, it names a new monitor, grows the screen so the monitor fits
 * right of the active monitors, sets the monitor, and records it as held so a later start can
 * reclaim it. The returned handle then registers a layout-follower placement that keeps the
 * monitor beside the user's displays. Destroying the handle undoes this in order: unfollow, drop
 * the registry entry, then delete the monitor under the lock and grab and move windows back from
 * the area it left.
 */
#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "platform/display/display_guardian.h"
#include "platform/display/display_registry.h"
#include "platform/display/x11/layout_follower.h"
#include "platform/display/x11/screen_layout.h"
#include "platform/display/x11/window_rescue.h"
#include "platform/display/x11/x11_backend.h"
#include "platform/display/x11/x_connection.h"
#include "platform/foundation/log.h"

namespace platform {

namespace {

// A function-local static shared by every display and server, so the pointer notice is logged at
// most once until forgetPointerNoticeForTesting clears it.
std::atomic<bool>& pointerNoticeLogged() {
  static std::atomic<bool> logged{false};
  return logged;
}

// Owns one monitor atom on one X server for the life of the handle; its id is that atom, and its
// destructor takes the monitor off the server.
class RandrMonitorDisplay final : public VirtualDisplayHandle {
 public:
  RandrMonitorDisplay(std::string xDisplay, xcb_atom_t atom, std::uint32_t width,
                      std::uint32_t height)
      : xDisplay_(std::move(xDisplay)), atom_(atom), width_(width), height_(height) {}

  // Not under the server grab: the follower's connection must be served to start.
  void startFollowing() {
    // A failed follow is only logged and leaves followToken_ empty, so release skips unfollow; the
    // display still works but stays where it was first put.
    auto token = x11::LayoutFollower::follow(xDisplay_, x11::placeOwnDisplays);
    if (token) {
      followToken_ = *token;
    } else {
      log("The virtual display will not follow changes of the screen: " + token.error());
    }
  }

  ~RandrMonitorDisplay() override { release(); }

  DisplayID id() const override { return atom_; }
  std::uint32_t pixelWidth() const override { return width_; }
  std::uint32_t pixelHeight() const override { return height_; }
  // A monitor has no CRTC, and the X server keeps the pointer inside the CRTCs.
  bool pointerKeptOut() const override { return true; }

 private:
  // Also runs when the server is gone: the registry entry and the guardian report are dropped
  // either way, and only the server-side teardown is skipped.
  void release() {
    // Before the layout lock: the follower's placement takes it.
    if (followToken_) x11::LayoutFollower::unfollow(xDisplay_, *followToken_);
    DisplayRegistry::shared().remove(atom_, xDisplay_);
    {
      std::lock_guard lock(x11::layoutMutex());
      // Opens a connection of its own for the teardown instead of keeping one for the display's
      // whole life.
      auto connection = x11::Connection::open(xDisplay_);
      if (!connection) {
        // The server went away, and the monitor with it.
        x11::forgetHeldDisplay(xDisplay_);
      } else {
        x11::Connection& x = **connection;
        // Windows that were on the display would be left partly or wholly off the screen.
        const x11::TopWindows windows = x11::topWindows(x);
        x11::ServerGrab grab(x);
        // Read under the grab while the monitor still exists, so the box reflects exactly what is
        // deleted next.
        const std::optional<x11::LayoutBox> leaving = x11::monitorPlace(x, atom_);
        x.deleteMonitor(atom_);
        x11::releaseHeldDisplay(x, xDisplay_, atom_, XCB_NONE);
        // With no box known, windows are left where they are.
        if (leaving) x11::bringWindowsBack(x, windows, {*leaving});
      }
    }
    guardianReleased(VirtualDisplayBackendKind::randrMonitor, xDisplay_, atom_);
  }

  std::string xDisplay_;
  xcb_atom_t atom_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<std::uint64_t> followToken_;
};

}  // namespace

// exchange hands back the previous value, so only the first caller on any thread, for any
// xDisplay, logs; later calls return at once.
void logPointerKeptOutOnce(const std::string& xDisplay) {
  if (pointerNoticeLogged().exchange(true)) return;
  log(fmt::format(
      "The mouse cannot reach the tablet's display on the X server {}: it is a RandR monitor, "
      "which has no CRTC, and the X server keeps the pointer inside the CRTCs. A free RandR "
      "output (the VIRTUAL or DUMMY outputs of the Intel, modesetting and dummy drivers), or a "
      "connector with nothing plugged in named in TOVARINE_X11_OUTPUT (for example "
      "TOVARINE_X11_OUTPUT=HDMI-2), gives the mouse a way onto the tablet",
      xDisplay));
}

void forgetPointerNoticeForTesting() {
  pointerNoticeLogged() = false;
}

std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeRandrMonitorDisplay(
    const std::string& xDisplay, const VirtualDisplayRequest& request) {
  auto connection = x11::Connection::open(xDisplay);
  if (!connection) return std::unexpected(connection.error());
  x11::Connection& x = **connection;
  // Without RandR 1.5 monitors there is nothing to make; the caller gets the error and no server
  // state has changed.
  if (!x.hasMonitors()) {
    return std::unexpected("The X server " + xDisplay + " has no RandR 1.5 monitors");
  }

  MonitorOwnerRecord record;
  {
    // The lock and grab keep other layout changes from landing between reading the layout and
    // setting the monitor.
    std::lock_guard lock(x11::layoutMutex());
    x11::ServerGrab grab(x);
    auto current = x.currentScreenSize();
    auto monitors = x.monitors(false);
    // All monitors feed naming so the new name collides with none; only active ones decide the
    // left edge.
    auto active = x.monitors(true);
    if (!current || !monitors || !active) {
      return std::unexpected("Cannot read the screen layout of " + xDisplay);
    }
    auto atom = x11::nameNewMonitor(x, request.name, *monitors);
    if (!atom) return std::unexpected("Cannot name a monitor for " + request.name);

    const std::uint32_t x0 = x11::rightOfActiveMonitors(*active);
    // 32767 is the largest signed 16-bit X coordinate. Example: x0 = 31000 with a 2000-wide
    // request gives 33000 and fails before anything changes; x0 = 1920 with 1280 needs a 3200-wide
    // screen.
    if (x0 + request.pixelWidth > 32767) {
      return std::unexpected(fmt::format("The screen of {} cannot grow to {}x{} (at most {}x{})",
                                         xDisplay, x0 + request.pixelWidth, request.pixelHeight,
                                         32767, 32767));
    }
    if (auto grown = x11::growScreen(x, xDisplay, x0 + request.pixelWidth, request.pixelHeight);
        !grown) {
      return std::unexpected(grown.error());
    }

    x11::Monitor monitor;
    monitor.name = *atom;
    monitor.x = static_cast<std::int16_t>(x0);
    monitor.y = 0;
    monitor.width = static_cast<std::uint16_t>(request.pixelWidth);
    monitor.height = static_cast<std::uint16_t>(request.pixelHeight);
    monitor.widthInMillimeters = x11::roundedMillimeters(request.sizeInMillimeters.width);
    monitor.heightInMillimeters = x11::roundedMillimeters(request.sizeInMillimeters.height);
    // The size before growing is held, so a refused monitor can shrink the screen back to it.
    x11::holdServer(x, xDisplay, *current);
    if (!x.setMonitor(monitor)) {
      x11::unholdServer(xDisplay);
      x11::shrinkScreen(x, current->width, current->height);
      return std::unexpected("The X server refused the monitor " + x.atomName(*atom));
    }
    // Marked as ours, so that the next start removes it should this process die with it.
    record = x11::recordHeldDisplay(x, xDisplay, *atom);
    x11::addOwnRecord(x, record);
  }
  // Runs after the lock and grab are released; the record's monitor is the atom named above.
  registerRandrDisplay(VirtualDisplayBackendKind::randrMonitor, xDisplay, record,
                       x.atomName(record.monitor), request);
  logPointerKeptOutOnce(xDisplay);

  auto display = std::make_unique<RandrMonitorDisplay>(xDisplay, record.monitor, request.pixelWidth,
                                                       request.pixelHeight);
  // Called only once the grab is gone, since the follower's own connection must be served to
  // start.
  display->startFollowing();
  return display;
}

namespace {

class RandrMonitorBackend final : public RandrBackend {
 public:
  std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeDisplay(
      const DisplayEnvironment& environment, const VirtualDisplayRequest& request) const override {
    return makeRandrMonitorDisplay(environment.xDisplay, request);
  }
};

}  // namespace

// One stateless backend for the whole process, built on first use.
const VirtualDisplayBackend& randrMonitorBackend() {
  static const RandrMonitorBackend backend;
  return backend;
}

}  // namespace platform
