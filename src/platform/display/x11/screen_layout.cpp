#include "platform/display/x11/screen_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/core.h>

#include "platform/display/display_guardian.h"
#include "platform/display/x11/layout_follower.h"
#include "platform/display/x11/randr_outputs.h"
#include "platform/display/x11/window_rescue.h"
#include "platform/display/x11/x11_backend.h"
#include "platform/foundation/log.h"

namespace platform::x11 {

namespace {

// The owners property is small: a line per live display. More than this is not ours.
constexpr std::size_t kMaxOwnersBytes = 64 * 1024;

std::map<std::string, ServerHold>& holds() {
  static std::map<std::string, ServerHold> servers;
  return servers;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Atoms are never freed by the X server, so a device that names itself anew each time would
// add one for good at every connection. Names that already have an atom cost nothing; each new
// one is counted by an atom of its own ("_TOVARINE_MONITOR_NAME 1", "… 2", …), which lives
// exactly as long as the names it counts and leaves nothing on the root window. Once
// `kMaxMonitorNameAtoms` are counted, monitors take the fallback name.
std::string nameCountAtom(std::size_t number) {
  return fmt::format("_TOVARINE_MONITOR_NAME {}", number);
}

// How many new names were made on the server: the counting atoms are made in order, so they are
// 1 to the count. All asked for at once, a round trip in all.
std::size_t countedNames(Connection& x) {
  xcb_connection_t* c = x.get();
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (std::size_t number = 1; number <= kMaxMonitorNameAtoms; ++number) {
    const std::string name = nameCountAtom(number);
    cookies.push_back(xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  std::size_t counted = 0;
  bool gap = false;
  for (const auto cookie : cookies) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    gap = gap || !reply || reply->atom == XCB_ATOM_NONE;
    if (!gap) ++counted;
  }
  return counted;
}

// Under the server grab.
std::optional<xcb_atom_t> boundedNameAtom(Connection& x, const std::string& name) {
  if (auto existing = x.internAtom(name, true)) return existing;
  if (name.find('\n') != std::string::npos) return std::nullopt;
  std::size_t counted = countedNames(x);
  // Earlier versions listed the names on the root window instead: what the list counted is
  // counted on, and the list goes.
  if (auto listAtom = x.internAtom(kMonitorNamesProperty, true)) {
    const std::string list = x.rootTextProperty(*listAtom, kMaxOwnersBytes).value_or(std::string());
    const auto listed = std::min<std::size_t>(
        static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')), kMaxMonitorNameAtoms);
    for (; counted < listed; ++counted) {
      if (!x.internAtom(nameCountAtom(counted + 1))) return std::nullopt;
    }
    x.setRootTextProperty(*listAtom, "");
  }
  if (counted >= kMaxMonitorNameAtoms) return std::nullopt;
  if (!x.internAtom(nameCountAtom(counted + 1))) return std::nullopt;
  return x.internAtom(name);
}

// The server lists the primary output's monitor first, then the monitors that clients set, in
// the order they were set, and the monitors of the other outputs last. Without a primary output
// a new monitor (ours are set by a client, with an output or without) would come before every
// real one, and desktops and toolkits take the first monitor listed for the main screen, where
// windows open. So while our monitors are shown, the first real output becomes the primary one.
// Returns that output, XCB_NONE when nothing was changed. Under the server grab.
xcb_randr_output_t keepRealMonitorsFirst(Connection& x) {
  auto primary = x.primaryOutput();
  auto monitors = x.monitors(true);
  if (!primary || *primary != XCB_NONE || !monitors) return XCB_NONE;
  if (std::any_of(monitors->begin(), monitors->end(),
                  [](const Monitor& monitor) { return monitor.primary; })) {
    return XCB_NONE;
  }
  const auto ours = readOwners(x).value_or(std::vector<MonitorOwnerRecord>{});
  for (const auto& monitor : *monitors) {
    const bool own = std::any_of(ours.begin(), ours.end(), [&](const MonitorOwnerRecord& r) {
      return r.monitor == monitor.name;
    });
    if (own || monitor.outputs.empty() || isOwnMonitorName(x.atomName(monitor.name))) continue;
    return x.setPrimaryOutput(monitor.outputs.front()) ? monitor.outputs.front() : XCB_NONE;
  }
  return XCB_NONE;
}

}  // namespace

std::mutex& layoutMutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint32_t roundedMillimeters(double millimeters) {
  if (!(millimeters > 0) || !std::isfinite(millimeters)) return 0;
  return static_cast<std::uint32_t>(std::min(millimeters + 0.5, 4294967295.0));
}

Connection::ScreenSize withMillimeters(const Connection::ScreenSize& current, std::uint16_t width,
                                       std::uint16_t height) {
  Connection::ScreenSize size;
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

bool isOwnMonitorName(std::string_view name) {
  return startsWith(name, kOwnMonitorPrefix) && name.size() > kOwnMonitorPrefix.size();
}

bool isOwnModeName(std::string_view name) {
  return startsWith(name, kOwnModePrefix) && name.size() > kOwnModePrefix.size();
}

std::string ownMonitorName(std::string_view requested) {
  if (requested.empty()) return kFallbackMonitorName;
  if (isOwnMonitorName(requested)) return std::string(requested);
  return std::string(kOwnMonitorPrefix) + std::string(requested);
}

std::string ownModeName(std::string_view outputName, std::uint16_t width, std::uint16_t height) {
  return fmt::format("{}{}-{}x{}", kOwnModePrefix, outputName, width, height);
}

std::optional<xcb_atom_t> nameNewMonitor(Connection& x, const std::string& requested,
                                         const std::vector<Monitor>& existing) {
  // Monitor names are atoms and a monitor set under an existing name replaces it, so a second
  // display of the same name gets a numbered one.
  std::string baseName = ownMonitorName(requested);
  std::optional<xcb_atom_t> atom;
  for (int attempt = 0; attempt < 2 && !atom; ++attempt) {
    std::string name = baseName;
    for (int number = 2; number < 1000; ++number) {
      // The fallback names are few: one per display shown at once.
      atom = attempt == 0 ? boundedNameAtom(x, name) : x.internAtom(name);
      if (!atom) break;  // out of new names: the fallback name
      const bool taken = std::any_of(existing.begin(), existing.end(),
                                     [&](const Monitor& m) { return m.name == *atom; });
      if (!taken) break;
      atom.reset();
      name = fmt::format("{} ({})", baseName, number);
    }
    baseName = kFallbackMonitorName;
  }
  return atom;
}

std::uint32_t rightOfActiveMonitors(const std::vector<Monitor>& active) {
  std::uint32_t right = 0;
  for (const auto& monitor : active) {
    if (monitor.width == 0 || monitor.height == 0) continue;
    right = std::max<std::uint32_t>(right, std::max(0, int(monitor.x)) + monitor.width);
  }
  return right;
}

std::expected<void, std::string> growScreen(Connection& x, const std::string& xDisplay,
                                            std::uint32_t width, std::uint32_t height) {
  auto current = x.currentScreenSize();
  auto range = x.screenSizeRange();
  if (!current || !range) return std::unexpected("Cannot read the screen size of " + xDisplay);
  width = std::max<std::uint32_t>(width, current->width);
  height = std::max<std::uint32_t>(height, current->height);
  if (width > range->maxWidth || height > range->maxHeight) {
    return std::unexpected(fmt::format("The screen of {} cannot grow to {}x{} (at most {}x{})",
                                       xDisplay, width, height, range->maxWidth, range->maxHeight));
  }
  if (width == current->width && height == current->height) return {};
  if (!x.setScreenSize(withMillimeters(*current, static_cast<std::uint16_t>(width),
                                       static_cast<std::uint16_t>(height)))) {
    return std::unexpected(
        fmt::format("The X server refused the screen size {}x{}", width, height));
  }
  return {};
}

void shrinkScreen(Connection& x, std::uint32_t baseWidth, std::uint32_t baseHeight) {
  auto current = x.currentScreenSize();
  auto range = x.screenSizeRange();
  auto remaining = x.monitors(true);
  if (!current || !range || !remaining) return;
  std::uint32_t width = baseWidth, height = baseHeight;
  const auto reach = [&](std::int32_t left, std::int32_t top, std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return;
    width = std::max<std::uint32_t>(width, std::uint32_t(std::max(0, left)) + w);
    height = std::max<std::uint32_t>(height, std::uint32_t(std::max(0, top)) + h);
  };
  for (const auto& monitor : *remaining) {
    reach(monitor.x, monitor.y, monitor.width, monitor.height);
  }
  // A monitor set by a client over an output may be smaller than the output's CRTC, and the
  // server refuses a screen that does not hold every CRTC.
  if (auto resources = screenResources(x)) {
    for (const xcb_randr_crtc_t crtc : resources->crtcs) {
      auto info = crtcInfo(x, crtc, resources->configTimestamp);
      if (info && info->mode != XCB_NONE) reach(info->x, info->y, info->width, info->height);
    }
  }
  if (width == 0 || height == 0) return;  // nothing says what size the screen should have
  width = std::clamp<std::uint32_t>(width, range->minWidth, current->width);
  height = std::clamp<std::uint32_t>(height, range->minHeight, current->height);
  if (width == current->width && height == current->height) return;
  x.setScreenSize(withMillimeters(*current, static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height)));
}

std::optional<std::vector<MonitorOwnerRecord>> readOwners(Connection& x) {
  auto atom = x.internAtom(kMonitorOwnersProperty);
  if (!atom) return std::nullopt;
  auto text = x.rootTextProperty(*atom, kMaxOwnersBytes);
  if (!text) return std::nullopt;
  return parseMonitorOwners(*text);
}

void updateOwners(Connection& x,
                  const std::function<void(std::vector<MonitorOwnerRecord>&)>& change) {
  auto atom = x.internAtom(kMonitorOwnersProperty);
  if (!atom) return;
  auto text = x.rootTextProperty(*atom, kMaxOwnersBytes);
  auto records = parseMonitorOwners(text.value_or(std::string()));
  change(records);
  x.setRootTextProperty(*atom, formatMonitorOwners(records));
}

void addOwnRecord(Connection& x, const MonitorOwnerRecord& record) {
  updateOwners(x, [&](std::vector<MonitorOwnerRecord>& records) {
    std::erase_if(records,
                  [&](const MonitorOwnerRecord& r) { return r.monitor == record.monitor; });
    records.push_back(record);
  });
}

void removeOwnRecord(Connection& x, xcb_atom_t monitor) {
  const std::int64_t pid = ::getpid();
  updateOwners(x, [&](std::vector<MonitorOwnerRecord>& records) {
    std::erase_if(records, [&](const MonitorOwnerRecord& record) {
      return record.monitor == monitor && record.pid == pid;
    });
  });
}

ServerHold& holdServer(Connection& x, const std::string& xDisplay,
                       const Connection::ScreenSize& current) {
  ServerHold& hold = holds()[xDisplay];
  if (hold.displays++ == 0) {
    hold.base = current;
    hold.primaryBefore = x.primaryOutput().value_or(XCB_NONE);
    hold.primaryMade = XCB_NONE;
  }
  return hold;
}

void unholdServer(const std::string& xDisplay) {
  auto hold = holds().find(xDisplay);
  if (hold != holds().end() && --hold->second.displays <= 0) holds().erase(hold);
}

void rebaseHeldServer(const std::string& xDisplay, const Connection::ScreenSize& base) {
  if (auto hold = holds().find(xDisplay); hold != holds().end()) hold->second.base = base;
}

MonitorOwnerRecord recordHeldDisplay(Connection& x, const std::string& xDisplay,
                                     xcb_atom_t monitor) {
  ServerHold& hold = holds()[xDisplay];
  if (hold.primaryMade == XCB_NONE) {
    if (const xcb_randr_output_t made = keepRealMonitorsFirst(x); made != XCB_NONE) {
      hold.primaryMade = made;
    }
  }
  MonitorOwnerRecord record = ownMonitorRecord(monitor, hold.base.width, hold.base.height);
  record.primaryBefore = hold.primaryBefore;
  record.primaryMade = hold.primaryMade;
  return record;
}

void releaseHeldDisplay(Connection& x, const std::string& xDisplay, xcb_atom_t monitor,
                        xcb_randr_output_t output) {
  std::optional<Connection::ScreenSize> base;
  bool last = false;
  xcb_randr_output_t before = XCB_NONE, made = XCB_NONE;
  if (auto hold = holds().find(xDisplay); hold != holds().end()) {
    base = hold->second.base;
    before = hold->second.primaryBefore;
    made = hold->second.primaryMade;
    if (--hold->second.displays <= 0) {
      last = true;
      holds().erase(hold);
    }
  }
  removeOwnRecord(x, monitor);
  // The layout goes back to how the user had it, unless the primary was changed since. An output
  // of ours that became the primary one meanwhile hands that back at once: to the output this
  // process made primary while other displays of it remain.
  if (output != XCB_NONE) {
    restorePrimary(x, !last && made != XCB_NONE ? made : before, XCB_NONE, output);
  }
  if (last && made != XCB_NONE) restorePrimary(x, before, made, XCB_NONE);
  shrinkScreen(x, base ? base->width : 0, base ? base->height : 0);
}

void forgetHeldDisplay(const std::string& xDisplay) {
  unholdServer(xDisplay);
}

namespace {

// A display of ours as the layout has it: its monitor, and for an output-backed one the CRTC
// that shows the output and the CRTC's mode.
struct OwnDisplay {
  Monitor monitor;
  xcb_randr_output_t output = XCB_NONE;
  xcb_randr_crtc_t crtc = XCB_NONE;
  xcb_randr_mode_t mode = XCB_NONE;
};

// Whether `monitor` is a display of ours, and which: a monitor of ours has no output, an
// output-backed one lists exactly the output its record names, shown by a CRTC of its own.
// Anything else (a monitor or output of the user's) stays where the user has it.
std::optional<OwnDisplay> ownDisplay(Connection& x, const ScreenResources& resources,
                                     const Monitor& monitor,
                                     const std::vector<MonitorOwnerRecord>& records) {
  const auto record =
      std::find_if(records.begin(), records.end(),
                   [&](const MonitorOwnerRecord& r) { return r.monitor == monitor.name; });
  if (record == records.end()) return std::nullopt;
  OwnDisplay own{monitor};
  if (monitor.outputs.empty())
    return record->output == XCB_NONE ? std::optional(own) : std::nullopt;
  if (record->output == XCB_NONE ||
      monitor.outputs != std::vector<xcb_randr_output_t>{record->output}) {
    return std::nullopt;
  }
  auto output = outputInfo(x, record->output, resources.configTimestamp);
  if (!output || output->crtc == XCB_NONE) return std::nullopt;
  auto crtc = crtcInfo(x, output->crtc, resources.configTimestamp);
  if (!crtc || crtc->mode == XCB_NONE || crtc->outputs != monitor.outputs) return std::nullopt;
  own.output = record->output;
  own.crtc = crtc->id;
  own.mode = crtc->mode;
  return own;
}

// The size to go back to is also where a killed process's displays are taken back from: in this
// process's lines of the owners record and in its guardian's account. Otherwise a SIGKILL after
// the user changed the screen would give back the screen as it was before the change.
static void rebaseOwnRecords(Connection& x, const Connection::ScreenSize& base) {
  const MonitorOwnerRecord self = ownMonitorRecord(0, 0, 0);
  std::vector<MonitorOwnerRecord> changed;
  updateOwners(x, [&](std::vector<MonitorOwnerRecord>& records) {
    for (MonitorOwnerRecord& record : records) {
      if (record.pid != self.pid || record.startTime != self.startTime) continue;
      record.baseWidth = base.width;
      record.baseHeight = base.height;
      changed.push_back(record);
    }
  });
  for (const MonitorOwnerRecord& record : changed) {
    guardianHolds(record.output != 0 ? VirtualDisplayBackendKind::randrOutput
                                     : VirtualDisplayBackendKind::randrMonitor,
                  x.displayName(), record);
  }
}

}  // namespace

void placeOwnDisplays(Connection& x) {
  std::lock_guard lock(layoutMutex());
  // Where the windows lie before any display moves; read before the grab (window_rescue.h).
  const TopWindows windows = topWindows(x);
  ServerGrab grab(x);
  auto monitors = x.monitors(true);
  auto range = x.screenSizeRange();
  auto current = x.currentScreenSize();
  auto records = readOwners(x);
  auto resources = screenResources(x);
  if (!monitors || !range || !current || !records || !resources) return;
  std::vector<LayoutBox> others, ours;
  std::vector<OwnDisplay> displays;
  for (const auto& monitor : *monitors) {
    const LayoutBox box{monitor.x, monitor.y, monitor.width, monitor.height};
    if (auto own = ownDisplay(x, *resources, monitor, *records)) {
      ours.push_back(box);
      displays.push_back(std::move(*own));
    } else {
      others.push_back(box);
    }
  }
  if (ours.empty()) return;
  auto layout = planTabletLayout(others, ours, *range);
  if (!layout) {
    log("Cannot keep the virtual display beside the screen: " + layout.error());
    return;
  }
  // Grown first, so no display ever lies outside the screen; shrunk last for the same reason.
  const bool grows = layout->screenWidth > current->width || layout->screenHeight > current->height;
  const auto size = withMillimeters(*current, layout->screenWidth, layout->screenHeight);
  if (grows) {
    x.setScreenSize(withMillimeters(*current, std::max(layout->screenWidth, current->width),
                                    std::max(layout->screenHeight, current->height)));
  }
  // The windows on a display that moves go with it: left where they were, they would lie on
  // the user's screen, between the displays, or off the screen (where a window manager pulls them
  // onto the nearest edge).
  std::vector<DisplayMove> moves;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    OwnDisplay& display = displays[i];
    if (display.monitor.x == layout->x[i] && display.monitor.y == 0) continue;
    const Monitor& from = display.monitor;
    const DisplayMove move{LayoutBox{from.x, from.y, from.width, from.height},
                           layout->x[i] - from.x, -from.y};
    display.monitor.x = static_cast<std::int16_t>(layout->x[i]);
    display.monitor.y = 0;
    if (display.crtc != XCB_NONE) {
      // The timestamp changes with every CRTC set, so it is read anew for each.
      auto fresh = screenResources(x);
      if (!fresh || !setCrtc(x, display.crtc, fresh->configTimestamp, display.monitor.x, 0,
                             display.mode, {display.output})) {
        log("The X server refused to move the virtual display's output");
        continue;
      }
    }
    // The server refuses a monitor under a name in use (or over an output another monitor
    // lists), so it is set anew; the grab hides the moment it is missing from every other client.
    if (!x.deleteMonitor(display.monitor.name) || !x.setMonitor(display.monitor)) {
      log("The X server refused to move the virtual display");
      continue;
    }
    moves.push_back(move);
  }
  if (layout->screenWidth != current->width || layout->screenHeight != current->height) {
    if (!x.setScreenSize(size)) {
      log(fmt::format("The X server refused the screen size {}x{}", size.width, size.height));
    }
  }
  moveWindowsWith(x, windows, moves);
  // The user's screen is what the others make up now: the size to go back to at the end.
  std::uint32_t width = 0, height = 0;
  for (const auto& box : others) {
    if (box.width == 0 || box.height == 0) continue;
    width = std::max<std::uint32_t>(width, std::max(0, box.x) + box.width);
    height = std::max<std::uint32_t>(height, std::max(0, box.y) + box.height);
  }
  if (width > 0 && height > 0 && width <= 65535 && height <= 65535) {
    const auto base = withMillimeters(*current, static_cast<std::uint16_t>(width),
                                      static_cast<std::uint16_t>(height));
    rebaseHeldServer(x.displayName(), base);
    rebaseOwnRecords(x, base);
  }
}

// Turns an output off, only while a mode of our name shows it and nothing else shares its CRTC.
bool turnOffOwnOutput(Connection& x, xcb_randr_output_t output) {
  auto resources = screenResources(x);
  if (!resources) return false;
  auto info = outputInfo(x, output, resources->configTimestamp);
  if (!info || info->crtc == XCB_NONE) return false;
  auto crtc = crtcInfo(x, info->crtc, resources->configTimestamp);
  if (!crtc || crtc->outputs != std::vector<xcb_randr_output_t>{output}) return false;
  const RandrMode* mode = resources->mode(crtc->mode);
  if (!mode || !isOwnModeName(mode->name)) return false;
  return setCrtc(x, crtc->id, resources->configTimestamp, 0, 0, XCB_NONE, {});
}

// Removes a mode of our name from the outputs that list it, then the mode itself; not while a
// CRTC shows it.
bool removeOwnMode(Connection& x, xcb_randr_mode_t mode) {
  auto resources = screenResources(x);
  if (!resources) return false;
  const RandrMode* info = resources->mode(mode);
  if (!info || !isOwnModeName(info->name)) return false;
  for (const xcb_randr_crtc_t crtc : resources->crtcs) {
    auto shown = crtcInfo(x, crtc, resources->configTimestamp);
    if (shown && shown->mode == mode) return false;
  }
  for (const xcb_randr_output_t output : resources->outputs) {
    auto listed = outputInfo(x, output, resources->configTimestamp);
    if (listed &&
        std::find(listed->modes.begin(), listed->modes.end(), mode) != listed->modes.end()) {
      deleteOutputMode(x, output, mode);
    }
  }
  return destroyMode(x, mode);
}

void restorePrimary(Connection& x, xcb_randr_output_t before, xcb_randr_output_t made,
                    xcb_randr_output_t output) {
  auto current = x.primaryOutput();
  if (!current || *current == XCB_NONE) return;
  if (!((made != XCB_NONE && *current == made) || (output != XCB_NONE && *current == output))) {
    return;
  }
  xcb_randr_output_t target = before;
  if (target != XCB_NONE) {
    // An output that is no longer shown is no primary to go back to.
    auto resources = screenResources(x);
    auto info = resources ? outputInfo(x, target, resources->configTimestamp) : std::nullopt;
    if (!info || info->crtc == XCB_NONE) target = XCB_NONE;
  }
  if (target != *current) x.setPrimaryOutput(target);
}

}  // namespace platform::x11
