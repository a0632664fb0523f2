#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/monitor_owners.h"
#include "platform/display/x11/x_connection.h"

// What the two RandR backends share: a virtual display is a RandR monitor of ours in both, with
// a CRTC of its own (an output) or without one. Growing the screen for a display and shrinking
// it back, the names that tell our monitors and modes from the user's, the owners property, the
// primary output, and what this process holds on each server are kept here, in one place.
namespace platform::x11 {

// Layout changes of this process are made one at a time; the server grab keeps other clients
// out meanwhile.
std::mutex& layoutMutex();

std::uint32_t roundedMillimeters(double millimeters);
// A screen size of `width` by `height` at the density `current` has (96 dpi when it has none).
Connection::ScreenSize withMillimeters(const Connection::ScreenSize& current, std::uint16_t width,
                                       std::uint16_t height);

// Every monitor we make is called "Tovarine …" and every mode "TOVARINE-…": the owners property
// is anyone's to write, so a record alone never makes us remove a monitor or a mode, only a
// record together with one of our names. A user would not give their own these names.
inline constexpr std::string_view kOwnMonitorPrefix = "Tovarine ";
inline constexpr std::string_view kOwnModePrefix = "TOVARINE-";
bool isOwnMonitorName(std::string_view name);
bool isOwnModeName(std::string_view name);
// The monitor name for a display asked for as `requested` ("Tovarine iPad" stays as it is,
// "iPad" becomes "Tovarine iPad", nothing becomes the fallback name).
std::string ownMonitorName(std::string_view requested);
std::string ownModeName(std::string_view outputName, std::uint16_t width, std::uint16_t height);

// The name atom for a new monitor asked for as `requested`: numbered ("Tovarine iPad (2)") when
// one of `existing` has the name, the fallback name once the server holds too many names of
// ours (atoms live as long as the server). Under the server grab.
std::optional<xcb_atom_t> nameNewMonitor(Connection& x, const std::string& requested,
                                         const std::vector<Monitor>& existing);

// The x where a new display goes: right of every active monitor.
std::uint32_t rightOfActiveMonitors(const std::vector<Monitor>& active);

// Grows the screen to at least `width` by `height` (never shrinks it). An error says why it
// cannot; `xDisplay` names the server in it.
std::expected<void, std::string> growScreen(Connection& x, const std::string& xDisplay,
                                            std::uint32_t width, std::uint32_t height);
// Shrinks the screen to the larger of `baseWidth` by `baseHeight` and what the active monitors
// and CRTCs need; never grows it. A base of 0 by 0 shrinks it to what they need.
void shrinkScreen(Connection& x, std::uint32_t baseWidth, std::uint32_t baseHeight);

// The owners property (monitor_owners.h).
std::optional<std::vector<MonitorOwnerRecord>> readOwners(Connection& x);
// Reads, changes and writes back the owners property; under the server grab.
void updateOwners(Connection& x,
                  const std::function<void(std::vector<MonitorOwnerRecord>&)>& change);
// Marks a display of this process, and unmarks it.
void addOwnRecord(Connection& x, const MonitorOwnerRecord& record);
void removeOwnRecord(Connection& x, xcb_atom_t monitor);

// What this process holds on one X server while it has displays there, under `layoutMutex`.
struct ServerHold {
  // The screen size before the first display, to return to when the last one goes, whatever
  // order they go in.
  Connection::ScreenSize base;
  int displays = 0;
  // The primary output before the first display, and the one this process made primary (so
  // that new monitors are not listed before the user's own; XCB_NONE: it changed nothing).
  xcb_randr_output_t primaryBefore = XCB_NONE;
  xcb_randr_output_t primaryMade = XCB_NONE;
};
// A display is about to be added to `xDisplay`, whose screen is `current` now. Under the grab.
ServerHold& holdServer(Connection& x, const std::string& xDisplay,
                       const Connection::ScreenSize& current);
// The display just added did not come about after all.
void unholdServer(const std::string& xDisplay);
// The user changed the layout under our displays: `base` is the screen their own outputs and
// monitors make up now, the size to return to when the last display goes. Under `layoutMutex`.
void rebaseHeldServer(const std::string& xDisplay, const Connection::ScreenSize& base);
// The display's monitor is set: keeps the user's outputs listed first (see the .cpp), and
// answers the record that marks the display as this process's.
MonitorOwnerRecord recordHeldDisplay(Connection& x, const std::string& xDisplay,
                                     xcb_atom_t monitor);

// Gives back what a display of this process held once its monitor (and output) are gone: its
// record, the primary output when it was the last display on the server (or when its output
// `output` had become the primary one), and the screen size. Under the grab.
void releaseHeldDisplay(Connection& x, const std::string& xDisplay, xcb_atom_t monitor,
                        xcb_randr_output_t output);
// The bookkeeping alone, when the server went away with the display.
void forgetHeldDisplay(const std::string& xDisplay);

// Puts our displays back right of the user's after the user changed the layout, side by side
// in their present order, and gives the screen the size that holds them all: a monitor of ours
// is set anew at its place, an output of ours has its CRTC moved there with its monitor. The
// screen the user's own outputs and monitors make up becomes the size to return to at the end.
// Takes `layoutMutex` and the server grab; the placement every display of ours follows the
// layout with (layout_follower.h).
void placeOwnDisplays(Connection& x);

// Turns an output off, only while a mode of our name shows it and nothing else shares its CRTC;
// true when it did. Under the grab.
bool turnOffOwnOutput(Connection& x, xcb_randr_output_t output);
// Removes a mode of our name from the outputs that list it, then the mode itself; not while a
// CRTC shows it. True when the mode is gone. Under the grab.
bool removeOwnMode(Connection& x, xcb_randr_mode_t mode);

// Sets the primary output back to `before` when it is `made` or `output` now (a change since is
// the user's and stays); `before` only when it is still shown.
void restorePrimary(Connection& x, xcb_randr_output_t before, xcb_randr_output_t made,
                    xcb_randr_output_t output);

}  // namespace platform::x11
