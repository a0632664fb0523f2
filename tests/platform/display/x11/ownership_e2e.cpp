// Virtual displays that must not outlive their process, and the X server's resources they use.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "platform/dispatch/main_queue.h"
#include "platform/display/display_guardian.h"
#include "platform/display/monitor_owners.h"
#include "platform/display/support/holding_child.h"
#include "platform/display/support/x_test_server.h"
#include "platform/display/support/x_windows.h"
#include "platform/display/virtual_display.h"
#include "platform/display/x11/randr_outputs.h"
#include "platform/display/x11/x11_backend.h"
#include "platform/display/x11/x_connection.h"

namespace {

using platform::MonitorOwnerRecord;
using platform::VirtualDisplayBackendKind;
using testing_display::kBaseHeight;
using testing_display::kBaseWidth;
using testing_display::ServerKind;

std::unique_ptr<platform::VirtualDisplay> makeDisplay(const std::string& name, std::uint32_t width,
                                                      std::uint32_t height) {
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.setName(name);
  platform::VirtualDisplaySettings settings;
  settings.setModes({platform::VirtualDisplayMode(width, height, 60)});
  auto display = std::make_unique<platform::VirtualDisplay>(descriptor);
  if (!display->applySettings(settings)) return nullptr;
  return display;
}

pid_t endedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

constexpr const char* kHoldVariable = "TOVARINE_TEST_HOLD_X_DISPLAY";

// Run as a child of the test (this program started again with the variable set to "<guarded>
// <backend> <X display>"): starts its guardian as the application does (unless told not to),
// makes a display with the given backend, and waits to be killed.
[[maybe_unused]] const bool kHolding = [] {
  const char* value = std::getenv(kHoldVariable);
  if (!value) return false;
  std::istringstream words(value);
  int guarded = 0, backend = 0;
  std::string xDisplay;
  words >> guarded >> backend >> xDisplay;
  platform::DisplayEnvironment environment;
  environment.xDisplay = xDisplay;
  environment.backend = static_cast<VirtualDisplayBackendKind>(backend);
  platform::setDisplayEnvironment(environment);
  if (guarded) platform::startDisplayGuardian();
  static auto display = makeDisplay("Held Tablet", 640, 480);
  testing_display::holdUntilKilled(display != nullptr);
}();

// Every row on Xvfb (a monitor) and on the dummy Xorg (an output).
class OwnershipTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    TOVARINE_NEED_X_SERVER(GetParam());
    server_.start(backend(), GetParam());
  }
  bool outputs() const { return GetParam() == ServerKind::xorgDummy; }
  VirtualDisplayBackendKind backend() const {
    return outputs() ? VirtualDisplayBackendKind::randrOutput
                     : VirtualDisplayBackendKind::randrMonitor;
  }

  // A child holding a display made by this server's backend; with or without its guardian.
  pid_t holdingChild(bool guarded = true) {
    // The child reaches the server with its cookie, as any program of ours in another process.
    return testing_display::startHoldingChild(
        kHoldVariable,
        fmt::format("{} {} {}", guarded ? 1 : 0, static_cast<int>(backend()),
                    server_.displayName()),
        server_.childEnvironment());
  }
  static void killAndReap(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
  // The server's first output: Xvfb's one, the dummy's DUMMY0.
  xcb_randr_output_t mainOutput() {
    auto resources = platform::x11::screenResources(server_.x());
    return resources && !resources->outputs.empty() ? resources->outputs.front() : XCB_NONE;
  }
  // The screen as it was before any display: one monitor, one output on, no mode of ours, the
  // base size.
  bool asAtFirst() {
    return server_.monitors().size() == 1 && server_.shownOutputs().size() == 1 &&
           server_.ownModes().empty() &&
           server_.screenSize() == std::make_pair(kBaseWidth, kBaseHeight);
  }

  std::vector<MonitorOwnerRecord> owners() {
    auto atom = server_.x().internAtom(platform::kMonitorOwnersProperty);
    return platform::parseMonitorOwners(
        server_.x().rootTextProperty(*atom, 1 << 16).value_or(std::string()));
  }
  void setOwners(const std::vector<MonitorOwnerRecord>& records) {
    auto atom = server_.x().internAtom(platform::kMonitorOwnersProperty);
    ASSERT_TRUE(server_.x().setRootTextProperty(*atom, platform::formatMonitorOwners(records)));
  }
  // A monitor as another process of ours would have left it, on a screen grown to hold it.
  std::uint32_t addMonitorOf(const std::string& name, std::int16_t x, std::uint16_t width) {
    EXPECT_TRUE(server_.addMonitor(name, x, 0, width, 600, 0, 0));
    auto size = *server_.x().currentScreenSize();
    size.width = std::max<std::uint16_t>(size.width, static_cast<std::uint16_t>(x + width));
    EXPECT_TRUE(server_.x().setScreenSize(size));
    return *server_.x().internAtom(name);
  }

  // The names of the root window's properties that are ours ("_TOVARINE…").
  std::vector<std::string> ourRootProperties() {
    xcb_connection_t* c = server_.x().get();
    platform::x11::Reply<xcb_list_properties_reply_t> listed(
        xcb_list_properties_reply(c, xcb_list_properties(c, server_.x().root()), nullptr));
    std::vector<std::string> ours;
    if (!listed) return {"(unreadable)"};
    const xcb_atom_t* atoms = xcb_list_properties_atoms(listed.get());
    for (int i = 0; i < xcb_list_properties_atoms_length(listed.get()); ++i) {
      std::string name = server_.x().atomName(atoms[i]);
      if (name.rfind("_TOVARINE", 0) == 0) ours.push_back(std::move(name));
    }
    return ours;
  }

  testing_display::TestXServer server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, OwnershipTest, testing_display::bothServers(),
                         testing_display::serverRowName);

// Killed outright, the owner cannot give its display back; its guardian does, at once: the
// monitor, the output and its mode, the screen size and the primary output it set.
TEST_P(OwnershipTest, AKilledOwnersGuardianGivesEverythingBackWithinASecond) {
  ASSERT_TRUE(server_.x().setPrimaryOutput(XCB_NONE));
  const pid_t child = holdingChild();
  ASSERT_GT(child, 0);
  ASSERT_EQ(server_.monitors().size(), 2u);
  EXPECT_EQ(server_.shownOutputs().size(), outputs() ? 2u : 1u);
  EXPECT_EQ(server_.screenSize().first, kBaseWidth + 640);
  EXPECT_EQ(server_.x().primaryOutput(), mainOutput()) << "made primary while shown";

  killAndReap(child);
  EXPECT_TRUE(platform::runMainUntil([&] { return asAtFirst(); }, 1.0))
      << "the display outlived its killed owner";
  EXPECT_TRUE(platform::runMainUntil([&] { return server_.x().primaryOutput() == XCB_NONE; }, 1.0));
  EXPECT_TRUE(owners().empty());
}

// The user changes the screen while the tablet streams: a killed owner's guardian gives back the
// screen as the user left it, not as it was before the change.
TEST_P(OwnershipTest, AKilledOwnerGivesBackTheScreenAsTheUserLastSetIt) {
  if (outputs()) GTEST_SKIP() << "the dummy server's outputs are reshaped in the layout rows";
  const pid_t child = holdingChild();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testing_display::setMainMode(server_.x(), 1024, 768));
  // The child's display moves up beside the smaller screen before it is killed.
  ASSERT_TRUE(platform::runMainUntil(
      [&] {
        const auto monitors = server_.monitors();
        return monitors.size() == 2 && monitors.back().x == 1024;
      },
      10));
  killAndReap(child);
  EXPECT_TRUE(platform::runMainUntil(
      [&] {
        return server_.monitors().size() == 1 &&
               server_.screenSize() == std::make_pair(std::uint16_t(1024), std::uint16_t(768));
      },
      1.0))
      << "screen " << server_.screenSize().first << "x" << server_.screenSize().second;
}

// A desktop may make a new output the primary one. Once the display goes, the primary output is
// the user's again.
class OutputOwnershipTest : public OwnershipTest {};
INSTANTIATE_TEST_SUITE_P(DummyXorg, OutputOwnershipTest, ::testing::Values(ServerKind::xorgDummy),
                         [](const auto&) { return "DummyXorg"; });

TEST_P(OutputOwnershipTest, AKilledOwnersOutputThatBecamePrimaryHandsItBack) {
  const xcb_randr_output_t main = mainOutput();
  ASSERT_TRUE(server_.x().setPrimaryOutput(main));
  const pid_t child = holdingChild();
  ASSERT_GT(child, 0);
  const xcb_randr_output_t tablet = server_.shownOutputs().back().output;
  ASSERT_NE(tablet, main);
  ASSERT_TRUE(server_.x().setPrimaryOutput(tablet));
  killAndReap(child);
  EXPECT_TRUE(platform::runMainUntil([&] { return asAtFirst(); }, 1.0));
  EXPECT_TRUE(platform::runMainUntil([&] { return server_.x().primaryOutput() == main; }, 1.0));
}

// The owners property is anyone's to write. A record that names a live process (pid 1 here)
// does not keep a killed owner's display: its guardian goes by what it was told.
TEST_P(OwnershipTest, TheGuardianTakesBackWhatItWasToldWhateverTheRecordsSay) {
  const pid_t child = holdingChild();
  ASSERT_GT(child, 0);
  auto records = owners();
  ASSERT_EQ(records.size(), 1u);
  records.front().pid = 1;
  records.front().startTime = platform::processStartTime(1).value_or(0);
  setOwners(records);
  ASSERT_EQ(platform::monitorOwnerState(records.front()), platform::MonitorOwnerState::alive);

  killAndReap(child);
  EXPECT_TRUE(platform::runMainUntil([&] { return asAtFirst(); }, 1.0))
      << "a rewritten record kept a killed owner's display";
  EXPECT_TRUE(owners().empty());
}

// Without a guardian (it was killed too), the next start takes the display back.
TEST_P(OwnershipTest, TheNextStartTakesBackWhatAnUnguardedOwnerLeft) {
  const pid_t child = holdingChild(/*guarded=*/false);
  ASSERT_GT(child, 0);
  killAndReap(child);
  ASSERT_FALSE(asAtFirst());
  platform::reclaimAbandonedVirtualDisplays();
  EXPECT_TRUE(asAtFirst());
  EXPECT_TRUE(owners().empty());
}

// A forged record that names the user's own monitor, output and mode, as if a process of ours
// had died with them, takes nothing away: only monitors and modes of our names are ever removed.
TEST_P(OwnershipTest, AForgedRecordRemovesNothingOfTheUsers) {
  platform::x11::Connection& x = server_.x();
  const std::uint32_t desk = addMonitorOf("Desk", std::int16_t(kBaseWidth), 600);
  MonitorOwnerRecord forged = platform::ownMonitorRecord(desk, kBaseWidth, kBaseHeight);
  forged.pid = endedProcess();
  std::vector<MonitorOwnerRecord> records = {forged};
  if (outputs()) {
    // The user's own second output, in a mode of their own.
    auto timings = platform::x11::cvtModeInfo(800, 600, 60);
    auto mode = platform::x11::createMode(x, *timings, "user-800x600");
    ASSERT_TRUE(mode);
    const auto second = *server_.outputNamed("DUMMY2");
    ASSERT_TRUE(platform::x11::addOutputMode(x, second, *mode));
    auto size = *x.currentScreenSize();
    size.width = kBaseWidth + 600 + 800;
    ASSERT_TRUE(x.setScreenSize(size));
    auto resources = platform::x11::screenResources(x);
    auto info = platform::x11::outputInfo(x, second, resources->configTimestamp);
    ASSERT_TRUE(platform::x11::setCrtc(x, info->crtcs.front(), resources->configTimestamp,
                                       std::int16_t(kBaseWidth + 600), 0, *mode, {second}));
    MonitorOwnerRecord outputRecord = forged;
    outputRecord.monitor = *x.internAtom("DUMMY2");
    outputRecord.output = second;
    outputRecord.mode = *mode;
    outputRecord.primaryBefore = second;
    outputRecord.primaryMade = mainOutput();
    records.push_back(outputRecord);
  }
  ASSERT_TRUE(x.setPrimaryOutput(mainOutput()));
  setOwners(records);
  const auto monitorsBefore = server_.monitors().size();
  const auto shownBefore = server_.shownOutputs().size();
  const auto sizeBefore = server_.screenSize();

  auto removed = platform::reclaimAbandonedRandrDisplays(server_.displayName());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 0);
  EXPECT_TRUE(server_.monitorNamed("Desk"));
  EXPECT_EQ(server_.monitors().size(), monitorsBefore);
  EXPECT_EQ(server_.shownOutputs().size(), shownBefore);
  EXPECT_EQ(server_.screenSize(), sizeBefore);
  EXPECT_EQ(x.primaryOutput(), mainOutput());
  if (outputs()) {
    EXPECT_EQ(server_.shownOutputs().back().modeName, "user-800x600");
  }
  EXPECT_TRUE(owners().empty()) << "the forged records stayed";
}

TEST_P(OwnershipTest, ADisplayIsMarkedWithItsOwnerWhileItLives) {
  const auto primary = server_.x().primaryOutput();
  ASSERT_TRUE(primary);
  auto display = makeDisplay("Tovarine Marked", 640, 480);
  ASSERT_TRUE(display);
  const auto records = owners();
  ASSERT_EQ(records.size(), 1u);
  MonitorOwnerRecord expected =
      platform::ownMonitorRecord(display->displayID(), kBaseWidth, kBaseHeight);
  // Xvfb starts without a primary output: the display's owner made the main output the primary
  // one, to give back with the display. The dummy Xorg starts with DUMMY0 primary.
  if (*primary == XCB_NONE) {
    expected.primaryMade = mainOutput();
  } else {
    expected.primaryBefore = *primary;
  }
  if (outputs()) {
    const auto shown = server_.shownOutputs();
    ASSERT_EQ(shown.size(), 2u);
    expected.output = shown.back().output;
    auto resources = platform::x11::screenResources(server_.x());
    ASSERT_TRUE(resources);
    const auto* mode = resources->modeNamed(shown.back().modeName);
    ASSERT_TRUE(mode);
    expected.mode = mode->id;
  }
  EXPECT_EQ(records[0], expected);
  display.reset();
  EXPECT_TRUE(owners().empty());
}

TEST_P(OwnershipTest, AStartRemovesOnlyTheMonitorsOfEndedOwnersAndShrinksTheScreen) {
  // Left to right: a live owner's, another machine's, and a dead owner's monitor.
  const std::uint32_t alive = addMonitorOf("Tovarine Alive", kBaseWidth, 300);
  const std::uint32_t foreign = addMonitorOf("Tovarine Foreign", kBaseWidth + 300, 300);
  const std::uint32_t dead = addMonitorOf("Tovarine Dead", kBaseWidth + 600, 500);
  MonitorOwnerRecord foreignRecord = platform::ownMonitorRecord(foreign, kBaseWidth, kBaseHeight);
  foreignRecord.bootID = "0123-4567";
  MonitorOwnerRecord deadRecord = platform::ownMonitorRecord(dead, kBaseWidth, kBaseHeight);
  deadRecord.pid = endedProcess();
  const MonitorOwnerRecord aliveRecord = platform::ownMonitorRecord(alive, kBaseWidth, kBaseHeight);
  setOwners({aliveRecord, foreignRecord, deadRecord});
  ASSERT_EQ(server_.monitors().size(), 4u);

  auto removed = platform::reclaimAbandonedRandrDisplays(server_.displayName());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(server_.monitorNamed("Tovarine Dead"));
  EXPECT_TRUE(server_.monitorNamed("Tovarine Alive"));
  EXPECT_TRUE(server_.monitorNamed("Tovarine Foreign"));
  EXPECT_EQ(server_.screenSize(), std::make_pair(std::uint16_t(kBaseWidth + 600), kBaseHeight));
  EXPECT_EQ(owners(), (std::vector<MonitorOwnerRecord>{aliveRecord, foreignRecord}));

  // Nothing more to do the next time.
  removed = platform::reclaimAbandonedRandrDisplays(server_.displayName());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
}

TEST_P(OwnershipTest, TheScreenReturnsToItsSizeBeforeADeadOwnersFirstMonitor) {
  const std::uint32_t dead = addMonitorOf("Tovarine Left Behind", kBaseWidth, 1024);
  MonitorOwnerRecord record = platform::ownMonitorRecord(dead, kBaseWidth, kBaseHeight);
  record.pid = endedProcess();
  setOwners({record});
  platform::reclaimAbandonedVirtualDisplays();  // through the display environment
  EXPECT_EQ(server_.monitors().size(), 1u);
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
  EXPECT_TRUE(owners().empty());
}

TEST_P(OwnershipTest, NewMonitorNamesUseABoundedSetOfAtoms) {
  const std::string prefix = "Tovarine Device " + std::to_string(::getpid()) + "-";
  std::set<platform::DisplayID> ids;
  constexpr std::size_t kNames = platform::kMaxMonitorNameAtoms + 8;
  for (std::size_t i = 0; i < kNames; ++i) {
    auto display = makeDisplay(prefix + std::to_string(i), 320, 240);
    ASSERT_TRUE(display) << i;
    const std::string name = server_.x().atomName(display->displayID());
    EXPECT_EQ(name, i < platform::kMaxMonitorNameAtoms ? prefix + std::to_string(i)
                                                       : platform::kFallbackMonitorName)
        << i;
    ids.insert(display->displayID());
  }
  EXPECT_EQ(ids.size(), platform::kMaxMonitorNameAtoms + 1);
  // A name that has its atom already still gets it.
  auto again = makeDisplay(prefix + "0", 320, 240);
  ASSERT_TRUE(again);
  EXPECT_EQ(server_.x().atomName(again->displayID()), prefix + "0");
}

TEST_P(OwnershipTest, ReleasingEveryDisplayAtTheEndLeavesTheScreenAsItWas) {
  // It ends the process's displays for good, so it runs in a process of its own.
  EXPECT_EXIT(
      {
        auto first = makeDisplay("Tovarine First", 640, 480);
        auto second = makeDisplay("Tovarine Second", 800, 600);
        const bool made = first && second && server_.monitors().size() == 3;
        platform::releaseAllVirtualDisplays();
        const bool released = server_.monitors().size() == 1 &&
                              server_.screenSize() == std::make_pair(kBaseWidth, kBaseHeight) &&
                              owners().empty() && first->displayID() == platform::kNullDisplayID;
        const bool refused = !makeDisplay("Tovarine Late", 320, 240);
        std::_Exit(made && released && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// However the displays end, nothing of ours stays on the root window once none is ours.
TEST_P(OwnershipTest, NoPropertyOfOursStaysOnceNoDisplayIsOurs) {
  enum class End { released, guardian, nextStart };
  for (const End end : {End::released, End::guardian, End::nextStart}) {
    SCOPED_TRACE(static_cast<int>(end));
    if (end == End::released) {
      auto display = makeDisplay("Tovarine Leaving", 640, 480);
      ASSERT_TRUE(display);
      display.reset();
    } else {
      const pid_t child = holdingChild(/*guarded=*/end == End::guardian);
      ASSERT_GT(child, 0);
      killAndReap(child);
      if (end == End::nextStart) platform::reclaimAbandonedVirtualDisplays();
    }
    std::vector<std::string> left;
    EXPECT_TRUE(platform::runMainUntil(
        [&] {
          left = ourRootProperties();
          return asAtFirst() && left.empty();
        },
        10))
        << fmt::format("left: {}", fmt::join(left, ", "));
  }
}

// A window wholly on the tablet is wholly on the screen once a killed owner's display is taken
// back, by its guardian or by the next start, with a window manager or without one.
TEST_P(OutputOwnershipTest, AWindowOnAKilledOwnersTabletComesBackWhollyOntoTheScreen) {
  namespace td = testing_display;
  struct Row {
    const char* name;
    bool guarded, managing;
  };
  const Row rows[] = {{"guardian", true, false},
                      {"next start", false, false},
                      {"guardian under openbox", true, true},
                      {"next start under openbox", false, true}};
  platform::x11::Connection& x = server_.x();
  td::WindowManager windowManager;
  const platform::x11::LayoutBox screen{0, 0, kBaseWidth, kBaseHeight};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.managing && !td::WindowManager::missing().empty()) {
      if (td::TestXServer::required(ServerKind::xorgDummy)) {
        FAIL() << td::WindowManager::missing();
      }
      GTEST_SKIP() << td::WindowManager::missing();
    }
    if (row.managing && !windowManager.running()) {
      ASSERT_EQ(windowManager.start(x, server_.displayName(), server_.childEnvironment()), "");
    }
    const pid_t child = holdingChild(row.guarded);
    ASSERT_GT(child, 0);
    const platform::x11::LayoutBox tablet{kBaseWidth, 0, 640, 480};
    const xcb_window_t window = td::openAppWindow(x, kBaseWidth + 200, 100, 300, 200);
    std::optional<td::WindowPlace> place;
    ASSERT_TRUE(platform::runMainUntil(
        [&] {
          place = td::windowPlace(x, window);
          return td::managed(x, window, row.managing) && place && td::within(place->outer, tablet);
        },
        10));

    killAndReap(child);
    if (!row.guarded) platform::reclaimAbandonedVirtualDisplays();
    EXPECT_TRUE(platform::runMainUntil(
        [&] {
          place = td::windowPlace(x, window);
          return asAtFirst() && place && td::within(place->outer, screen);
        },
        10))
        << "window at " << (place ? place->outer.x : -1) << "," << (place ? place->outer.y : -1);
    EXPECT_EQ(place->inner.width, 300u);
    xcb_destroy_window(x.get(), window);
  }
}

}  // namespace
