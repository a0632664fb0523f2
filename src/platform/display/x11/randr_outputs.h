#pragma once

#include <xcb/randr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/x11/x_connection.h"

// The RandR requests on outputs, CRTCs and modes that an output-backed virtual display needs,
// over one connection. Kept apart from Connection, which holds what every part of the display
// layer uses.
namespace platform::x11 {

struct RandrMode {
  xcb_randr_mode_t id = XCB_NONE;
  std::string name;
  std::uint16_t width = 0, height = 0;
  // Frames a second from the timings; 0 when they give none.
  double refreshRate = 0;
};

struct ScreenResources {
  xcb_timestamp_t configTimestamp = XCB_CURRENT_TIME;
  std::vector<xcb_randr_output_t> outputs;
  std::vector<xcb_randr_crtc_t> crtcs;
  std::vector<RandrMode> modes;

  const RandrMode* mode(xcb_randr_mode_t id) const;
  const RandrMode* modeNamed(std::string_view name) const;
};
std::optional<ScreenResources> screenResources(Connection& x);

struct OutputInfo {
  xcb_randr_output_t id = XCB_NONE;
  std::string name;
  bool connected = false;
  // The CRTC showing it; XCB_NONE while it is off.
  xcb_randr_crtc_t crtc = XCB_NONE;
  // The CRTCs that can show it.
  std::vector<xcb_randr_crtc_t> crtcs;
  std::vector<xcb_randr_mode_t> modes;
};
std::optional<OutputInfo> outputInfo(Connection& x, xcb_randr_output_t output,
                                     xcb_timestamp_t configTimestamp);

struct CrtcInfo {
  xcb_randr_crtc_t id = XCB_NONE;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  // XCB_NONE while the CRTC is off.
  xcb_randr_mode_t mode = XCB_NONE;
  std::vector<xcb_randr_output_t> outputs;
};
std::optional<CrtcInfo> crtcInfo(Connection& x, xcb_randr_crtc_t crtc,
                                 xcb_timestamp_t configTimestamp);

// A mode of `width` by `height` at `refreshRate` Hz with CVT timings (VESA Coordinated Video
// Timings), from libxcvt, the generator the X server itself uses for its own modes. CVT sizes
// the horizontal timings in cells of 8 pixels; a width that is no multiple of 8 keeps the
// timings of the next multiple and shows exactly `width` pixels (as the common 1366x768 mode
// does). Nullopt when the size is out of CVT's range.
std::optional<xcb_randr_mode_info_t> cvtModeInfo(std::uint16_t width, std::uint16_t height,
                                                 double refreshRate);

// Creates a mode; nullopt when the server refuses it.
std::optional<xcb_randr_mode_t> createMode(Connection& x, xcb_randr_mode_info_t info,
                                           std::string_view name);
bool destroyMode(Connection& x, xcb_randr_mode_t mode);
bool addOutputMode(Connection& x, xcb_randr_output_t output, xcb_randr_mode_t mode);
bool deleteOutputMode(Connection& x, xcb_randr_output_t output, xcb_randr_mode_t mode);

// Shows `outputs` on `crtc` in `mode` at (x, y), or turns the CRTC off with XCB_NONE and no
// outputs. False when the server (or the kernel behind its driver) refused.
bool setCrtc(Connection& x, xcb_randr_crtc_t crtc, xcb_timestamp_t configTimestamp, std::int16_t at,
             std::int16_t y, xcb_randr_mode_t mode, const std::vector<xcb_randr_output_t>& outputs);

}  // namespace platform::x11
