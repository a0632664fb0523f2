#pragma once

#include <optional>
#include <vector>

#include "platform/display/x11/layout_follower.h"
#include "platform/display/x11/x_connection.h"

// When a display of the tablet goes or moves, the windows that were on it stay where they were:
// the X server knows nothing of monitors, and a window manager that does may only clamp them to
// the screen's edge. They are brought back onto the screens that remain, or moved with the
// display. Whoever takes a display away (its release, the guardian, the next start) does it here.
namespace platform::x11 {

// Where a window of the outer box `window` (its frame, where a window manager draws one) goes
// when `leaving` goes: nowhere (nullopt) unless it lies at least partly on `leaving`; else wholly
// on one of `screens` (the one it overlaps most outside `leaving`, else the one nearest to
// `leaving`), as near its old place as fits, keeping its size unless larger than that screen.
std::optional<LayoutBox> rescuedPlace(const LayoutBox& window, const LayoutBox& leaving,
                                      const std::vector<LayoutBox>& screens);

// The place of the monitor `monitor` now, where it is one.
std::optional<LayoutBox> monitorPlace(Connection& x, xcb_atom_t monitor);

// Moves every top-level window on the displays `gone` (taken away just now) onto the screens
// that remain, as `rescuedPlace` says: through the window manager (_NET_MOVERESIZE_WINDOW to the
// windows of _NET_CLIENT_LIST) when one runs, else the root's mapped children directly. Answers
// how many windows were asked to move. Under the server grab, so that a window manager hears of
// the moves after the change of the layout, and its own clamping of windows to the screen is
// undone.
int bringWindowsBack(Connection& x, const std::vector<LayoutBox>& gone);

// A display that moved from `from` by (`dx`, `dy`).
struct DisplayMove {
  LayoutBox from;
  std::int32_t dx = 0, dy = 0;
};
// Moves the top-level windows that were on each moved display (their middle on it) by its move,
// so that they keep their place on it. Answers how many were asked to move.
int moveWindowsWith(Connection& x, const std::vector<DisplayMove>& moves);

}  // namespace platform::x11
