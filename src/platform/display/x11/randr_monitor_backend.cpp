#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include <unistd.h>

#include "platform/display/display_registry.h"
#include "platform/display/monitor_owners.h"
#include "platform/display/x11/screen_layout.h"
#include "platform/display/x11/window_rescue.h"
#include "platform/display/x11/x11_backend.h"
#include "platform/display/x11/x_connection.h"
#include "platform/foundation/log.h"

namespace platform {

namespace {

// Screen layout changes of this process are made one at a time; the server grab keeps other
// clients out.
std::mutex& layoutMutex() {
  static std::mutex mutex;
  return mutex;
}

// The screen size each server had before this process added its first monitor there, so the
// screen returns to it when the last one goes even when monitors were released out of order.
struct BaseSize {
  x11::Connection::ScreenSize size;
  int monitors = 0;
  // The output this process made the primary one, until its last monitor there goes.
  xcb_randr_output_t madePrimary = XCB_NONE;
};
std::map<std::string, BaseSize>& baseSizes() {
  static std::map<std::string, BaseSize> sizes;
  return sizes;
}

std::uint32_t roundedMillimeters(double millimeters) {
  if (!(millimeters > 0) || !std::isfinite(millimeters)) return 0;
  return static_cast<std::uint32_t>(std::min(millimeters + 0.5, 4294967295.0));
}

// Millimetres for a new screen size at the screen's present density (96 dpi when it has none).
x11::Connection::ScreenSize withMillimeters(const x11::Connection::ScreenSize& current,
                                            std::uint16_t width, std::uint16_t height) {
  x11::Connection::ScreenSize size;
  size.width = width;
  size.height = height;
  const double perPixelX = current.width && current.widthInMillimeters
                               ? double(current.widthInMillimeters) / current.width
                               : 25.4 / 96;
  const double perPixelY = current.height && current.heightInMillimeters
                               ? double(current.heightInMillimeters) / current.height
                               : 25.4 / 96;
  size.widthInMillimeters = roundedMillimeters(width * perPixelX);
  size.heightInMillimeters = roundedMillimeters(height * perPixelY);
  return size;
}

// The owners property is small: a line per live monitor. More than this is not ours.
constexpr std::size_t kMaxOwnersBytes = 64 * 1024;

std::optional<xcb_atom_t> ownersAtom(x11::Connection& x) {
  return x.internAtom(kMonitorOwnersProperty);
}

// Reads, changes and writes back the owners property; under the server grab.
template <class Change>
void updateOwners(x11::Connection& x, Change change) {
  auto atom = ownersAtom(x);
  if (!atom) return;
  auto text = x.rootTextProperty(*atom, kMaxOwnersBytes);
  auto records = parseMonitorOwners(text.value_or(std::string()));
  change(records);
  x.setRootTextProperty(*atom, formatMonitorOwners(records));
}

// Atoms are never freed by the X server, so a device that names itself anew each time would
// add one for good at every connection. Names that already have an atom cost nothing; new
// ones are listed on the root window, and once `kMaxMonitorNameAtoms` are, monitors take the
// fallback name. Under the server grab.
std::optional<xcb_atom_t> monitorNameAtom(x11::Connection& x, const std::string& name) {
  if (auto existing = x.internAtom(name, true)) return existing;
  if (name.find('\n') != std::string::npos) return std::nullopt;
  auto listAtom = x.internAtom(kMonitorNamesProperty);
  if (!listAtom) return std::nullopt;
  std::string list = x.rootTextProperty(*listAtom, kMaxOwnersBytes).value_or(std::string());
  const auto listed = static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
  if (listed >= kMaxMonitorNameAtoms) return std::nullopt;
  auto atom = x.internAtom(name);
  if (!atom) return std::nullopt;
  x.setRootTextProperty(*listAtom, list + name + "\n");
  return atom;
}

// The server lists the primary output's monitor first, then the monitors that clients set, in
// the order they were set, and the monitors of the other outputs last. Without a primary output
// a new monitor would come before every real one, and desktops and toolkits take the first
// monitor listed for the main screen, where windows open. So while our monitors are shown, the
// first real output becomes the primary one. Returns that output, XCB_NONE when nothing was
// changed. Under the server grab.
xcb_randr_output_t keepRealMonitorsFirst(x11::Connection& x) {
  auto primary = x.primaryOutput();
  auto monitors = x.monitors(true);
  if (!primary || *primary != XCB_NONE || !monitors) return XCB_NONE;
  if (std::any_of(monitors->begin(), monitors->end(),
                  [](const x11::Monitor& monitor) { return monitor.primary; })) {
    return XCB_NONE;
  }
  std::vector<MonitorOwnerRecord> ours;
  if (auto atom = ownersAtom(x)) {
    ours = parseMonitorOwners(x.rootTextProperty(*atom, kMaxOwnersBytes).value_or(""));
  }
  for (const auto& monitor : *monitors) {
    const bool own = std::any_of(ours.begin(), ours.end(), [&](const MonitorOwnerRecord& r) {
      return r.monitor == monitor.name;
    });
    if (own || monitor.outputs.empty()) continue;
    return x.setPrimaryOutput(monitor.outputs.front()) ? monitor.outputs.front() : XCB_NONE;
  }
  return XCB_NONE;
}

// Puts our monitors back right of the user's after the user changed the layout, and gives the
// screen the size that holds them all; runs on the layout follower's thread.
void followMonitorLayout(x11::Connection& x) {
  std::lock_guard lock(layoutMutex());
  x11::ServerGrab grab(x);
  auto monitors = x.monitors(true);
  auto range = x.screenSizeRange();
  auto current = x.currentScreenSize();
  auto atom = ownersAtom(x);
  if (!monitors || !range || !current || !atom) return;
  const auto records = parseMonitorOwners(x.rootTextProperty(*atom, kMaxOwnersBytes).value_or(""));
  std::vector<x11::LayoutBox> others, ours;
  std::vector<x11::Monitor> ourMonitors;
  for (const auto& monitor : *monitors) {
    const x11::LayoutBox box{monitor.x, monitor.y, monitor.width, monitor.height};
    const bool own = std::any_of(records.begin(), records.end(), [&](const auto& record) {
      return record.monitor == monitor.name;
    });
    if (own) {
      ours.push_back(box);
      ourMonitors.push_back(monitor);
    } else {
      others.push_back(box);
    }
  }
  if (ours.empty()) return;
  auto layout = x11::planTabletLayout(others, ours, *range);
  if (!layout) {
    log("Cannot keep the virtual display beside the screen: " + layout.error());
    return;
  }
  // Grown first, so the monitors never lie outside the screen; shrunk last for the same reason.
  const bool grows = layout->screenWidth > current->width || layout->screenHeight > current->height;
  const auto size = withMillimeters(*current, layout->screenWidth, layout->screenHeight);
  if (grows) {
    x.setScreenSize(withMillimeters(*current, std::max(layout->screenWidth, current->width),
                                    std::max(layout->screenHeight, current->height)));
  }
  for (std::size_t i = 0; i < ourMonitors.size(); ++i) {
    x11::Monitor& monitor = ourMonitors[i];
    if (monitor.x == layout->x[i] && monitor.y == 0) continue;
    monitor.x = static_cast<std::int16_t>(layout->x[i]);
    monitor.y = 0;
    // The server refuses a monitor under a name in use, so it is set anew; the grab hides the
    // moment it is missing from every other client.
    if (!x.deleteMonitor(monitor.name) || !x.setMonitor(monitor)) {
      log("The X server refused to move the virtual display");
    }
  }
  if (layout->screenWidth != current->width || layout->screenHeight != current->height) {
    if (!x.setScreenSize(size)) {
      log(fmt::format("The X server refused the screen size {}x{}", size.width, size.height));
    }
  }
  // The user's screen is what the others make up now: the size to go back to at the end.
  if (auto base = baseSizes().find(x.displayName()); base != baseSizes().end()) {
    std::uint32_t width = 0, height = 0;
    for (const auto& box : others) {
      width = std::max<std::uint32_t>(width, std::max(0, box.x) + box.width);
      height = std::max<std::uint32_t>(height, std::max(0, box.y) + box.height);
    }
    if (width > 0 && height > 0 && width <= 65535 && height <= 65535) {
      base->second.size = withMillimeters(*current, static_cast<std::uint16_t>(width),
                                          static_cast<std::uint16_t>(height));
    }
  }
}

class RandrMonitorDisplay final : public VirtualDisplayHandle {
 public:
  RandrMonitorDisplay(std::string xDisplay, xcb_atom_t atom, std::uint32_t width,
                      std::uint32_t height)
      : xDisplay_(std::move(xDisplay)), atom_(atom), width_(width), height_(height) {}

  // Not under the server grab: the follower's connection must be served to start.
  void startFollowing() {
    auto token = x11::LayoutFollower::follow(xDisplay_, followMonitorLayout);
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

 private:
  void release() {
    // Before the layout lock: the follower's placement takes it.
    if (followToken_) x11::LayoutFollower::unfollow(xDisplay_, *followToken_);
    DisplayRegistry::shared().remove(atom_, xDisplay_);
    std::lock_guard lock(layoutMutex());
    auto base = baseSizes().find(xDisplay_);
    std::optional<x11::Connection::ScreenSize> baseSize;
    xcb_randr_output_t madePrimary = XCB_NONE;
    if (base != baseSizes().end()) {
      baseSize = base->second.size;
      if (--base->second.monitors <= 0) {
        madePrimary = base->second.madePrimary;
        baseSizes().erase(base);
      }
    }
    auto connection = x11::Connection::open(xDisplay_);
    if (!connection) return;  // the server went away, and the monitor with it
    x11::Connection& x = **connection;
    x11::ServerGrab grab(x);
    std::optional<x11::LayoutBox> leaving;
    if (auto present = x.monitors(false)) {
      for (const auto& monitor : *present) {
        if (monitor.name == atom_) leaving = {monitor.x, monitor.y, monitor.width, monitor.height};
      }
    }
    x.deleteMonitor(atom_);
    // The layout goes back to how the user had it, unless the primary was changed since.
    if (madePrimary != XCB_NONE && x.primaryOutput() == madePrimary) {
      x.setPrimaryOutput(XCB_NONE);
    }
    const std::int64_t pid = ::getpid();
    updateOwners(x, [this, pid](std::vector<MonitorOwnerRecord>& records) {
      std::erase_if(records, [&](const MonitorOwnerRecord& record) {
        return record.monitor == atom_ && record.pid == pid;
      });
    });

    auto current = x.currentScreenSize();
    auto range = x.screenSizeRange();
    auto remaining = x.monitors(true);
    if (!current || !range || !remaining) return;
    std::uint32_t width = baseSize ? baseSize->width : 0;
    std::uint32_t height = baseSize ? baseSize->height : 0;
    for (const auto& monitor : *remaining) {
      width = std::max<std::uint32_t>(width, std::max(0, int(monitor.x)) + monitor.width);
      height = std::max<std::uint32_t>(height, std::max(0, int(monitor.y)) + monitor.height);
    }
    if (width == 0 || height == 0) return;  // nothing says what size the screen should have
    width = std::clamp<std::uint32_t>(width, range->minWidth, current->width);
    height = std::clamp<std::uint32_t>(height, range->minHeight, current->height);
    if (width != current->width || height != current->height) {
      x.setScreenSize(withMillimeters(*current, static_cast<std::uint16_t>(width),
                                      static_cast<std::uint16_t>(height)));
    }
    // Windows that were on the display would be left partly or wholly off the screen.
    if (leaving) {
      std::vector<x11::LayoutBox> screens;
      for (const auto& monitor : *remaining) {
        screens.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
      }
      x11::bringWindowsBack(x, *leaving, screens);
    }
  }

  std::string xDisplay_;
  xcb_atom_t atom_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<std::uint64_t> followToken_;
};

}  // namespace

namespace {

std::expected<std::unique_ptr<RandrMonitorDisplay>, std::string> addMonitor(
    const std::string& xDisplay, const VirtualDisplayRequest& request) {
  auto connection = x11::Connection::open(xDisplay);
  if (!connection) return std::unexpected(connection.error());
  x11::Connection& x = **connection;
  if (!x.hasMonitors()) {
    return std::unexpected("The X server " + xDisplay + " has no RandR 1.5 monitors");
  }

  std::lock_guard lock(layoutMutex());
  x11::ServerGrab grab(x);
  auto range = x.screenSizeRange();
  auto current = x.currentScreenSize();
  auto monitors = x.monitors(false);
  if (!range || !current || !monitors) {
    return std::unexpected("Cannot read the screen layout of " + xDisplay);
  }

  // Monitor names are atoms and a monitor set under an existing name replaces it, so a second
  // display of the same name gets a numbered one.
  std::string baseName = request.name.empty() ? std::string(kFallbackMonitorName) : request.name;
  std::optional<xcb_atom_t> atom;
  for (int attempt = 0; attempt < 2 && !atom; ++attempt) {
    std::string name = baseName;
    for (int number = 2; number < 1000; ++number) {
      // The fallback names are few: one per monitor shown at once.
      atom = attempt == 0 ? monitorNameAtom(x, name) : x.internAtom(name);
      if (!atom) break;  // out of new names: the fallback name
      const bool taken = std::any_of(monitors->begin(), monitors->end(),
                                     [&](const x11::Monitor& m) { return m.name == *atom; });
      if (!taken) break;
      atom.reset();
      name = fmt::format("{} ({})", baseName, number);
    }
    baseName = kFallbackMonitorName;
  }
  if (!atom) return std::unexpected("Cannot name a monitor for " + request.name);

  const std::uint32_t x0 = current->width;
  const std::uint32_t width = x0 + request.pixelWidth;
  const std::uint32_t height = std::max<std::uint32_t>(current->height, request.pixelHeight);
  if (width > range->maxWidth || height > range->maxHeight || x0 > 32767) {
    return std::unexpected(fmt::format("The screen of {} cannot grow to {}x{} (at most {}x{})",
                                       xDisplay, width, height, range->maxWidth, range->maxHeight));
  }
  if (!x.setScreenSize(withMillimeters(*current, static_cast<std::uint16_t>(width),
                                       static_cast<std::uint16_t>(height)))) {
    return std::unexpected(
        fmt::format("The X server refused the screen size {}x{}", width, height));
  }

  x11::Monitor monitor;
  monitor.name = *atom;
  monitor.x = static_cast<std::int16_t>(x0);
  monitor.y = 0;
  monitor.width = static_cast<std::uint16_t>(request.pixelWidth);
  monitor.height = static_cast<std::uint16_t>(request.pixelHeight);
  monitor.widthInMillimeters = roundedMillimeters(request.sizeInMillimeters.width);
  monitor.heightInMillimeters = roundedMillimeters(request.sizeInMillimeters.height);
  if (!x.setMonitor(monitor)) {
    x.setScreenSize(*current);
    return std::unexpected("The X server refused the monitor " + x.atomName(*atom));
  }

  auto& base = baseSizes()[xDisplay];
  if (base.monitors++ == 0) base.size = *current;
  if (const xcb_randr_output_t made = keepRealMonitorsFirst(x); made != XCB_NONE) {
    base.madePrimary = made;
  }
  // Marked as ours, so that the next start removes it should this process die with it.
  updateOwners(x, [&](std::vector<MonitorOwnerRecord>& records) {
    records.push_back(ownMonitorRecord(*atom, base.size.width, base.size.height));
  });

  OwnDisplayRecord record;
  record.id = *atom;
  record.xDisplay = xDisplay;
  record.wholeScreen = false;
  record.name = x.atomName(*atom);
  setRequestedSizes(record, request);
  DisplayRegistry::shared().add(record);

  return std::make_unique<RandrMonitorDisplay>(xDisplay, *atom, request.pixelWidth,
                                               request.pixelHeight);
}

}  // namespace

std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeRandrMonitorDisplay(
    const std::string& xDisplay, const VirtualDisplayRequest& request) {
  auto display = addMonitor(xDisplay, request);
  if (!display) return std::unexpected(display.error());
  (*display)->startFollowing();
  return std::move(*display);
}

std::expected<int, std::string> reclaimAbandonedMonitors(const std::string& xDisplay) {
  auto connection = x11::Connection::open(xDisplay);
  if (!connection) return std::unexpected(connection.error());
  x11::Connection& x = **connection;
  if (!x.hasMonitors()) return 0;
  auto atom = ownersAtom(x);
  if (!atom) return std::unexpected("Cannot name the owners property");

  std::lock_guard lock(layoutMutex());
  x11::ServerGrab grab(x);
  auto text = x.rootTextProperty(*atom, kMaxOwnersBytes);
  if (!text) return std::unexpected("The owners property of " + xDisplay + " is unreadable");
  auto records = parseMonitorOwners(*text);
  std::vector<MonitorOwnerRecord> gone;
  std::erase_if(records, [&](const MonitorOwnerRecord& record) {
    if (monitorOwnerState(record) != MonitorOwnerState::gone) return false;
    gone.push_back(record);
    return true;
  });
  if (gone.empty()) return 0;
  int removed = 0;
  for (const auto& record : gone) {
    if (x.deleteMonitor(record.monitor)) ++removed;
  }
  x.setRootTextProperty(*atom, formatMonitorOwners(records));

  // Back to the size before the first of them was added, or to what the remaining monitors
  // need, whichever is larger.
  auto current = x.currentScreenSize();
  auto range = x.screenSizeRange();
  auto remaining = x.monitors(true);
  if (!current || !range || !remaining) return removed;
  std::uint32_t width = UINT32_MAX, height = UINT32_MAX;
  for (const auto& record : gone) {
    if (record.baseWidth == 0 || record.baseHeight == 0) continue;
    width = std::min<std::uint32_t>(width, record.baseWidth);
    height = std::min<std::uint32_t>(height, record.baseHeight);
  }
  if (width == UINT32_MAX) width = height = 0;
  for (const auto& monitor : *remaining) {
    width = std::max<std::uint32_t>(width, std::max(0, int(monitor.x)) + monitor.width);
    height = std::max<std::uint32_t>(height, std::max(0, int(monitor.y)) + monitor.height);
  }
  if (width == 0 || height == 0) return removed;
  width = std::clamp<std::uint32_t>(width, range->minWidth, current->width);
  height = std::clamp<std::uint32_t>(height, range->minHeight, current->height);
  if (width != current->width || height != current->height) {
    x.setScreenSize(withMillimeters(*current, static_cast<std::uint16_t>(width),
                                    static_cast<std::uint16_t>(height)));
  }
  return removed;
}

namespace {

class RandrMonitorBackend final : public VirtualDisplayBackend {
 public:
  std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeDisplay(
      const DisplayEnvironment& environment, const VirtualDisplayRequest& request) const override {
    return makeRandrMonitorDisplay(environment.xDisplay, request);
  }

  void reclaimAbandoned(const DisplayEnvironment& environment) const override {
    if (environment.xDisplay.empty()) return;
    auto removed = reclaimAbandonedMonitors(environment.xDisplay);
    if (removed && *removed > 0) {
      log(fmt::format("Removed {} virtual display(s) left behind by an ended process", *removed));
    }
  }

  bool available(const DisplayEnvironment& environment) const override {
    return x11::Connection::open(environment.xDisplay).has_value();
  }
};

}  // namespace

const VirtualDisplayBackend& randrMonitorBackend() {
  static const RandrMonitorBackend backend;
  return backend;
}

}  // namespace platform
