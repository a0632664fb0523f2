// Virtual displays that are RandR outputs of the running X server. The X server keeps the
// pointer inside its CRTCs, so a RandR monitor (which has none) is a picture the mouse cannot
// reach; an output shown by a CRTC of its own is a place the pointer enters like any screen.
// Drivers that have outputs for this (the dummy driver's DUMMY1..DUMMY15, the Intel and
// modesetting drivers' VIRTUAL1..) are used without asking, a disconnected connector only when
// the user names it in TOVARINE_X11_OUTPUT. The display is that output in a mode of its size at
// 60 Hz right of the others, with a RandR monitor of our name over it: the same monitor the
// monitor backend makes, so the display queries, the capture, the window placement and the
// reclaiming see the two kinds alike.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "platform/display/display_guardian.h"
#include "platform/display/display_registry.h"
#include "platform/display/x11/layout_follower.h"
#include "platform/display/x11/randr_outputs.h"
#include "platform/display/x11/screen_layout.h"
#include "platform/display/x11/window_rescue.h"
#include "platform/display/x11/x11_backend.h"
#include "platform/display/x11/x_connection.h"
#include "platform/foundation/log.h"

namespace platform {

namespace {

constexpr double kRefreshRate = 60.0;
// X coordinates are 16-bit signed.
constexpr std::uint32_t kLargestCoordinate = 32767;
// Names tried for a display's mode while other clients show modes of our names.
constexpr int kMaxModeNames = 64;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// An output of the server this process may take now, and a free CRTC that can show it.
struct FreeOutput {
  x11::OutputInfo output;
  xcb_randr_crtc_t crtc = XCB_NONE;
};

// The named output first, then the others in the server's order; never one that is on.
std::optional<FreeOutput> freeOutput(x11::Connection& x, const x11::ScreenResources& resources,
                                     std::string_view named) {
  std::vector<x11::OutputInfo> candidates;
  for (const xcb_randr_output_t output : resources.outputs) {
    auto info = x11::outputInfo(x, output, resources.configTimestamp);
    if (!info || info->crtc != XCB_NONE || !isTakeableOutputName(info->name, named)) continue;
    candidates.push_back(std::move(*info));
  }
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const x11::OutputInfo& info) { return info.name == named; });
  for (auto& candidate : candidates) {
    for (const xcb_randr_crtc_t crtc : candidate.crtcs) {
      auto info = x11::crtcInfo(x, crtc, resources.configTimestamp);
      if (info && info->mode == XCB_NONE && info->outputs.empty()) {
        return FreeOutput{std::move(candidate), crtc};
      }
    }
  }
  return std::nullopt;
}

bool hasOutputNamed(x11::Connection& x, const x11::ScreenResources& resources,
                    std::string_view named) {
  return std::any_of(resources.outputs.begin(), resources.outputs.end(),
                     [&](xcb_randr_output_t output) {
                       auto info = x11::outputInfo(x, output, resources.configTimestamp);
                       return info && info->name == named;
                     });
}

std::atomic<bool>& refuseModes() {
  static std::atomic<bool> refuse{false};
  return refuse;
}

class RandrOutputDisplay;

// The output-backed displays of this process, for `placeOutputDisplayRightOfOthers`.
struct LiveOutputs {
  std::mutex mutex;
  std::vector<RandrOutputDisplay*> displays;
};
LiveOutputs& liveOutputs() {
  static auto* live = new LiveOutputs;  // never destroyed: displays may go during exit
  return *live;
}

class RandrOutputDisplay final : public VirtualDisplayHandle {
 public:
  struct Made {
    std::string xDisplay;
    xcb_atom_t monitor = XCB_ATOM_NONE;
    xcb_randr_output_t output = XCB_NONE;
    xcb_randr_crtc_t crtc = XCB_NONE;
    xcb_randr_mode_t mode = XCB_NONE;
    std::uint32_t width = 0, height = 0;
    std::uint32_t widthInMillimeters = 0, heightInMillimeters = 0;
  };

  explicit RandrOutputDisplay(Made made) : made_(std::move(made)) {
    std::lock_guard lock(liveOutputs().mutex);
    liveOutputs().displays.push_back(this);
  }

  ~RandrOutputDisplay() override {
    {
      std::lock_guard lock(liveOutputs().mutex);
      std::erase(liveOutputs().displays, this);
    }
    release();
  }

  DisplayID id() const override { return made_.monitor; }
  std::uint32_t pixelWidth() const override { return made_.width; }
  std::uint32_t pixelHeight() const override { return made_.height; }
  const std::string& xDisplay() const { return made_.xDisplay; }

  // Keeps the display right of the user's outputs while they change (layout_follower.h). Not
  // under the server grab: the follower's connection must be served to start.
  void startFollowing() {
    auto token = x11::LayoutFollower::follow(made_.xDisplay, x11::placeOwnDisplays);
    if (token) {
      followToken_ = *token;
    } else {
      log("The virtual display will not follow changes of the screen: " + token.error());
    }
  }

  // Moves the output right of every other output and monitor and fits the screen to the new
  // layout: after the user's own outputs changed (a new resolution of the main screen), the
  // display would otherwise overlap them or leave a gap the pointer cannot cross.
  std::expected<void, std::string> placeRightOfOthers() {
    std::lock_guard lock(x11::layoutMutex());
    auto connection = x11::Connection::open(made_.xDisplay);
    if (!connection) return std::unexpected(connection.error());
    x11::Connection& x = **connection;
    x11::ServerGrab grab(x);
    auto active = x.monitors(true);
    auto resources = x11::screenResources(x);
    if (!active || !resources) {
      return std::unexpected("Cannot read the screen layout of " + made_.xDisplay);
    }
    std::erase_if(*active, [&](const x11::Monitor& m) { return m.name == made_.monitor; });
    const std::uint32_t x0 = x11::rightOfActiveMonitors(*active);
    if (x0 + made_.width > kLargestCoordinate) {
      return std::unexpected("The display would lie beyond the largest X coordinate");
    }
    auto crtc = x11::crtcInfo(x, made_.crtc, resources->configTimestamp);
    if (!crtc || crtc->mode != made_.mode) {
      return std::unexpected("The display's output is no longer shown");
    }
    if (crtc->x != std::int32_t(x0) || crtc->y != 0) {
      if (auto grown = x11::growScreen(x, made_.xDisplay, x0 + made_.width, made_.height); !grown) {
        return std::unexpected(grown.error());
      }
      if (!x11::setCrtc(x, made_.crtc, resources->configTimestamp, std::int16_t(x0), 0, made_.mode,
                        {made_.output})) {
        return std::unexpected("The X server refused to move the display's output");
      }
    }
    // The server refuses a monitor whose output another monitor lists, even one of the same
    // name it would replace: the old one goes first (the grab hides the gap).
    x.deleteMonitor(made_.monitor);
    if (!x.setMonitor(monitorAt(std::int16_t(x0)))) {
      return std::unexpected("The X server refused the display's monitor");
    }
    x11::shrinkScreen(x, 0, 0);
    return {};
  }

  x11::Monitor monitorAt(std::int16_t left) const {
    x11::Monitor monitor;
    monitor.name = made_.monitor;
    monitor.x = left;
    monitor.y = 0;
    monitor.width = static_cast<std::uint16_t>(made_.width);
    monitor.height = static_cast<std::uint16_t>(made_.height);
    monitor.widthInMillimeters = made_.widthInMillimeters;
    monitor.heightInMillimeters = made_.heightInMillimeters;
    monitor.outputs = {made_.output};
    return monitor;
  }

 private:
  void release() {
    // Before the layout lock: the follower's placement takes it.
    if (followToken_) x11::LayoutFollower::unfollow(made_.xDisplay, *followToken_);
    DisplayRegistry::shared().remove(made_.monitor, made_.xDisplay);
    {
      std::lock_guard lock(x11::layoutMutex());
      auto connection = x11::Connection::open(made_.xDisplay);
      if (!connection) {
        x11::forgetHeldDisplay(made_.xDisplay);  // the server went away with the output
      } else {
        x11::Connection& x = **connection;
        // Windows that were on the display would be left partly or wholly off the screen.
        const x11::TopWindows windows = x11::topWindows(x);
        x11::ServerGrab grab(x);
        const std::optional<x11::LayoutBox> leaving = x11::monitorPlace(x, made_.monitor);
        x.deleteMonitor(made_.monitor);
        x11::turnOffOwnOutput(x, made_.output);
        x11::removeOwnMode(x, made_.mode);
        x11::releaseHeldDisplay(x, made_.xDisplay, made_.monitor, made_.output);
        if (leaving) x11::bringWindowsBack(x, windows, {*leaving});
      }
    }
    guardianReleased(VirtualDisplayBackendKind::randrOutput, made_.xDisplay, made_.monitor);
  }

  Made made_;
  std::optional<std::uint64_t> followToken_;
};

// Why no output could be had: the display then becomes a monitor.
struct NoOutput {
  std::string reason;
};

// Everything up to the display's monitor, under the grab; undone step by step when a step fails.
std::expected<MonitorOwnerRecord, NoOutput> turnOnOutput(x11::Connection& x,
                                                         const DisplayEnvironment& environment,
                                                         const VirtualDisplayRequest& request,
                                                         RandrOutputDisplay::Made& made) {
  const std::string& xDisplay = environment.xDisplay;
  auto current = x.currentScreenSize();
  auto monitors = x.monitors(false);
  auto active = x.monitors(true);
  auto resources = x11::screenResources(x);
  if (!current || !monitors || !active || !resources) {
    return std::unexpected(NoOutput{"cannot read the screen layout"});
  }
  const std::string& named = environment.x11Output;
  if (!named.empty() && !hasOutputNamed(x, *resources, named)) {
    log(fmt::format("The output {} named in TOVARINE_X11_OUTPUT was not found on {}", named,
                    xDisplay));
  }
  auto chosen = freeOutput(x, *resources, named);
  if (!chosen) {
    return std::unexpected(NoOutput{
        named.empty() ? std::string("no free output")
                      : fmt::format("no free output (the named output {} is missing, on, or "
                                    "without a free CRTC)",
                                    named)});
  }
  const auto width = static_cast<std::uint16_t>(request.pixelWidth);
  const auto height = static_cast<std::uint16_t>(request.pixelHeight);
  const std::uint32_t x0 = x11::rightOfActiveMonitors(*active);
  if (x0 + request.pixelWidth > kLargestCoordinate) {
    return std::unexpected(NoOutput{"the screen cannot grow to hold it"});
  }
  auto timings = x11::cvtModeInfo(width, height, kRefreshRate);
  if (!timings) return std::unexpected(NoOutput{"no CVT timings for its size"});
  auto atom = x11::nameNewMonitor(x, request.name, *monitors);
  if (!atom) return std::unexpected(NoOutput{"no name for its monitor"});

  // A mode of our name that no CRTC shows is left over from a display that is gone, and goes;
  // one still shown is another client's (an output shows one display at a time), and the mode
  // takes the next free name instead: given up, the display would be a monitor the pointer
  // cannot enter.
  const std::string baseName = x11::ownModeName(chosen->output.name, width, height);
  std::string modeName = baseName;
  for (int number = 2; const x11::RandrMode* old = resources->modeNamed(modeName); ++number) {
    if (x11::removeOwnMode(x, old->id)) break;
    if (number > kMaxModeNames)
      return std::unexpected(NoOutput{"every name for its mode is taken"});
    modeName = fmt::format("{}-{}", baseName, number);
  }
  auto mode = x11::createMode(x, *timings, modeName);
  if (!mode) return std::unexpected(NoOutput{"the X server refused the mode " + modeName});
  if (!x11::addOutputMode(x, chosen->output.id, *mode)) {
    x11::destroyMode(x, *mode);
    return std::unexpected(
        NoOutput{fmt::format("{} refused the mode {}", chosen->output.name, modeName)});
  }
  const auto undoMode = [&] {
    x11::deleteOutputMode(x, chosen->output.id, *mode);
    x11::destroyMode(x, *mode);
  };
  x11::holdServer(x, xDisplay, *current);
  const auto undoHold = [&] {
    x11::unholdServer(xDisplay);
    x11::shrinkScreen(x, current->width, current->height);
    undoMode();
  };
  if (auto grown = x11::growScreen(x, xDisplay, x0 + request.pixelWidth, request.pixelHeight);
      !grown) {
    undoHold();
    return std::unexpected(NoOutput{grown.error()});
  }
  // The server, or the kernel behind a real driver, may refuse the mode on this output.
  const auto timestamp = x11::screenResources(x).value_or(*resources).configTimestamp;
  if (refuseModes() ||
      !x11::setCrtc(x, chosen->crtc, timestamp, std::int16_t(x0), 0, *mode, {chosen->output.id})) {
    undoHold();
    return std::unexpected(
        NoOutput{fmt::format("{} refused to show the mode {}", chosen->output.name, modeName)});
  }
  made.monitor = *atom;
  made.output = chosen->output.id;
  made.crtc = chosen->crtc;
  made.mode = *mode;
  made.width = request.pixelWidth;
  made.height = request.pixelHeight;
  made.widthInMillimeters = x11::roundedMillimeters(request.sizeInMillimeters.width);
  made.heightInMillimeters = x11::roundedMillimeters(request.sizeInMillimeters.height);
  x11::Monitor monitor;
  monitor.name = made.monitor;
  monitor.x = std::int16_t(x0);
  monitor.width = width;
  monitor.height = height;
  monitor.widthInMillimeters = made.widthInMillimeters;
  monitor.heightInMillimeters = made.heightInMillimeters;
  monitor.outputs = {made.output};
  if (!x.setMonitor(monitor)) {
    x11::setCrtc(x, chosen->crtc, timestamp, 0, 0, XCB_NONE, {});
    undoHold();
    return std::unexpected(NoOutput{"the X server refused the monitor " + x.atomName(*atom)});
  }
  // Marked as ours, so that the next start takes it back should this process die with it.
  MonitorOwnerRecord record = x11::recordHeldDisplay(x, xDisplay, made.monitor);
  record.output = made.output;
  record.mode = made.mode;
  x11::addOwnRecord(x, record);
  return record;
}

}  // namespace

void refuseOutputModesForTesting(bool refuse) {
  refuseModes() = refuse;
}

bool isTakeableOutputName(std::string_view output, std::string_view named) {
  if (!named.empty() && output == named) return true;
  return startsWith(output, "VIRTUAL") || startsWith(output, "DUMMY");
}

bool hasTakeableOutput(const std::string& xDisplay, std::string_view named) {
  auto connection = x11::Connection::open(xDisplay);
  if (!connection) return false;
  x11::Connection& x = **connection;
  if (!x.hasMonitors()) return false;
  auto resources = x11::screenResources(x);
  if (!resources) return false;
  for (const xcb_randr_output_t output : resources->outputs) {
    auto info = x11::outputInfo(x, output, resources->configTimestamp);
    if (info && !info->crtcs.empty() && isTakeableOutputName(info->name, named)) return true;
  }
  return false;
}

std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeRandrOutputDisplay(
    const DisplayEnvironment& environment, const VirtualDisplayRequest& request) {
  const std::string& xDisplay = environment.xDisplay;
  auto connection = x11::Connection::open(xDisplay);
  if (!connection) return std::unexpected(connection.error());
  x11::Connection& x = **connection;
  std::optional<NoOutput> none;
  RandrOutputDisplay::Made made;
  made.xDisplay = xDisplay;
  MonitorOwnerRecord record;
  if (!x.hasMonitors()) {
    none = NoOutput{"the server has no RandR 1.5"};
  } else {
    std::lock_guard lock(x11::layoutMutex());
    x11::ServerGrab grab(x);
    auto turnedOn = turnOnOutput(x, environment, request, made);
    if (turnedOn) {
      record = *turnedOn;
    } else {
      none = turnedOn.error();
    }
  }
  if (none) {
    log(fmt::format("No RandR output for the display \"{}\" on {}: {}; it is a RandR monitor",
                    request.name, xDisplay, none->reason));
    return makeRandrMonitorDisplay(xDisplay, request);
  }
  registerRandrDisplay(VirtualDisplayBackendKind::randrOutput, xDisplay, record,
                       x.atomName(made.monitor), request);
  auto display = std::make_unique<RandrOutputDisplay>(std::move(made));
  display->startFollowing();
  return display;
}

std::expected<void, std::string> placeOutputDisplayRightOfOthers(const std::string& xDisplay,
                                                                 DisplayID id) {
  // The display stays listed while it moves: its release waits for the list.
  std::lock_guard lock(liveOutputs().mutex);
  for (RandrOutputDisplay* display : liveOutputs().displays) {
    if (display->id() == id && display->xDisplay() == xDisplay) {
      return display->placeRightOfOthers();
    }
  }
  return std::unexpected(fmt::format("No output-backed display {} on {}", id, xDisplay));
}

namespace {

class RandrOutputBackend final : public RandrBackend {
 public:
  std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeDisplay(
      const DisplayEnvironment& environment, const VirtualDisplayRequest& request) const override {
    return makeRandrOutputDisplay(environment, request);
  }
};

}  // namespace

const VirtualDisplayBackend& randrOutputBackend() {
  static const RandrOutputBackend backend;
  return backend;
}

}  // namespace platform
