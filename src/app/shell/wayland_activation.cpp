#include "app/shell/wayland_activation.h"

// Qt 6.4 has no public interface that hands out its Wayland connection or a window's surface
// (QNativeInterface covers X11 alone there), so both come through the platform's native
// interface, a private header of QtGui.
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "xdg-activation-v1-client-protocol.h"

namespace app {

namespace {

std::optional<std::string>& launchToken() {
  static std::optional<std::string> token;
  return token;
}

struct WaylandHandles {
  wl_display* display = nullptr;
  wl_surface* surface = nullptr;
};

std::optional<WaylandHandles> waylandHandles(QWindow& window) {
  if (QGuiApplication::platformName() != QLatin1String("wayland")) return std::nullopt;
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (!native) return std::nullopt;
  WaylandHandles handles;
  handles.display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  handles.surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", &window));
  if (!handles.display || !handles.surface) return std::nullopt;
  return handles;
}

// The id the window's toplevel carries, which Qt takes from the desktop file name.
QByteArray applicationId() {
  QString name = QGuiApplication::desktopFileName();
  if (name.endsWith(QLatin1String(".desktop"))) name.chop(8);
  return name.toUtf8();
}

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t /*version*/) {
  auto** activation = static_cast<xdg_activation_v1**>(data);
  if (*activation || std::strcmp(interface, xdg_activation_v1_interface.name) != 0) return;
  *activation = static_cast<xdg_activation_v1*>(
      wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// Binds xdg_activation_v1 on Qt's connection. The registry lives on a queue of its own, so its
// events never reach Qt's handlers and the roundtrip waits for nothing of Qt's; the binding is
// then moved to the default queue, which Qt dispatches on the main thread, so a token's `done`
// arrives through Qt's event loop. Null when the compositor has no such global.
xdg_activation_v1* bindActivation(wl_display* display) {
  wl_event_queue* queue = wl_display_create_queue(display);
  if (!queue) return nullptr;
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (!wrapper) {
    wl_event_queue_destroy(queue);
    return nullptr;
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  xdg_activation_v1* activation = nullptr;
  wl_registry_add_listener(registry, &kRegistryListener, &activation);
  const bool answered = wl_display_roundtrip_queue(display, queue) >= 0;
  if (activation) {
    if (answered) {
      wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(activation), nullptr);
    } else {
      xdg_activation_v1_destroy(activation);
      activation = nullptr;
    }
  }
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  wl_event_queue_destroy(queue);
  return activation;
}

// One activation: the token asked for, then the surface activated with it. A child of the
// window, so that the window going first takes the request's objects with it while Qt's
// connection still stands, and a token that comes after that is never used.
class ActivationRequest final : public QObject {
 public:
  ActivationRequest(QWindow& window, xdg_activation_v1* activation, ActivationSent sent)
      : QObject(&window), window_(&window), activation_(activation), sent_(std::move(sent)) {}

  ~ActivationRequest() override {
    if (token_) xdg_activation_token_v1_destroy(token_);
    xdg_activation_v1_destroy(activation_);
  }

  ActivationRequest(const ActivationRequest&) = delete;
  ActivationRequest& operator=(const ActivationRequest&) = delete;

  // No serial goes with the request: the application has none from any input, which is the
  // whole reason it asks. A compositor may then only mark the window as wanting attention.
  void askForToken(wl_surface* surface) {
    token_ = xdg_activation_v1_get_activation_token(activation_);
    xdg_activation_token_v1_add_listener(token_, &kTokenListener, this);
    xdg_activation_token_v1_set_surface(token_, surface);
    if (const QByteArray id = applicationId(); !id.isEmpty())
      xdg_activation_token_v1_set_app_id(token_, id.constData());
    xdg_activation_token_v1_commit(token_);
  }

  void activate(const std::string& token) {
    // The surface is asked for again: Qt makes a new one when a window is hidden and shown.
    std::optional<WaylandHandles> handles;
    if (window_) handles = waylandHandles(*window_);
    if (handles) {
      xdg_activation_v1_activate(activation_, token.c_str(), handles->surface);
      wl_display_flush(handles->display);
    }
    ActivationSent sent = std::move(sent_);
    deleteLater();
    if (handles && sent) sent(token);
  }

 private:
  static void onDone(void* data, xdg_activation_token_v1* token, const char* text) {
    auto* self = static_cast<ActivationRequest*>(data);
    xdg_activation_token_v1_destroy(token);
    self->token_ = nullptr;
    self->activate(text ? text : "");
  }
  static constexpr xdg_activation_token_v1_listener kTokenListener = {onDone};

  QPointer<QWindow> window_;
  xdg_activation_v1* activation_;
  xdg_activation_token_v1* token_ = nullptr;
  ActivationSent sent_;
};

}  // namespace

bool requestWaylandActivation(QWindow& window, ActivationSent sent) {
  const std::optional<WaylandHandles> handles = waylandHandles(window);
  if (!handles) return false;
  xdg_activation_v1* activation = bindActivation(handles->display);
  if (!activation) return false;
  auto* request = new ActivationRequest(window, activation, std::move(sent));
  if (std::optional<std::string> token = std::exchange(launchToken(), std::nullopt)) {
    request->activate(*token);
  } else {
    request->askForToken(handles->surface);
    wl_display_flush(handles->display);
  }
  return true;
}

bool takeLaunchActivationToken() {
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  if (token && *token) launchToken() = token;
  unsetenv("XDG_ACTIVATION_TOKEN");
  return launchToken().has_value();
}

}  // namespace app
