#pragma once

#include <functional>
#include <string>

class QWindow;

namespace app {

// A Wayland client cannot un-minimise or raise its own window: only the compositor may, and
// only when asked through xdg-activation with a token. Qt 6.4 asks for a token only after
// input from a seat, which the application never has when the tablet, not the user, is what
// changed, so the application asks itself.

// Called with the token the compositor handed out, once the activation was sent.
using ActivationSent = std::function<void(const std::string& token)>;

// Asks the compositor for an activation token bound to `window`'s surface and the application's
// id, and activates the surface with it when the token comes (asynchronously, on the Qt event
// loop). A token the launcher gave the application (see `takeLaunchActivationToken`) is used
// instead, once. Returns false, doing nothing, when the platform is not Wayland, the compositor
// offers no xdg-activation, or the window has no surface yet.
bool requestWaylandActivation(QWindow& window, ActivationSent sent = {});

// Takes the launcher's activation token from XDG_ACTIVATION_TOKEN and removes the variable, so
// that neither Qt nor a program the application starts uses it. Call at start, before the
// QApplication is made. Returns whether there was one.
bool takeLaunchActivationToken();

}  // namespace app
