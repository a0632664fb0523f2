/*
 * Reads and changes an X server's RandR state through xcb: snapshots of the screen resources,
 * output and CRTC details, and the creation, attaching and showing of modes. Each query sends its
 * request and waits for the reply in one call, under a SIGPIPE guard, and gives nullopt when the
 * reply is missing or its status is not success. Lookups on ScreenResources scan its modes in
 * order. Modes are usually built with cvtModeInfo, then createMode, then addOutputMode, and shown
 * with setCrtc using the resources' config timestamp; deleteOutputMode and destroyMode undo the
 * first two.
 */
#include "platform/display/x11/randr_outputs.h"

#include <libxcvt/libxcvt.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace platform::x11 {

// Returns the first mode with that id, or null. The pointer aims into modes and lasts only as long
// as this ScreenResources is alive and unchanged.
const RandrMode* ScreenResources::mode(xcb_randr_mode_t id) const {
  for (const auto& each : modes) {
    if (each.id == id) return &each;
  }
  return nullptr;
}

// The first mode of that exact name, or null. A name that is taken twice yields only its earliest
// entry.
const RandrMode* ScreenResources::modeNamed(std::string_view name) const {
  for (const auto& each : modes) {
    if (each.name == name) return &each;
  }
  return nullptr;
}

std::optional<ScreenResources> screenResources(Connection& x) {
  // A zero randrFirstEvent is taken to mean the server lacks RandR, so no request is sent.
  if (!x.randrFirstEvent()) return std::nullopt;
  SigpipeGuard guard;
  xcb_connection_t* c = x.get();
  Reply<xcb_randr_get_screen_resources_current_reply_t> reply(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, x.root()), nullptr));
  if (!reply) return std::nullopt;
  ScreenResources resources;
  // Later output, CRTC and setCrtc requests pass this timestamp, so the server can refuse them if
  // the configuration has changed since this snapshot.
  resources.configTimestamp = reply->config_timestamp;
  const auto* outputs = xcb_randr_get_screen_resources_current_outputs(reply.get());
  resources.outputs.assign(
      outputs, outputs + xcb_randr_get_screen_resources_current_outputs_length(reply.get()));
  const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(reply.get());
  resources.crtcs.assign(crtcs,
                         crtcs + xcb_randr_get_screen_resources_current_crtcs_length(reply.get()));
  const auto* modes = xcb_randr_get_screen_resources_current_modes(reply.get());
  const int modeCount = xcb_randr_get_screen_resources_current_modes_length(reply.get());
  const auto* names =
      reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(reply.get()));
  const int namesLength = xcb_randr_get_screen_resources_current_names_length(reply.get());
  int offset = 0;
  for (int i = 0; i < modeCount; ++i) {
    RandrMode mode;
    mode.id = modes[i].id;
    mode.width = modes[i].width;
    mode.height = modes[i].height;
    // A zero total would divide by zero; the rate is then left at its default. Example: a dot
    // clock of 148500000 with htotal 2200 and vtotal 1125 gives 148500000 / 2475000 = 60.
    if (modes[i].htotal != 0 && modes[i].vtotal != 0) {
      mode.refreshRate = double(modes[i].dot_clock) / (double(modes[i].htotal) * modes[i].vtotal);
    }
    // The names follow one another without separators, in the order of the modes.
    if (offset + modes[i].name_len <= namesLength) {
      // A name that would run past the names buffer is left empty; offset still advances by its
      // length.
      mode.name.assign(names + offset, modes[i].name_len);
    }
    offset += modes[i].name_len;
    resources.modes.push_back(std::move(mode));
  }
  return resources;
}

std::optional<OutputInfo> outputInfo(Connection& x, xcb_randr_output_t output,
                                     xcb_timestamp_t configTimestamp) {
  SigpipeGuard guard;
  xcb_connection_t* c = x.get();
  Reply<xcb_randr_get_output_info_reply_t> reply(xcb_randr_get_output_info_reply(
      c, xcb_randr_get_output_info(c, output, configTimestamp), nullptr));
  // Any status other than success, a stale timestamp for instance, is treated like a missing
  // reply.
  if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) return std::nullopt;
  OutputInfo info;
  info.id = output;
  info.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get())),
                   static_cast<std::size_t>(xcb_randr_get_output_info_name_length(reply.get())));
  info.connected = reply->connection == XCB_RANDR_CONNECTION_CONNECTED;
  // crtc is the CRTC showing the output now, or XCB_NONE when it is off; crtcs lists those able to
  // show it.
  info.crtc = reply->crtc;
  const auto* crtcs = xcb_randr_get_output_info_crtcs(reply.get());
  info.crtcs.assign(crtcs, crtcs + xcb_randr_get_output_info_crtcs_length(reply.get()));
  const auto* modes = xcb_randr_get_output_info_modes(reply.get());
  info.modes.assign(modes, modes + xcb_randr_get_output_info_modes_length(reply.get()));
  return info;
}

std::optional<CrtcInfo> crtcInfo(Connection& x, xcb_randr_crtc_t crtc,
                                 xcb_timestamp_t configTimestamp) {
  SigpipeGuard guard;
  xcb_connection_t* c = x.get();
  Reply<xcb_randr_get_crtc_info_reply_t> reply(
      xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, configTimestamp), nullptr));
  if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) return std::nullopt;
  CrtcInfo info;
  info.id = crtc;
  info.x = reply->x;
  info.y = reply->y;
  info.width = reply->width;
  info.height = reply->height;
  info.mode = reply->mode;
  const auto* outputs = xcb_randr_get_crtc_info_outputs(reply.get());
  info.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(reply.get()));
  return info;
}

std::optional<xcb_randr_mode_info_t> cvtModeInfo(std::uint16_t width, std::uint16_t height,
                                                 double refreshRate) {
  // !(refreshRate > 0) rejects NaN as well as zero and negative rates.
  if (width == 0 || height == 0 || !(refreshRate > 0) || !std::isfinite(refreshRate)) {
    return std::nullopt;
  }
  // libxcvt is asked for a width rounded up to a multiple of 8, while the mode keeps the requested
  // width. Example: 1366 becomes (1373 / 8) * 8 = 1368.
  const int cellWidth = (width + 7) / 8 * 8;
  struct Free {
    void operator()(libxcvt_mode_info* info) const { std::free(info); }
  };
  std::unique_ptr<libxcvt_mode_info, Free> cvt(
      libxcvt_gen_mode_info(cellWidth, height, static_cast<float>(refreshRate), false, false));
  if (!cvt || cvt->htotal == 0 || cvt->vtotal == 0 || cvt->dot_clock == 0) return std::nullopt;
  // The dot clock comes in kHz; RandR takes Hz in 32 bits.
  const std::uint64_t dotClock = cvt->dot_clock * 1000;
  // Example: 148500 kHz becomes 148500000 Hz; anything beyond 32 bits gives nullopt rather than a
  // truncated clock.
  if (dotClock > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Value-initialised, so fields that are not set below, such as id and name_len, start at zero.
  xcb_randr_mode_info_t info{};
  info.width = width;
  info.height = height;
  info.dot_clock = static_cast<std::uint32_t>(dotClock);
  info.hsync_start = cvt->hsync_start;
  info.hsync_end = cvt->hsync_end;
  info.htotal = cvt->htotal;
  info.hskew = 0;
  info.vsync_start = cvt->vsync_start;
  info.vsync_end = cvt->vsync_end;
  info.vtotal = cvt->vtotal;
  // libxcvt's flags are RandR's.
  info.mode_flags = static_cast<std::uint32_t>(cvt->mode_flags);
  return info;
}

std::optional<xcb_randr_mode_t> createMode(Connection& x, xcb_randr_mode_info_t info,
                                           std::string_view name) {
  // The mode's name_len field is 16 bits, so a longer name cannot be sent.
  if (name.size() > 0xffff) return std::nullopt;
  SigpipeGuard guard;
  xcb_connection_t* c = x.get();
  // The server assigns the id; name_len must match the name bytes that follow the request.
  info.id = 0;
  info.name_len = static_cast<std::uint16_t>(name.size());
  Reply<xcb_randr_create_mode_reply_t> reply(xcb_randr_create_mode_reply(
      c,
      xcb_randr_create_mode(c, x.root(), info, static_cast<std::uint32_t>(name.size()),
                            name.data()),
      nullptr));
  // A reply naming no mode counts as a refusal.
  if (!reply || reply->mode == XCB_NONE) return std::nullopt;
  return reply->mode;
}

bool destroyMode(Connection& x, xcb_randr_mode_t mode) {
  // Checked request: the call waits until the server has either accepted the request or reported
  // an error.
  return x.check(xcb_randr_destroy_mode_checked(x.get(), mode));
}

bool addOutputMode(Connection& x, xcb_randr_output_t output, xcb_randr_mode_t mode) {
  return x.check(xcb_randr_add_output_mode_checked(x.get(), output, mode));
}

bool deleteOutputMode(Connection& x, xcb_randr_output_t output, xcb_randr_mode_t mode) {
  return x.check(xcb_randr_delete_output_mode_checked(x.get(), output, mode));
}

// Always rotation 0 and XCB_CURRENT_TIME. Passing XCB_NONE as the mode with no outputs turns the
// CRTC off, which undoes a showing.
bool setCrtc(Connection& x, xcb_randr_crtc_t crtc, xcb_timestamp_t configTimestamp, std::int16_t at,
             std::int16_t y, xcb_randr_mode_t mode,
             const std::vector<xcb_randr_output_t>& outputs) {
  SigpipeGuard guard;
  xcb_connection_t* c = x.get();
  Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
      c,
      xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, configTimestamp, at, y, mode,
                                XCB_RANDR_ROTATION_ROTATE_0,
                                static_cast<std::uint32_t>(outputs.size()), outputs.data()),
      nullptr));
  // False both when no reply arrives and when the server answers with a failure status such as a
  // stale timestamp.
  return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

}  // namespace platform::x11
