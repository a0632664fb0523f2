#pragma once

#include <cstdint>
#include <string>

#include "platform/display/display_environment.h"
#include "platform/display/monitor_owners.h"

namespace platform {

// Starts the guardian of this process's virtual displays: a process of its own that outlives
// this one and, as soon as this one ends in whatever way (SIGKILL included), takes back what it
// left on the screen (RandR monitors, wlroots outputs), as the next start would. It learns of
// the end from a pipe whose only writer is this process. Call it first thing in main, while
// the process has no other thread: the guardian is a fork that carries on without exec.
// Failing to start it only leaves the next start's reclaiming; it is logged.
//
// The guardian keeps in its own memory what this process told it it holds (below), and takes
// that back first, whatever the server's records say by then: those records are anyone's to
// rewrite, and one rewritten to name a live process would otherwise keep a dead one's display.
void startDisplayGuardian();

// Tells the guardian that this process now holds the display `record` describes on `server`
// (an X display name), made by the backend of `kind`; and that it gave it back. Nothing
// happens without a guardian. Safe from any thread.
void guardianHolds(VirtualDisplayBackendKind kind, const std::string& server,
                   const MonitorOwnerRecord& record);
void guardianReleased(VirtualDisplayBackendKind kind, const std::string& server,
                      std::uint32_t monitor);

}  // namespace platform
