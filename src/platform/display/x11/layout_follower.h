#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/display/x11/x_connection.h"

// Keeping the tablet's displays where they belong while the user changes the X screen's layout
// under them (another resolution for a monitor, an output switched on or off): whatever kind of
// display a backend made (a monitor of its own, or an output with a CRTC), it sits right of
// every other one and the screen is just large enough for all of them.
namespace platform::x11 {

// A rectangle of the screen's layout, in pixels.
struct LayoutBox {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const LayoutBox&) const = default;
};

// Where the tablet's displays go, and the screen size that holds them.
struct TabletLayout {
  // The new left edge of each of `ours`, in the order given; their top edge is 0.
  std::vector<std::int32_t> x;
  std::uint16_t screenWidth = 0, screenHeight = 0;
  bool operator==(const TabletLayout&) const = default;
};

// `others` are the displays the user has (monitors, outputs); `ours` the tablet's. Ours go side
// by side, in their present left-to-right order, starting at the right edge of the others; the
// screen becomes the box round all of them. Fails when that box exceeds what `range` allows.
std::expected<TabletLayout, std::string> planTabletLayout(const std::vector<LayoutBox>& others,
                                                          const std::vector<LayoutBox>& ours,
                                                          const Connection::SizeRange& range);

// Asks the server to tell `x` of every change of the layout: the screen's size (RandR's screen
// change and the root's ConfigureNotify), and changes of CRTCs and outputs. Note that it sets
// the root's event mask of this connection. False when the server refused.
bool selectLayoutNotifications(Connection& x);
// Whether `event` (read on a connection that selected them) is one of those notifications.
bool isLayoutNotification(const xcb_generic_event_t& event, std::uint8_t randrFirstEvent);

// Follows the layout of X servers on a thread per server, with a connection of its own: each
// placement registered for a server runs there once at once and then after every change the
// server reports. A placement reads the layout and puts the tablet's displays back where they
// belong (its own changes are reported too, and find nothing more to do).
class LayoutFollower {
 public:
  using Placement = std::function<void(Connection&)>;
  // Starts following `xDisplay` (unless it already is); answers the token to stop with.
  static std::expected<std::uint64_t, std::string> follow(const std::string& xDisplay,
                                                          Placement placement);
  // Stops the placement `token`, and the server's thread with its last one. Must not be called
  // from a placement; returns once the placement no longer runs.
  static void unfollow(const std::string& xDisplay, std::uint64_t token);
};

}  // namespace platform::x11
