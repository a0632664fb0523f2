/*
 * Keeps every VirtualDisplay of the process in one locked registry, so that a process that is
 * ending can remove all their backend displays at once. Each display is made through the backend
 * that the current display environment names. A display's handle is stored, taken or read only
 * under the registry's mutex, so the release can take handles from another thread. Once the
 * release has run, the registry's ending flag makes any later creation undo itself. Handles are
 * destroyed outside the lock, because removing a display talks to its server.
 */
#include "platform/display/virtual_display.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "platform/display/display_backends.h"
#include "platform/display/display_environment.h"

namespace platform {

namespace {
// X coordinates are 16-bit signed.
constexpr std::uint64_t kLargestSide = 32767;

// Every display of the process, so that an ending process can release them all whoever holds
// them. Never destroyed: displays may be released during static destruction.
struct LiveDisplays {
  std::mutex mutex;
  // Displays enter in their constructor and leave in their destructor; the set holds plain
  // pointers and owns nothing.
  std::set<VirtualDisplay*> displays;
  // Set once by releaseAllVirtualDisplays and never cleared, so every later applySettings throws
  // away the display it made.
  bool ending = false;
};
LiveDisplays& live() {
  // A function-local static, so it is built on first use, whichever constructor or function
  // reaches it first.
  static auto* displays = new LiveDisplays;
  return *displays;
}
}  // namespace

VirtualDisplay::VirtualDisplay(VirtualDisplayDescriptor descriptor)
    : descriptor_(std::move(descriptor)) {
  std::lock_guard lock(live().mutex);
  live().displays.insert(this);
}

VirtualDisplay::~VirtualDisplay() {
  // The handle is moved out under the lock and destroyed when the function returns, after the lock
  // is released, so a slow removal does not block other displays; after releaseAllVirtualDisplays
  // it is already null.
  std::unique_ptr<VirtualDisplayHandle> handle;
  {
    std::lock_guard lock(live().mutex);
    live().displays.erase(this);
    handle = std::move(handle_);
  }
}

void releaseAllVirtualDisplays() {
  std::vector<std::unique_ptr<VirtualDisplayHandle>> handles;
  {
    std::lock_guard lock(live().mutex);
    live().ending = true;
    for (VirtualDisplay* display : live().displays) {
      // Moving the handle out leaves the object alive without a display, so displayID then answers
      // kNullDisplayID and pointerKeptOut answers false.
      if (display->handle_) handles.push_back(std::move(display->handle_));
    }
  }
  // Outside the lock: removing a display talks to its X server.
  handles.clear();
}

void reclaimAbandonedVirtualDisplays() {
  const DisplayEnvironment environment = currentDisplayEnvironment();
  if (const VirtualDisplayBackend* backend = virtualDisplayBackend(environment.backend)) {
    backend->reclaimAbandoned(environment);
  }
}

bool VirtualDisplay::applySettings(const VirtualDisplaySettings& settings) {
  // Cleared first, so failureReason is empty after a success.
  failureReason_.clear();
  auto refuse = [this](std::string reason) {
    failureReason_ = std::move(reason);
    return false;
  };
  if (settings.modes().empty()) return refuse("No mode was given");
  // Only the first mode is used; any further modes are ignored.
  const VirtualDisplayMode& mode = settings.modes().front();
  // A NaN or infinite refresh rate fails isfinite, and zero or a negative rate fails the second
  // test.
  if (mode.width() == 0 || mode.height() == 0 || !std::isfinite(mode.refreshRate()) ||
      mode.refreshRate() <= 0) {
    return refuse("The mode is empty or has no refresh rate");
  }
  // Example: a 1920 by 1080 mode with hiDPI becomes 3840 by 2160 pixels, which passes; a hiDPI
  // mode 20000 points wide becomes 40000 and is refused. The 64-bit products cannot wrap before
  // the check.
  const std::uint64_t scale = settings.hiDPI() ? 2 : 1;
  const std::uint64_t pixelWidth = std::uint64_t{mode.width()} * scale;
  const std::uint64_t pixelHeight = std::uint64_t{mode.height()} * scale;
  if (pixelWidth > kLargestSide || pixelHeight > kLargestSide) {
    return refuse("The mode is larger than an X screen can be");
  }
  // A maximum of zero sets no limit on that side.
  if ((descriptor_.maxPixelsWide() != 0 && pixelWidth > descriptor_.maxPixelsWide()) ||
      (descriptor_.maxPixelsHigh() != 0 && pixelHeight > descriptor_.maxPixelsHigh())) {
    return refuse("The mode is larger than the display's maximum");
  }

  // An existing display is never resized: the same pixel size answers true with nothing changed,
  // and any other size is refused, leaving the display as it was.
  if (handle_) {
    if (handle_->pixelWidth() == pixelWidth && handle_->pixelHeight() == pixelHeight) return true;
    return refuse("The display exists in another size");
  }

  VirtualDisplayRequest request;
  request.name = descriptor_.name();
  // These casts cannot truncate, because both sides were checked against 32767 above.
  request.pixelWidth = static_cast<std::uint32_t>(pixelWidth);
  request.pixelHeight = static_cast<std::uint32_t>(pixelHeight);
  request.pointWidth = mode.width();
  request.pointHeight = mode.height();
  const DisplaySize millimeters = descriptor_.sizeInMillimeters();
  // A physical size that is not finite and positive leaves the request at its zero default, which
  // means unknown.
  if (std::isfinite(millimeters.width) && std::isfinite(millimeters.height) &&
      millimeters.width > 0 && millimeters.height > 0) {
    request.sizeInMillimeters = millimeters;
  }

  const DisplayEnvironment environment = currentDisplayEnvironment();
  const VirtualDisplayBackend* backend = virtualDisplayBackend(environment.backend);
  // With no backend for the environment, the environment's unavailableReason becomes the failure
  // reason.
  if (!backend) return refuse(environment.unavailableReason);
  auto made = backend->makeDisplay(environment, request);
  if (!made) return refuse(std::move(made.error()));
  std::unique_ptr<VirtualDisplayHandle> handle = std::move(*made);
  {
    std::lock_guard lock(live().mutex);
    // Checked under the same lock that releaseAllVirtualDisplays takes, so a new handle is either
    // stored before the release collects it or thrown away here.
    if (!live().ending) {
      handle_ = std::move(handle);
      return true;
    }
  }
  // Made while the process releases its displays: it must not stay behind.
  handle.reset();
  return refuse("The process is ending");
}

DisplayID VirtualDisplay::displayID() const {
  // Locked because releaseAllVirtualDisplays may take the handle from another thread.
  std::lock_guard lock(live().mutex);
  return handle_ ? handle_->id() : kNullDisplayID;
}

bool VirtualDisplay::pointerKeptOut() const {
  std::lock_guard lock(live().mutex);
  return handle_ && handle_->pointerKeptOut();
}

}  // namespace platform
