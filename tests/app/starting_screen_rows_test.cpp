/*
 * Checks how the starting screen picks its row and what each row shows. `startingRow` ranks its
 * inputs: missing permission outranks a refused display, which outranks the device state.
 * `startingRowContent` turns a row into localization keys, an optional image, button and note, and
 * a busy flag. `withReason` puts a failure reason into a localized sentence.
 */
#include "app/starting/starting_screen_rows.h"

#include <gtest/gtest.h>

namespace app {

using streaming::DeviceStatus;

TEST(StartingRows, WithoutPermissionThePromptWhateverTheDevice) {
  // Every device state is tried, so permission must be checked before the state counts at all.
  for (auto status : {DeviceStatus::Detached, DeviceStatus::Attached, DeviceStatus::Connected}) {
    EXPECT_EQ(startingRow(false, status), StartingRow::noPermission);
  }
  const auto prompt = startingRowContent(StartingRow::noPermission);
  EXPECT_EQ(prompt.textKey, "PERMISSION_MAC_DESCRIPTION");
  EXPECT_EQ(prompt.buttonKey, "PERMISSION_MAC_BUTTON");
  EXPECT_EQ(prompt.imageAbove, std::nullopt);
  EXPECT_FALSE(prompt.showsBusyIndicator);
}

TEST(StartingRows, WithPermissionTheDeviceState) {
  EXPECT_EQ(startingRow(true, DeviceStatus::Detached), StartingRow::detached);
  EXPECT_EQ(startingRow(true, DeviceStatus::Attached), StartingRow::attached);
  EXPECT_EQ(startingRow(true, DeviceStatus::Connected), StartingRow::connected);

  const auto detached = startingRowContent(StartingRow::detached);
  EXPECT_EQ(detached.imageAbove, "usb");
  EXPECT_EQ(detached.textKey, "START_NO_USB");
  EXPECT_EQ(detached.buttonKey, std::nullopt);

  const auto attached = startingRowContent(StartingRow::attached);
  EXPECT_EQ(attached.textKey, "START_YES_USB");
  EXPECT_TRUE(attached.showsBusyIndicator);
  EXPECT_EQ(attached.imageAbove, std::nullopt);

  const auto connected = startingRowContent(StartingRow::connected);
  EXPECT_EQ(connected.textKey, "Dispositivo collegato");
  EXPECT_FALSE(connected.showsBusyIndicator);
  EXPECT_EQ(connected.noteKey, std::nullopt);
  // On an X server that keeps the pointer out of the tablet's display, a second sentence says so.
  const auto keptOut = startingRowContent(StartingRow::connected, true);
  EXPECT_EQ(keptOut.textKey, "Dispositivo collegato");
  EXPECT_EQ(keptOut.noteKey, "START_POINTER_KEPT_OUT");
  // The note belongs to the connected row only: an attached device gets none even with the pointer
  // kept out.
  EXPECT_EQ(startingRowContent(StartingRow::attached, true).noteKey, std::nullopt);
}

TEST(StartingRows, ARefusedDisplayIsSaidWithItsReasonWhateverTheStateButNotWithoutPermission) {
  for (auto status : {DeviceStatus::Detached, DeviceStatus::Attached, DeviceStatus::Connected}) {
    EXPECT_EQ(startingRow(true, status, true), StartingRow::displayRefused);
    // Without permission the prompt still wins, even over a refused display.
    EXPECT_EQ(startingRow(false, status, true), StartingRow::noPermission);
  }
  const auto refused = startingRowContent(StartingRow::displayRefused);
  EXPECT_EQ(refused.textKey, "START_DISPLAY_REFUSED");
  EXPECT_EQ(refused.buttonKey, std::nullopt);
  EXPECT_FALSE(refused.showsBusyIndicator);

  struct Row {
    const char* text;
    const char* reason;
    const char* said;
  };
  // Each entry gives a sentence, a reason and the expected result. The reason takes the place of
  // %@, so "The screen cannot grow" ends as "Not made: the screen cannot grow.". A sentence with
  // no %@ gets ": " and the reason appended.
  const Row rows[] = {
      {"Not made: %@.", "The screen cannot grow", "Not made: the screen cannot grow."},
      {"Not made: %@", "GNOME refused a virtual monitor",
       "Not made: GNOME refused a virtual monitor"},
      {"Not made", "a screen of 10x10", "Not made: a screen of 10x10"},  // a table without the key
      {"%@", "X", "X"},
  };
  for (const Row& row : rows) {
    // Streaming the sentence names the failing entry in the test output.
    EXPECT_EQ(withReason(row.text, row.reason), row.said) << row.text;
  }
}

}  // namespace app
