/*
 * Turns what the starting screen knows into one row, and that row into the keys and parts it
 * shows. startingRow settles precedence: a missing permission wins over everything, then a refused
 * display, then the device state. startingRowContent maps each row to its image, text key, button,
 * busy indicator and, for the connected row, an optional note. withReason splices a failure text
 * into a row's text.
 */
#include "app/starting/starting_screen_rows.h"

namespace app {

StartingRow startingRow(bool screenCaptureAllowed, streaming::DeviceStatus status,
                        bool displayRefused) {
  if (!screenCaptureAllowed) return StartingRow::noPermission;
  if (displayRefused) return StartingRow::displayRefused;
  switch (status) {
    case streaming::DeviceStatus::Detached:
      return StartingRow::detached;
    case streaming::DeviceStatus::Attached:
      return StartingRow::attached;
    case streaming::DeviceStatus::Connected:
      return StartingRow::connected;
  }
  // Reached only by a status value outside the three enumerators; such a value shows as detached.
  return StartingRow::detached;
}

StartingRowContent startingRowContent(StartingRow row, bool pointerKeptOut) {
  switch (row) {
    case StartingRow::noPermission:
      return {std::nullopt, "PERMISSION_MAC_DESCRIPTION", "PERMISSION_MAC_BUTTON", false};
    case StartingRow::detached:
      return {"usb", "START_NO_USB", std::nullopt, false};
    case StartingRow::attached:
      return {std::nullopt, "START_YES_USB", std::nullopt, true};
    case StartingRow::connected:
      return {std::nullopt, "Dispositivo collegato", std::nullopt, false,
              pointerKeptOut ? std::optional<std::string>("START_POINTER_KEPT_OUT") : std::nullopt};
    case StartingRow::displayRefused:
      return {std::nullopt, "START_DISPLAY_REFUSED", std::nullopt, false};
  }
  return {};
}

std::string withReason(const std::string& text, const std::string& reason) {
  std::string said = reason;
  // Lowers the first letter only when a lower-case letter follows it, so "Connection lost" becomes
  // "connection lost" while "USB busy" stays as it is.
  if (said.size() >= 2 && said[0] >= 'A' && said[0] <= 'Z' && said[1] >= 'a' && said[1] <= 'z') {
    said[0] = static_cast<char>(said[0] - 'A' + 'a');
  }
  // Only the first "%@" is filled; a text without one gets ": " and the reason appended.
  const auto at = text.find("%@");
  if (at == std::string::npos) return text + ": " + said;
  return text.substr(0, at) + said + text.substr(at + 2);
}

}  // namespace app
