#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display/display_server.h"
#include "platform/display/monitor_owners.h"
#include "platform/display/virtual_display_backend.h"

namespace platform {

// A RandR monitor right of the existing ones on the X server `xDisplay`, which is enlarged to
// hold it. It has no CRTC: the pointer cannot enter it.
std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeRandrMonitorDisplay(
    const std::string& xDisplay, const VirtualDisplayRequest& request);

// An output of the X server `environment.xDisplay` turned on right of the others in a mode of
// the display's size (see randr_output_backend.cpp); a RandR monitor, as
// `makeRandrMonitorDisplay` makes, where the server has no output to spare or refuses the mode.
std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeRandrOutputDisplay(
    const DisplayEnvironment& environment, const VirtualDisplayRequest& request);

// Makes every mode an output-backed display asks for count as refused, as a driver or kernel
// may refuse one (the dummy driver the tests run takes any): tests of the fallback.
void refuseOutputModesForTesting(bool refuse);

// Whether an output may be taken for a virtual display without asking: outputs made for it
// ("VIRTUAL1" of the Intel and modesetting drivers, "DUMMY1" of the dummy driver), or the
// connector `named` (TOVARINE_X11_OUTPUT).
bool isTakeableOutputName(std::string_view output, std::string_view named);
// Whether `xDisplay` has an output that `isTakeableOutputName` allows and a CRTC could show,
// whether or not it is free now.
bool hasTakeableOutput(const std::string& xDisplay, std::string_view named);

// Moves the output-backed display `id` of this process right of the server's other outputs and
// monitors, and fits the screen to the new layout: for a layout that changed under the display
// (the main output's resolution changed). False with a reason when there is no such display or
// the server refused.
std::expected<void, std::string> placeOutputDisplayRightOfOthers(const std::string& xDisplay,
                                                                 DisplayID id);

// Removes the displays (monitors, and the outputs and modes of output-backed ones) that
// processes which died left on `xDisplay`, and gives the screen and the primary output back;
// answers how many displays were removed. Only monitors and modes of our names are ever removed
// (x11/screen_layout.h); one of them that no live owner's record vouches for counts as left
// behind.
std::expected<int, std::string> reclaimAbandonedRandrDisplays(const std::string& xDisplay);
// The same, logging what it took back or why it could not look.
void reclaimAbandonedRandrDisplaysLogged(const std::string& xDisplay);
// Takes back the displays `records` describe, of a process known to have ended (what its
// guardian was told; see display_guardian.h), whatever the owners property says of them.
std::expected<int, std::string> reclaimRandrDisplaysOf(
    const std::string& xDisplay, const std::vector<MonitorOwnerRecord>& records);

// The last step of making a RandR display of either kind: its guardian is told what it holds, and
// the display (monitor `record.monitor` on `xDisplay`) joins the registry under `name`.
void registerRandrDisplay(VirtualDisplayBackendKind kind, const std::string& xDisplay,
                          const MonitorOwnerRecord& record, std::string name,
                          const VirtualDisplayRequest& request);

// What the two RandR backends do alike: they take back the displays of ended owners the same way
// (either kind may be found, whichever backend runs now) and need only a server that answers.
class RandrBackend : public VirtualDisplayBackend {
 public:
  void reclaimAbandoned(const DisplayEnvironment& environment) const override;
  void reclaimHeld(const std::string& server,
                   const std::vector<MonitorOwnerRecord>& records) const override;
  bool available(const DisplayEnvironment& environment) const override;
};

// Says once per process, in the log, that the pointer cannot reach a display on this server and
// what would give it a way.
void logPointerKeptOutOnce(const std::string& xDisplay);
// Lets the next display say it again (tests that count the line).
void forgetPointerNoticeForTesting();

// New monitor names made on one server, whatever process made them (atoms live as long as
// the server), counted by atoms of their own; past the bound, monitors take
// `kFallbackMonitorName`. Earlier versions listed them in the root-window property
// `kMonitorNamesProperty`, which is taken over and removed where found.
inline constexpr std::size_t kMaxMonitorNameAtoms = 32;
inline constexpr const char* kMonitorNamesProperty = "_TOVARINE_MONITOR_NAMES";
inline constexpr const char* kFallbackMonitorName = "Tovarine Display";

// RandR monitors on the running X server.
const VirtualDisplayBackend& randrMonitorBackend();
// RandR outputs on the running X server, monitors where it has none to spare.
const VirtualDisplayBackend& randrOutputBackend();

// An X server as the desktop's display server.
const DisplayServer& x11DisplayServer();

}  // namespace platform
