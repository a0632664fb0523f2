#include "app/shell/qt_window_control.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include "app/shell/wayland_activation.h"

namespace app {

namespace {

// The one top-level window of the application, found by name so that it is found while it is
// minimised too (a minimised window is never the active one).
QWidget* mainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("mainWindow")) return widget;
  }
  return nullptr;
}

}  // namespace

void QtWindowControl::minimize() {
  if (QWidget* window = mainWindow()) window->showMinimized();
}

void QtWindowControl::restore() {
  if (QWidget* window = mainWindow()) {
    window->showNormal();
    window->raise();
    window->activateWindow();
    // On Wayland the three above leave a minimised window where it is: only the compositor
    // brings it back, when asked with an activation token.
    if (QWindow* handle = window->windowHandle()) requestWaylandActivation(*handle);
  }
}

}  // namespace app
