#pragma once

#include <string>

#include "platform/display/display_environment.h"
#include "platform/display/display_server.h"
#include "platform/display/virtual_display_backend.h"

namespace platform {

// The backend that makes displays of `kind`; null for `unavailable`.
const VirtualDisplayBackend* virtualDisplayBackend(VirtualDisplayBackendKind kind);

// Whether the X server `xDisplay` has an output the RandR output backend may take (made for
// virtual displays, or the connector `named`), free now or not.
bool xServerHasTakeableOutput(const std::string& xDisplay, const std::string& named);

// The display server of the desktop.
const DisplayServer& displayServer();

}  // namespace platform
