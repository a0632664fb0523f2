#pragma once

#include <optional>
#include <vector>

#include "platform/display/x11/layout_follower.h"
#include "platform/display/x11/x_connection.h"

// When a display of the tablet goes, the windows that were on it stay where they were: the X
// server knows nothing of monitors, and a window manager that does may only clamp them to the
// screen's edge. They are brought back onto the screens that remain.
namespace platform::x11 {

// Where a window of the outer box `window` (its frame, where a window manager draws one) goes
// when `leaving` goes: nowhere (nullopt) unless it lies at least partly on `leaving`; else wholly
// on one of `screens` (the one it overlaps most outside `leaving`, else the one nearest to
// `leaving`), as near its old place as fits, keeping its size unless larger than that screen.
std::optional<LayoutBox> rescuedPlace(const LayoutBox& window, const LayoutBox& leaving,
                                      const std::vector<LayoutBox>& screens);

// Moves every top-level window on `leaving` onto `screens`: through the window manager
// (_NET_MOVERESIZE_WINDOW to the windows of _NET_CLIENT_LIST) when one runs, else the root's
// mapped children directly. Answers how many windows were asked to move.
int bringWindowsBack(Connection& x, const LayoutBox& leaving,
                     const std::vector<LayoutBox>& screens);

}  // namespace platform::x11
