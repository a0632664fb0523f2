/*
 * Drives a pointer on a wlroots compositor through wlr-virtual-pointer. `open` connects and binds
 * the manager during a first round trip, then creates the pointer and round-trips again before
 * wrapping the State in a VirtualPointer. `moveTo` sends an absolute motion and a frame, then
 * waits for the compositor to handle them. State holds every Wayland object and releases them in
 * reverse order of creation.
 */
#include "platform/display/support/virtual_pointer.h"

#include <wayland-client.h>

#include <cstring>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace testing_display {

// Held in a unique_ptr from the start, so an early return from `open` still destroys whatever was
// made.
struct VirtualPointer::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  // Event time in milliseconds, advanced by 16 per move so that each motion is later than the one
  // before.
  std::uint32_t time = 0;

  ~State() {
    if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
    if (manager) zwlr_virtual_pointer_manager_v1_destroy(manager);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      // The round trip lets the destroy requests reach the compositor before the connection
      // closes.
      wl_display_roundtrip(display);
      wl_display_disconnect(display);
    }
  }
};

namespace {

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
  auto* state = static_cast<VirtualPointer::State*>(data);
  // Only the manager is bound, at version 1; every other global is ignored.
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    state->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}

// A global being removed is ignored.
const wl_registry_listener kRegistryListener = {onGlobal,
                                                [](void*, wl_registry*, std::uint32_t) {}};

}  // namespace

VirtualPointer::VirtualPointer(std::unique_ptr<State> state) : state_(std::move(state)) {}
VirtualPointer::~VirtualPointer() = default;

std::expected<std::unique_ptr<VirtualPointer>, std::string> VirtualPointer::open(
    const std::string& waylandDisplay) {
  auto state = std::make_unique<State>();
  state->display = wl_display_connect(waylandDisplay.c_str());
  if (!state->display) return std::unexpected("Cannot connect to " + waylandDisplay);
  state->registry = wl_display_get_registry(state->display);
  wl_registry_add_listener(state->registry, &kRegistryListener, state.get());
  // The first round trip delivers the globals, so onGlobal has run before `manager` is checked.
  if (wl_display_roundtrip(state->display) < 0) return std::unexpected("The compositor went away");
  if (!state->manager) return std::unexpected("The compositor offers no virtual pointer");
  // On the default seat, which the compositor draws the cursor of.
  state->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(state->manager, nullptr);
  // The second round trip has the compositor handle the creation before the pointer is used.
  if (wl_display_roundtrip(state->display) < 0) return std::unexpected("The compositor went away");
  return std::unique_ptr<VirtualPointer>(new VirtualPointer(std::move(state)));
}

bool VirtualPointer::moveTo(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                            std::uint32_t height) {
  state_->time += 16;
  // The position is relative to the layout size: x 640 with width 1280 puts the pointer halfway
  // across.
  zwlr_virtual_pointer_v1_motion_absolute(state_->pointer, state_->time, x, y, width, height);
  zwlr_virtual_pointer_v1_frame(state_->pointer);
  return wl_display_roundtrip(state_->display) >= 0;
}

}  // namespace testing_display
