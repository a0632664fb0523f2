// Taking back what processes that died left on an X server: their monitors, and for
// output-backed displays the output they turned on and the mode they made, then the primary
// output and the screen size. Both RandR backends leave the same kinds of records, and either
// may find the other's, so this is one for both.
#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "platform/display/display_guardian.h"
#include "platform/display/display_registry.h"
#include "platform/display/x11/randr_outputs.h"
#include "platform/display/x11/screen_layout.h"
#include "platform/display/x11/window_rescue.h"
#include "platform/display/x11/x11_backend.h"
#include "platform/display/x11/x_connection.h"
#include "platform/foundation/log.h"

namespace platform {

namespace {

bool deleteOwnMonitor(x11::Connection& x, xcb_atom_t monitor) {
  if (monitor == XCB_ATOM_NONE || !x11::isOwnMonitorName(x.atomName(monitor))) return false;
  return x.deleteMonitor(monitor);
}

// Where a display of ours is shown: its monitor, else the CRTC that shows its output.
std::optional<x11::LayoutBox> shownPlace(x11::Connection& x, xcb_atom_t monitor,
                                         xcb_randr_output_t output) {
  if (auto place = x11::monitorPlace(x, monitor)) return place;
  auto resources = x11::screenResources(x);
  if (output == XCB_NONE || !resources) return std::nullopt;
  auto info = x11::outputInfo(x, output, resources->configTimestamp);
  auto crtc = info && info->crtc != XCB_NONE
                  ? x11::crtcInfo(x, info->crtc, resources->configTimestamp)
                  : std::nullopt;
  if (!crtc || crtc->mode == XCB_NONE) return std::nullopt;
  return x11::LayoutBox{crtc->x, crtc->y, crtc->width, crtc->height};
}

// Takes back the displays of `gone`, and with `orphansToo` every other monitor, output and mode
// of our names that none of `vouched` (the records of live owners) claims. Then the primary
// output and the screen size, and the windows of `windows` that were on them. Answers how many
// displays went. Under the server grab.
int takeBack(x11::Connection& x, const x11::TopWindows& windows,
             const std::vector<MonitorOwnerRecord>& gone,
             const std::vector<MonitorOwnerRecord>& vouched, bool orphansToo) {
  int taken = 0;
  std::set<xcb_randr_mode_t> modes;
  // The records whose display was there to take back: only theirs say anything true of the
  // primary output.
  std::vector<const MonitorOwnerRecord*> tookBack;
  // Where the displays taken back were: their windows come back onto the screens that remain, as
  // when a display is released.
  std::vector<x11::LayoutBox> places;
  const auto note = [&](std::optional<x11::LayoutBox> place) {
    if (place) places.push_back(*place);
  };
  for (const auto& record : gone) {
    const auto place = shownPlace(x, record.monitor, record.output);
    bool went = deleteOwnMonitor(x, record.monitor);
    if (record.output != 0) {
      went = x11::turnOffOwnOutput(x, record.output) || went;
      modes.insert(record.mode);
    }
    if (went) {
      ++taken;
      tookBack.push_back(&record);
      note(place);
    }
  }
  if (orphansToo) {
    const auto claimed = [&](auto member, std::uint32_t value) {
      return std::any_of(vouched.begin(), vouched.end(),
                         [&](const MonitorOwnerRecord& r) { return r.*member == value; });
    };
    for (const auto& monitor : x.monitors(false).value_or(std::vector<x11::Monitor>{})) {
      if (monitor.automatic || claimed(&MonitorOwnerRecord::monitor, monitor.name)) continue;
      if (deleteOwnMonitor(x, monitor.name)) {
        ++taken;
        note(x11::LayoutBox{monitor.x, monitor.y, monitor.width, monitor.height});
      }
    }
    if (auto resources = x11::screenResources(x)) {
      for (const xcb_randr_output_t output : resources->outputs) {
        if (claimed(&MonitorOwnerRecord::output, output)) continue;
        const auto place = shownPlace(x, XCB_ATOM_NONE, output);
        if (x11::turnOffOwnOutput(x, output)) {
          ++taken;
          note(place);
        }
      }
      for (const auto& mode : resources->modes) {
        if (x11::isOwnModeName(mode.name) && !claimed(&MonitorOwnerRecord::mode, mode.id)) {
          modes.insert(mode.id);
        }
      }
    }
  }
  for (const xcb_randr_mode_t mode : modes) {
    x11::removeOwnMode(x, mode);
  }
  // Nothing of ours was there: the screen and the primary output are the user's as they are.
  if (taken == 0) return 0;

  for (const MonitorOwnerRecord* record : tookBack) {
    x11::restorePrimary(x, record->primaryBefore, record->primaryMade, record->output);
  }
  // Back to the size before the first of them was added, or to what the remaining monitors
  // need, whichever is larger.
  std::uint32_t width = UINT32_MAX, height = UINT32_MAX;
  for (const MonitorOwnerRecord* record : tookBack) {
    if (record->baseWidth == 0 || record->baseHeight == 0) continue;
    width = std::min<std::uint32_t>(width, record->baseWidth);
    height = std::min<std::uint32_t>(height, record->baseHeight);
  }
  if (width == UINT32_MAX) width = height = 0;
  x11::shrinkScreen(x, width, height);
  x11::bringWindowsBack(x, windows, places);
  return taken;
}

}  // namespace

std::expected<int, std::string> reclaimAbandonedRandrDisplays(const std::string& xDisplay) {
  auto connection = x11::Connection::open(xDisplay);
  if (!connection) return std::unexpected(connection.error());
  x11::Connection& x = **connection;
  if (!x.hasMonitors()) return 0;

  std::lock_guard lock(x11::layoutMutex());
  // Read before the grab, as every rescue's windows are.
  const x11::TopWindows windows = x11::topWindows(x);
  x11::ServerGrab grab(x);
  auto records = x11::readOwners(x);
  if (!records) return std::unexpected("The owners property of " + xDisplay + " is unreadable");
  std::vector<MonitorOwnerRecord> gone, vouched;
  for (const auto& record : *records) {
    (monitorOwnerState(record) == MonitorOwnerState::gone ? gone : vouched).push_back(record);
  }
  const int taken = takeBack(x, windows, gone, vouched, /*orphansToo=*/true);
  // Records of monitors that are no more (taken back now, or gone with a record rewritten to
  // name a live process) vouch for nothing.
  const auto present = x.monitors(false).value_or(std::vector<x11::Monitor>{});
  const auto stale = [&](const MonitorOwnerRecord& record) {
    return std::none_of(present.begin(), present.end(),
                        [&](const x11::Monitor& m) { return m.name == record.monitor; });
  };
  if (!gone.empty() || std::any_of(vouched.begin(), vouched.end(), stale)) {
    x11::updateOwners(x, [&](std::vector<MonitorOwnerRecord>& current) {
      std::erase_if(current, [&](const MonitorOwnerRecord& record) {
        return stale(record) || std::find(gone.begin(), gone.end(), record) != gone.end();
      });
    });
  }
  return taken;
}

void reclaimAbandonedRandrDisplaysLogged(const std::string& xDisplay) {
  if (xDisplay.empty()) return;
  auto removed = reclaimAbandonedRandrDisplays(xDisplay);
  if (!removed) {
    log("Cannot look for displays left behind by an ended process: " + removed.error());
  } else if (*removed > 0) {
    log(fmt::format("Removed {} virtual display(s) left behind by an ended process", *removed));
  }
}

std::expected<int, std::string> reclaimRandrDisplaysOf(
    const std::string& xDisplay, const std::vector<MonitorOwnerRecord>& records) {
  if (records.empty()) return 0;
  auto connection = x11::Connection::open(xDisplay);
  if (!connection) return std::unexpected(connection.error());
  x11::Connection& x = **connection;
  if (!x.hasMonitors()) return 0;

  std::lock_guard lock(x11::layoutMutex());
  const x11::TopWindows windows = x11::topWindows(x);
  x11::ServerGrab grab(x);
  const int taken = takeBack(x, windows, records, {}, /*orphansToo=*/false);
  // Every record of these monitors goes, whoever it names now: the monitors were the ended
  // process's, and are no more.
  x11::updateOwners(x, [&](std::vector<MonitorOwnerRecord>& current) {
    std::erase_if(current, [&](const MonitorOwnerRecord& record) {
      return std::any_of(records.begin(), records.end(), [&](const MonitorOwnerRecord& held) {
        return held.monitor == record.monitor;
      });
    });
  });
  if (taken > 0) {
    log(fmt::format("Took back {} virtual display(s) of the ended process on {}", taken, xDisplay));
  }
  return taken;
}

void RandrBackend::reclaimAbandoned(const DisplayEnvironment& environment) const {
  reclaimAbandonedRandrDisplaysLogged(environment.xDisplay);
}

void RandrBackend::reclaimHeld(const std::string& server,
                               const std::vector<MonitorOwnerRecord>& records) const {
  reclaimRandrDisplaysOf(server, records);
}

bool RandrBackend::available(const DisplayEnvironment& environment) const {
  return x11::Connection::open(environment.xDisplay).has_value();
}

void registerRandrDisplay(VirtualDisplayBackendKind kind, const std::string& xDisplay,
                          const MonitorOwnerRecord& record, std::string name,
                          const VirtualDisplayRequest& request) {
  guardianHolds(kind, xDisplay, record);
  OwnDisplayRecord own;
  own.id = record.monitor;
  own.xDisplay = xDisplay;
  own.wholeScreen = false;
  own.name = std::move(name);
  setRequestedSizes(own, request);
  DisplayRegistry::shared().add(own);
}

}  // namespace platform
