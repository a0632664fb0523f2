/*
 * Decides how the display layer makes virtual displays. Environment variables become BackendClues,
 * and probes of the compositor's IPC socket, the session bus and the X server's outputs fill in
 * the rest; chooseDisplayEnvironment then turns those clues into a DisplayEnvironment.
 * currentDisplayEnvironment answers an environment installed with setDisplayEnvironment first, and
 * otherwise reads the process environment on each call. Probe answers are cached so repeated
 * queries do not ask the X server or compositor again: per server and connector for X outputs, and
 * for the last set of variables seen for Wayland.
 */
#include "platform/display/display_environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "platform/display/display_backends.h"
#include "platform/foundation/log.h"

namespace platform {

namespace {

// Function-local statics, so the override and its lock exist before any caller reaches them,
// whatever the order of static initialisation.
std::mutex& environmentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<DisplayEnvironment>& installedEnvironment() {
  static std::optional<DisplayEnvironment> environment;
  return environment;
}

// An unset variable and an empty one read the same, so every check below treats both as absent.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string answeringIpcSocket() {
  // SWAYSOCK is tried before I3SOCK, and the first socket whose compositor the wlroots backend
  // finds available wins; an empty answer means neither answered.
  for (const char* name : {"SWAYSOCK", "I3SOCK"}) {
    const std::string path = variable(name);
    if (path.empty()) continue;
    DisplayEnvironment asked;
    asked.compositorSocket = path;
    if (virtualDisplayBackend(VirtualDisplayBackendKind::wlrootsOutput)->available(asked)) {
      return path;
    }
  }
  return {};
}

// Whether the X server has an output the RandR output backend may take; asked once per server
// and named output, as every display query reads the environment.
bool takeableOutputOn(const std::string& xDisplay, const std::string& named) {
  // The probe runs under the lock, so threads asking about the same server at once wait for one
  // answer instead of each asking the X server. Answers, true or false, are kept for the life of
  // the process.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, bool> answers;
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(xDisplay, named);
  if (auto known = answers.find(key); known != answers.end()) return known->second;
  const bool takeable = xServerHasTakeableOutput(xDisplay, named);
  answers.emplace(key, takeable);
  return takeable;
}

// Probing talks to the compositor and the bus: done once per set of clues.
DisplayEnvironment environmentFromProcess() {
  BackendClues clues;
  clues.forced = variable("TOVARINE_DISPLAY_BACKEND");
  clues.xDisplay = variable("DISPLAY");
  clues.waylandDisplay = variable("WAYLAND_DISPLAY");
  clues.desktop = variable("XDG_CURRENT_DESKTOP");
  clues.x11Output = variable("TOVARINE_X11_OUTPUT");
  const bool wayland = !clues.waylandDisplay.empty();
  // The X path: no Wayland socket, and no backend forced that needs one. The output probe runs
  // only when an X server is named and the choice may be randr; forced randr-monitor and xvfb
  // never read takeableOutput.
  if (!wayland && clues.forced != "wlroots" && clues.forced != "gnome") {
    if (!clues.xDisplay.empty() && (clues.forced.empty() || clues.forced == "randr")) {
      clues.takeableOutput = takeableOutputOn(clues.xDisplay, clues.x11Output);
    }
    return chooseDisplayEnvironment(clues);
  }
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  static std::mutex probeMutex;
  static std::optional<std::pair<Key, DisplayEnvironment>> probed;
  // Only the last key is kept, so a change to any of these variables probes again and replaces it.
  // The reason for an unavailable backend is logged only on a fresh probe, so once per key rather
  // than on every query.
  const Key key{clues.forced, clues.xDisplay, clues.waylandDisplay, variable("SWAYSOCK"),
                variable("I3SOCK")};
  std::lock_guard lock(probeMutex);
  if (probed && probed->first == key) return probed->second;
  clues.answeringIpcSocket = answeringIpcSocket();
  // The bus is asked only when no wlroots compositor answered and wlroots is not forced.
  if (clues.answeringIpcSocket.empty() && clues.forced != "wlroots") {
    clues.screenCastOnBus =
        virtualDisplayBackend(VirtualDisplayBackendKind::gnomeVirtualMonitor)->available({});
  }
  DisplayEnvironment environment = chooseDisplayEnvironment(clues);
  if (environment.backend == VirtualDisplayBackendKind::unavailable) {
    log(environment.unavailableReason);
  }
  probed.emplace(key, environment);
  return environment;
}

}  // namespace

DisplayEnvironment chooseDisplayEnvironment(const BackendClues& clues) {
  DisplayEnvironment environment;
  environment.xDisplay = clues.xDisplay;
  environment.waylandDisplay = clues.waylandDisplay;
  environment.compositorSocket = clues.answeringIpcSocket;
  environment.x11Output = clues.x11Output;
  // Used below for forced "randr" and for the default X session: an output where the server has
  // one to take, else a monitor.
  const VirtualDisplayBackendKind randr = clues.takeableOutput
                                              ? VirtualDisplayBackendKind::randrOutput
                                              : VirtualDisplayBackendKind::randrMonitor;
  // Captures environment by reference, so the returned copy keeps the servers and sockets already
  // filled in above.
  const auto unavailable = [&](std::string reason) {
    environment.backend = VirtualDisplayBackendKind::unavailable;
    environment.unavailableReason = std::move(reason);
    return environment;
  };
  const std::string desktop = clues.desktop.empty() ? "this desktop" : clues.desktop;
  // Forced values are checked before any detection, and an unknown one ends unavailable, so a
  // misspelt value never falls through to auto-detection.
  if (clues.forced == "xvfb") {
    environment.backend = VirtualDisplayBackendKind::xvfbPerDisplay;
    return environment;
  }
  if (clues.forced == "randr" || clues.forced == "randr-monitor") {
    if (clues.xDisplay.empty())
      return unavailable("RandR displays need DISPLAY to name an X server");
    environment.backend = clues.forced == "randr" ? randr : VirtualDisplayBackendKind::randrMonitor;
    return environment;
  }
  if (clues.forced == "wlroots") {
    if (clues.answeringIpcSocket.empty()) {
      return unavailable("No wlroots compositor answers on SWAYSOCK or I3SOCK");
    }
    environment.backend = VirtualDisplayBackendKind::wlrootsOutput;
    return environment;
  }
  if (clues.forced == "gnome") {
    if (!clues.screenCastOnBus) {
      return unavailable("GNOME's screen-cast interface is not on the session bus");
    }
    environment.backend = VirtualDisplayBackendKind::gnomeVirtualMonitor;
    return environment;
  }
  if (!clues.forced.empty()) {
    return unavailable(fmt::format(
        "TOVARINE_DISPLAY_BACKEND=\"{}\" is none of randr, randr-monitor, xvfb, wlroots, gnome",
        clues.forced));
  }
  // Auto-detection on Wayland prefers an answering wlroots socket over GNOME's bus.
  if (!clues.waylandDisplay.empty()) {
    // Xwayland cannot grow its screen: RandR monitors are no way out here.
    if (!clues.answeringIpcSocket.empty()) {
      environment.backend = VirtualDisplayBackendKind::wlrootsOutput;
    } else if (clues.screenCastOnBus) {
      environment.backend = VirtualDisplayBackendKind::gnomeVirtualMonitor;
    } else {
      return unavailable(fmt::format(
          "The Wayland desktop {} has no interface for virtual displays: no tablet display can be "
          "made",
          desktop));
    }
    return environment;
  }
  // With no forced backend and no Wayland socket, an empty DISPLAY means one Xvfb server per
  // display.
  environment.backend = clues.xDisplay.empty() ? VirtualDisplayBackendKind::xvfbPerDisplay : randr;
  return environment;
}

DisplayEnvironment currentDisplayEnvironment() {
  {
    // The lock covers only the override; it is released before probing, so a slow probe does not
    // hold up setDisplayEnvironment.
    std::lock_guard lock(environmentMutex());
    if (installedEnvironment()) return *installedEnvironment();
  }
  return environmentFromProcess();
}

void setDisplayEnvironment(std::optional<DisplayEnvironment> environment) {
  std::lock_guard lock(environmentMutex());
  installedEnvironment() = std::move(environment);
}

}  // namespace platform
