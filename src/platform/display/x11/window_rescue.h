#pragma once

#include <array>
#include <cstdint>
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

// A top-level window as it lay when it was read: its outer box (its frame, where a window manager
// draws one) and the frame's sides (left, right, top, bottom; an unmanaged window's border).
struct TopWindow {
  xcb_window_t window = XCB_NONE;
  LayoutBox outer;
  std::array<std::uint32_t, 4> frame{};
};
struct TopWindows {
  // Through the window manager (the windows of its _NET_CLIENT_LIST, moved with
  // _NET_MOVERESIZE_WINDOW), else the root's mapped children, moved directly.
  bool managed = false;
  xcb_atom_t moveResize = XCB_NONE;
  std::vector<TopWindow> windows;
  // False when the time to look ran out before every window was read.
  bool complete = true;
};

// The top-level windows, read before the layout changes and never under the server grab: any
// client may list (or make) as many windows as the server lets it, and walking them must not
// stop every other client. Asked a batch at a time, a window that is no more (or is listed
// again) skipped, within a bound of time and of windows looked at.
TopWindows topWindows(Connection& x);

// Moves every window of `windows` on the displays `gone` (taken away just now) onto the screens
// that remain, as `rescuedPlace` says. Answers how many windows were asked to move. Under the
// server grab, right after the change of the layout, so that a window manager hears of the moves
// after it, and its own clamping of windows to the screen is undone; it sends only requests
// that wait for no other client.
int bringWindowsBack(Connection& x, const TopWindows& windows, const std::vector<LayoutBox>& gone);

// A display that moved from `from` by (`dx`, `dy`).
struct DisplayMove {
  LayoutBox from;
  std::int32_t dx = 0, dy = 0;
};
// Moves the windows of `windows` that were on each moved display (their middle on it) by its
// move, so that they keep their place on it. Answers how many were asked to move.
int moveWindowsWith(Connection& x, const TopWindows& windows,
                    const std::vector<DisplayMove>& moves);

}  // namespace platform::x11
