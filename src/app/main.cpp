#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/shell/orvandel_app.h"
#include "platform/dispatch/termination_signals.h"
#include "platform/display/display_guardian.h"
#include "platform/display/virtual_display.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Without any of these, Qt finds no platform to show a window on and aborts with advice to
// reinstall. A platform the user names (the offscreen one tests use, for instance) is theirs
// to judge.
bool hasGraphicalSession(int argc, char** argv) {
  if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM")) return true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!hasGraphicalSession(argc, argv)) {
    std::fputs("Tovarine needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n",
               stderr);
    return EXIT_FAILURE;
  }
  // First, while this is the only thread: whatever ends this process, no display outlives it.
  platform::startDisplayGuardian();
  // On a Wayland desktop the window is a Wayland window (Xwayland only when the plugin is
  // missing), unless the user chose otherwise.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "wayland;xcb", 0);
  }
  // Asked to end (SIGTERM, SIGINT, SIGHUP), the application ends as when its window closes,
  // and its virtual displays leave the screen first.
  platform::onTerminationSignal([](int) { app::endOnTerminationRequest(); });
  const int result = app::OrvandelApp::main(argc, argv);
  platform::releaseAllVirtualDisplays();
  return result;
}
