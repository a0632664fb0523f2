/*
 * Runs VirtualScreen end to end against a real X server that each test starts: Xvfb, or a dummy
 * Xorg for RandR outputs. A device description is posted as a deviceConnected notification and
 * becomes a virtual display. An accepted description is announced through streamingMagicPacket,
 * the new display's ID is handed to the capture closure, and deviceDisconnected removes the
 * display again. The tests post notifications and then call flushPendingWork so the manager's
 * queued work is done before they assert. Observers record announcements and streaming notices.
 * Later suites add the active-display record, its TXT line, and a ScreenCapture, to check frames,
 * the queue they arrive on, and what happens when the server dies.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/display/display_queries.h"
#include "platform/display/screen_parameters.h"
#include "platform/display/support/x_test_server.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "streaming/magic_packet.h"
#include "streaming/notification_names.h"
#include "streaming/screen_capture.h"
#include "streaming/virtual_screen.h"
#include "support/recorder.h"

namespace {

using platform::Value;
using platform::VirtualDisplayBackendKind;
using testing_display::kBaseHeight;
using testing_display::kBaseWidth;

// Takes Values rather than typed fields so a test can send a wrong type, such as a number as the
// name or a fractional width. When ppi is nullopt the key is left out altogether.
std::shared_ptr<const streaming::MagicPacket> packet(Value name, Value width, Value height,
                                                     std::optional<Value> ppi) {
  Value::Dictionary dictionary{
      {"name", std::move(name)},
      {"screenSize",
       Value(Value::Dictionary{{"Width", std::move(width)}, {"Height", std::move(height)}})}};
  if (ppi) dictionary["ppi"] = *ppi;
  return streaming::MagicPacket::make(dictionary);
}

// A well-formed description: a text name, whole-number pixel sizes, and 132 ppi unless given.
std::shared_ptr<const streaming::MagicPacket> device(const std::string& name, int width, int height,
                                                     int ppi = 132) {
  return packet(Value(name), Value(width), Value(height), Value(ppi));
}

// Counts the engine's notifications and what the manager hands to the capture.
class VirtualScreenTest : public ::testing::Test {
 protected:
  // The RandR-output backend needs the dummy Xorg server; every other backend uses Xvfb. The
  // observers are added before the manager is made, so no announcement can come before they exist.
  // The announcement observer records 0 displays while screen_ is still null.
  void SetUp() override {
    const auto kind = backend() == VirtualDisplayBackendKind::randrOutput
                          ? testing_display::ServerKind::xorgDummy
                          : testing_display::ServerKind::xvfb;
    TOVARINE_NEED_X_SERVER(kind);
    server_.start(backend(), kind);
    auto center = platform::NotificationCenter::defaultCenter();
    tokens_.push_back(center->addObserver(
        streaming::streamingMagicPacket(), [this](const platform::Notification& notification) {
          std::lock_guard lock(mutex_);
          // Announcements can come from the manager's own work rather than from the test thread.
          // This is why they are recorded under the mutex that announcedCount also takes.
          announced_.push_back(notification.objectAs<const streaming::MagicPacket>());
          // The record is announced before its display exists.
          displaysWhenAnnounced_.push_back(screen_ ? screen_->virtualDisplays().size() : 0);
        }));
    tokens_.push_back(center->addObserver(streaming::deviceUsbStreaming(),
                                          [this](const platform::Notification&) { ++streaming_; }));
    screen_ = streaming::VirtualScreen::make();
    // Records each display ID the manager hands on. StreamingRoadTest replaces this with a closure
    // that starts a capture.
    screen_->setScreenId([this](std::uint32_t id) { captureRequests_.add(id); });
  }

  // The observers go first because they capture this and read screen_. The manager is destroyed
  // while its X server still runs, so it can remove its displays there.
  void TearDown() override {
    tokens_.clear();
    screen_.reset();
    server_.stop();
  }

  // StreamingRoadTest overrides this with its test parameter.
  virtual VirtualDisplayBackendKind backend() const {
    return VirtualDisplayBackendKind::randrMonitor;
  }

  // Flushing makes the description's display, or its refusal, final before the caller asserts.
  void connect(const std::shared_ptr<const streaming::MagicPacket>& description) {
    platform::NotificationCenter::defaultCenter()->post(streaming::deviceConnected(), description);
    screen_->flushPendingWork();
  }
  // As the channel's thread delivers a description: without waiting for its display.
  void post(const std::shared_ptr<const streaming::MagicPacket>& description) {
    platform::NotificationCenter::defaultCenter()->post(streaming::deviceConnected(), description);
  }
  // Flushes as connect does, so the removal has happened when this returns.
  void disconnect() {
    platform::NotificationCenter::defaultCenter()->post(streaming::deviceDisconnected());
    screen_->flushPendingWork();
  }

  std::vector<std::uint32_t> captureRequests() { return captureRequests_.entries(); }
  std::size_t announcedCount() {
    std::lock_guard lock(mutex_);
    return announced_.size();
  }

  testing_display::TestXServer server_;
  std::shared_ptr<streaming::VirtualScreen> screen_;
  std::vector<platform::ObserverToken> tokens_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const streaming::MagicPacket>> announced_;
  // One entry per announcement: the number of displays that existed at that moment. A 0 shows that
  // the announcement came before the display was made.
  std::vector<std::size_t> displaysWhenAnnounced_;
  testsupport::Recorder<std::uint32_t> captureRequests_;
  // Counts deviceUsbStreaming notifications. It is atomic because runMainUntil predicates read it
  // while the observer increments it.
  std::atomic<int> streaming_{0};
};

TEST_F(VirtualScreenTest, ADescriptionBecomesADisplayWhoseCaptureIsRequestedOnce) {
  auto description = device("iPad", 1024, 768, 132);
  connect(description);

  ASSERT_EQ(announcedCount(), 1u);
  EXPECT_EQ(announced_[0], description);
  // The first key is 0, and the counter counts the displays the session has made.
  EXPECT_EQ(displaysWhenAnnounced_[0], 0u);
  auto displays = screen_->virtualDisplays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays.at(0).number, 0);
  EXPECT_EQ(screen_->virtualDisplayCounter(), 1);
  const platform::DisplayID id = displays.at(0).display->displayID();
  EXPECT_EQ(platform::displayName(id), "Tovarine iPad");
  auto mode = platform::copyDisplayMode(id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, 1024u);
  EXPECT_EQ(mode->pixelHeight, 768u);
  // 1024 px at 132 ppi is 7.758 in, or 197.04 mm, giving 197. 768 px is 5.818 in, or 147.78 mm,
  // giving 148, so the millimetres are rounded.
  EXPECT_EQ(platform::displayScreenSize(id), (platform::DisplaySize{197, 148}));

  // The screen-parameter change the display caused hands it to the capture, once.
  ASSERT_TRUE(platform::runMainUntil([&] { return streaming_ > 0; }, 10));
  EXPECT_EQ(captureRequests(), std::vector<std::uint32_t>{id});
  // A display made from a description leaves screenIdentifier empty. Only displays made directly
  // set it.
  EXPECT_FALSE(screen_->screenIdentifier());
  // An unrelated monitor causes a second screen-parameter change. It must neither request the
  // capture again nor post a second streaming notice.
  ASSERT_TRUE(server_.addMonitor("Unrelated", 0, 0, 10, 10, 3, 3));
  std::atomic<bool> changed{false};
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      platform::kScreenParametersDidChangeNotification,
      [&](const platform::Notification&) { changed = true; });
  ASSERT_TRUE(platform::runMainUntil([&] { return changed.load(); }, 10));
  EXPECT_EQ(captureRequests().size(), 1u);
  EXPECT_EQ(streaming_, 1);
}

TEST_F(VirtualScreenTest, IncompleteDescriptionsAreIgnored) {
  // Each of these descriptions is missing a field or has one of the wrong type. None is announced,
  // and the X screen keeps its base size.
  connect(packet(Value("iPad"), Value(1024), Value(768), std::nullopt));  // no ppi
  connect(packet(Value(7), Value(1024), Value(768), Value(132)));         // name not a text
  connect(packet(Value("iPad"), Value(1024.5), Value(768), Value(132)));  // no screen size
  EXPECT_EQ(announcedCount(), 0u);
  EXPECT_TRUE(screen_->virtualDisplays().empty());
  EXPECT_FALSE(screen_->screenIdentifier());
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
}

// The first five cases fail the size check before any announcement. The sixth passes that check,
// is announced, and is then refused by the platform. That is why exactly one announcement is
// expected at the end.
TEST_F(VirtualScreenTest, ImpossibleScreensAreRefusedWithOneLineNamingTheDevice) {
  struct Case {
    std::shared_ptr<const streaming::MagicPacket> description;
    std::string line;
  };
  const std::string limits = "is outside 1x21 to 16384x16384\n";
  const Case cases[] = {
      {device("Tiny", 0, 768), "\"Tiny\": a screen of 0x768 pixels " + limits},
      {device("Huge", 1024, 16385), "\"Huge\": a screen of 1024x16385 pixels " + limits},
      {device("Negative", -5, 768), "\"Negative\": a screen of -5x768 pixels " + limits},
      // Frames are 20 pixels shorter than the screen: this one could never get one.
      {device("Flat", 1024, 20), "\"Flat\": a screen of 1024x20 pixels " + limits},
      {device("Esc\x1B[2J", 1024, 0), "\"Esc\\u{1B}[2J\": a screen of 1024x0 pixels " + limits},
      // Inside the limits, but more than the X server can grow to: the platform's reason.
      {device("Odd", 8000, 4000), "\"Odd\": The screen of "},
  };
  for (const Case& c : cases) {
    platform::LogCapture log;
    connect(c.description);
    const std::string text = log.text();
    EXPECT_TRUE(text.starts_with("Refused the description of device " + c.line)) << text;
    // Exactly one newline, so each refusal is one log line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  EXPECT_EQ(announcedCount(), 1u);  // only the one the platform refused was announced
  EXPECT_TRUE(screen_->virtualDisplays().empty());
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
}

// All 40 descriptions are queued before a single flush. Only the last one, 400 + 39 = 439 pixels
// wide, survives.
TEST_F(VirtualScreenTest, ABurstOfDescriptionsEndsWithTheNewestDisplayOnly) {
  // The channel's thread only queues descriptions; a burst collapses into the newest.
  for (int i = 0; i < 40; ++i) {
    platform::NotificationCenter::defaultCenter()->post(streaming::deviceConnected(),
                                                        device("Burst", 400 + i, 300));
  }
  screen_->flushPendingWork();
  auto displays = screen_->virtualDisplays();
  ASSERT_EQ(displays.size(), 1u);
  auto mode = platform::copyDisplayMode(displays.begin()->second.display->displayID());
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, 439u);
  // Fewer than 40 announcements shows that the queued descriptions collapsed rather than each
  // being built.
  EXPECT_LT(announcedCount(), 40u);
  // Two monitors: the server's base monitor and the one virtual display.
  EXPECT_EQ(server_.monitors().size(), 2u);
}

// While the builder is busy making a display (held here at its announcement), the session is
// described again, its channel ends and the next session describes itself: at the end only the
// next session's display remains.
TEST_F(VirtualScreenTest, ADescriptionAfterTheEndOfABusySessionGetsItsOwnDisplay) {
  // Each row runs on the same fixture. It ends with the display removed, so the next row starts
  // from none.
  struct Row {
    const char* name;
    int redescriptions;  // descriptions of session one queued behind the busy build
  };
  for (const Row& row :
       {Row{"redescribedTwice", 2}, Row{"redescribedOnce", 1}, Row{"notRedescribed", 0}}) {
    SCOPED_TRACE(row.name);
    connect(device("One", 1024, 768));
    ASSERT_EQ(screen_->virtualDisplays().size(), 1u);

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool entered = false;
    bool released = false;
    auto gate = platform::NotificationCenter::defaultCenter()->addObserver(
        streaming::streamingMagicPacket(), [&](const platform::Notification& notification) {
          auto announced = notification.objectAs<const streaming::MagicPacket>();
          // Only the 800-wide announcement is held. Any other announcement passes through at once,
          // so the gate closes once per row.
          if (!announced || announced->width() != 800) return;
          std::unique_lock lock(gateMutex);
          entered = true;
          gateChanged.notify_all();
          // Keeps the builder inside this announcement until the test sets released.
          gateChanged.wait(lock, [&] { return released; });
        });
    post(device("One", 800, 600));
    {
      std::unique_lock lock(gateMutex);
      ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
    }
    // Widths of 640 + i, so no redescription repeats another.
    for (int i = 0; i < row.redescriptions; ++i)
      post(device("One", 640 + i, 480));
    // Posted directly, not through disconnect(). Its flushPendingWork would wait for the build
    // that the gate is still holding.
    platform::NotificationCenter::defaultCenter()->post(streaming::deviceDisconnected());
    post(device("Two", 900, 700));
    {
      std::lock_guard lock(gateMutex);
      released = true;
    }
    gateChanged.notify_all();
    // Once released, the held build and everything queued behind it run to the end before the
    // checks.
    screen_->flushPendingWork();
    // Removed before the row's locals go out of scope, because the observer refers to them.
    gate.remove();

    auto displays = screen_->virtualDisplays();
    ASSERT_EQ(displays.size(), 1u);
    const platform::DisplayID id = displays.begin()->second.display->displayID();
    EXPECT_EQ(platform::displayName(id), "Tovarine Two");
    auto mode = platform::copyDisplayMode(id);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth, 900u);
    EXPECT_EQ(server_.monitors().size(), 2u);
    // Drops this local copy so the disconnect can free the display.
    displays.clear();
    disconnect();
    ASSERT_TRUE(screen_->virtualDisplays().empty());
  }
}

TEST_F(VirtualScreenTest, ARepeatedDescriptionReplacesTheSessionsDisplay) {
  // Two descriptions before any screen-parameter change: keys 0 and 1, but only the second
  // display remains, and only it is handed to the capture.
  connect(device("iPad", 1024, 768));
  const platform::DisplayID first = screen_->virtualDisplays().at(0).display->displayID();
  connect(device("iPad", 800, 600));
  ASSERT_EQ(announcedCount(), 2u);
  auto displays = screen_->virtualDisplays();
  ASSERT_EQ(displays.size(), 1u);
  // The second display takes key 1 even though key 0's display is gone. The counter stays at 2.
  ASSERT_EQ(displays.count(1), 1u);
  EXPECT_EQ(displays.at(1).number, 1);
  EXPECT_EQ(screen_->virtualDisplayCounter(), 2);
  const platform::DisplayID second = displays.at(1).display->displayID();
  auto mode = platform::copyDisplayMode(second);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, 800u);
  // The screen is the base width plus 800 only. The first display's 1024 columns were given back
  // when it was replaced.
  EXPECT_EQ(server_.screenSize(), std::make_pair(std::uint16_t(kBaseWidth + 800), kBaseHeight));
  EXPECT_EQ(server_.monitors().size(), 2u);
  // A display ID may be reused. Only when the IDs differ can the first one be checked to be gone.
  if (first != second) {
    EXPECT_FALSE(platform::copyDisplayMode(first));
  }
  ASSERT_TRUE(platform::runMainUntil([&] { return streaming_ > 0; }, 10));
  EXPECT_EQ(captureRequests(), std::vector<std::uint32_t>{second});

  // The same description again changes nothing and announces nothing.
  connect(device("iPad", 800, 600));
  EXPECT_EQ(announcedCount(), 2u);
  EXPECT_EQ(screen_->virtualDisplays().at(1).display->displayID(), second);

  // The end of the channel frees every key of the session (once nothing here holds it).
  displays.clear();
  disconnect();
  EXPECT_TRUE(screen_->virtualDisplays().empty());
  EXPECT_EQ(screen_->virtualDisplayCounter(), 0);
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
}

TEST_F(VirtualScreenTest, TheEndOfTheChannelRemovesTheDisplayAndTheCounterStaysAtZero) {
  // Disconnecting with nothing to remove leaves the counter at 0. So does the second disconnect
  // further down.
  disconnect();  // before any display
  EXPECT_EQ(screen_->virtualDisplayCounter(), 0);

  connect(device("iPad", 1024, 768));
  ASSERT_EQ(screen_->virtualDisplays().size(), 1u);
  disconnect();
  EXPECT_TRUE(screen_->virtualDisplays().empty());
  EXPECT_EQ(screen_->virtualDisplayCounter(), 0);
  EXPECT_FALSE(screen_->screenIdentifier());
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
  EXPECT_FALSE(server_.monitorNamed("Tovarine iPad"));
  disconnect();
  EXPECT_EQ(screen_->virtualDisplayCounter(), 0);

  // The next session starts at key 0 again, and an identical description is not "repeated".
  connect(device("iPad", 1024, 768));
  EXPECT_EQ(screen_->virtualDisplays().count(0), 1u);
  // After a disconnect, the same description is announced again: 2 announcements in all.
  EXPECT_EQ(announcedCount(), 2u);
}

TEST_F(VirtualScreenTest, ARefusedDisplayLeavesNothingBehind) {
  // 16384 passes the description's size check, so it is announced, and only then is it refused.
  connect(device("Wide", 16384, 768));  // wider than the test server can grow
  EXPECT_EQ(announcedCount(), 1u);
  EXPECT_TRUE(screen_->virtualDisplays().empty());
  EXPECT_EQ(screen_->virtualDisplayCounter(), 0);
  EXPECT_FALSE(screen_->screenIdentifier());
  EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
}

// Displays made directly take the next keys; the first change of screen parameters hands on
// only the newest, and a refused display changes nothing and says nothing.
TEST_F(VirtualScreenTest, DisplaysMadeDirectlyTakeTheNextKeys) {
  // Unlike descriptions, displays made here are never announced and set screenIdentifier to the
  // newest one.
  screen_->createDisplay("One", 320, 240, 132);
  screen_->createDisplay("Two", 640, 480, 132);
  auto displays = screen_->virtualDisplays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(platform::displayName(displays.at(0).display->displayID()), "Tovarine One");
  const platform::DisplayID second = displays.at(1).display->displayID();
  EXPECT_EQ(screen_->virtualDisplayCounter(), 2);
  EXPECT_EQ(screen_->screenIdentifier(), second);

  platform::LogCapture log;
  screen_->createDisplay("Wide", 16384, 768, 132);  // wider than the test server can grow
  // No log at all, where a refused description logs one line.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(screen_->virtualDisplays().size(), 2u);
  EXPECT_EQ(screen_->virtualDisplayCounter(), 2);
  EXPECT_EQ(screen_->screenIdentifier(), second);

  ASSERT_TRUE(platform::runMainUntil([&] { return streaming_ > 0; }, 10));
  EXPECT_EQ(captureRequests(), std::vector<std::uint32_t>{second});
  EXPECT_EQ(announcedCount(), 0u);
}

TEST_F(VirtualScreenTest, DisplayNamesFromDevicesAreCleanedUp) {
  // The newline and the \x01 are dropped, and the rest is cut. After the prefix, the name keeps 7
  // letters plus 48 of the 80 n's, 55 characters in all.
  connect(device("Bad\nName\x01" + std::string(80, 'n'), 320, 240));
  auto displays = screen_->virtualDisplays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(platform::displayName(displays.at(0).display->displayID()),
            "Tovarine BadName" + std::string(48, 'n'));
}

TEST_F(VirtualScreenTest, ADescriptionWithoutADensityGivesADisplayOfUnknownPhysicalSize) {
  connect(device("Flat", 320, 240, 0));
  auto displays = screen_->virtualDisplays();
  ASSERT_EQ(displays.size(), 1u);
  const platform::DisplayID id = displays.at(0).display->displayID();
  // ppi 0 gives an empty physical size, while the pixel mode is unaffected.
  EXPECT_EQ(platform::displayScreenSize(id), platform::DisplaySize{});
  auto mode = platform::copyDisplayMode(id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, 320u);
}

// The active displays are read when the manager is made.
class ActiveDisplaysTest : public VirtualScreenTest {};

// There are six monitors in all: the base one, Left with no physical size, Right at 169 mm, and
// three more. Only five are recorded, each described by its index, none as HiDPI.
TEST_F(ActiveDisplaysTest, RecordsTheFirstFiveWithTheirDensity) {
  ASSERT_TRUE(server_.addMonitor("Left", 0, 0, 640, 400, 0, 0));  // no physical size
  ASSERT_TRUE(server_.addMonitor("Right", 640, 0, 640, 400, 169, 106));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server_.addMonitor("More " + std::to_string(i), 0, 400, 100, 100, 26, 26));
  }
  // A new manager is needed, because the fixture's screen_ was made before these monitors existed.
  auto screen = streaming::VirtualScreen::make();
  auto displays = screen->activeDisplays();
  ASSERT_EQ(displays.size(), 5u);  // six monitors, five listed
  for (std::size_t i = 0; i < displays.size(); ++i) {
    EXPECT_EQ(displays[i].description, "Display #" + std::to_string(i));
    EXPECT_FALSE(displays[i].hiDPI);
  }
  auto byWidth = [&](std::int32_t width, std::int32_t ppi) {
    return std::count_if(displays.begin(), displays.end(), [&](const streaming::Resolution& r) {
      return r.width == width && r.ppi == ppi;
    });
  };
  EXPECT_EQ(byWidth(640, 0), 1);   // 0 mm gives no density rather than a trap
  EXPECT_EQ(byWidth(640, 96), 1);  // 640 px over 169 mm: 96.19, truncated
}

TEST_F(ActiveDisplaysTest, TheDisplayRecordListsKeysInAscendingOrder) {
  ASSERT_TRUE(server_.addMonitor("Second", 0, 0, 800, 600, 211, 158));
  auto screen = streaming::VirtualScreen::make();
  ASSERT_EQ(screen->activeDisplays().size(), 2u);
  platform::LogCapture log;
  // makeTXTRecord reports the record as one log line. The check below reads the keys from that
  // line.
  screen->makeTXTRecord(*screen->ns());
  const std::string line = log.text();
  // The keys in plain text order: height before hidpi, hidpi before name, and index 0 before index
  // 1 within each key.
  const std::vector<std::string> order = {"Set txtRecord --type=displays,",
                                          "height0=",
                                          "height1=",
                                          "hidpi0=0,",
                                          "hidpi1=0,",
                                          "name0=Display #0,",
                                          "name1=Display #1,",
                                          "ndisplays=2,",
                                          "ppi0=",
                                          "ppi1=",
                                          "width0=",
                                          "width1="};
  // Each part is searched for from the end of the previous match, so a key out of order is not
  // found.
  std::size_t at = 0;
  for (const auto& part : order) {
    const auto found = line.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << line;
    at = found + part.size();
  }
}

// The whole road: a description makes a display, the display is captured, changes reach the
// capture closure, and the end of the channel removes the display.
class StreamingRoadTest : public VirtualScreenTest,
                          public ::testing::WithParamInterface<VirtualDisplayBackendKind> {
 protected:
  VirtualDisplayBackendKind backend() const override { return GetParam(); }

  // The capture closure replaces the fixture's recorder, so captureRequests stays empty in these
  // tests.
  void SetUp() override {
    VirtualScreenTest::SetUp();
    if (IsSkipped()) return;
    capture_ = streaming::ScreenCapture::make();
    capture_->setCapturedBuffer([this](const std::shared_ptr<platform::SampleBuffer>& sample) {
      std::lock_guard lock(mutex_);
      frames_.push_back(sample);
    });
    screen_->setScreenId([capture = capture_](std::uint32_t id) { capture->startCapture(id); });
  }

  void TearDown() override {
    capture_.reset();
    VirtualScreenTest::TearDown();
  }

  std::size_t frameCount() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Callers use this only after frameCount reached at least 1.
  std::shared_ptr<platform::SampleBuffer> lastFrame() {
    std::lock_guard lock(mutex_);
    return frames_.back();
  }

  // Draws on whichever server shows the display.
  void fill(platform::DisplayID id, std::int16_t x, std::int16_t y, std::uint32_t rgb) {
    // locateDisplay gives the X display that shows the virtual display and its offset there. For
    // xvfbPerDisplay this is a server of its own.
    auto location = platform::locateDisplay(id);
    ASSERT_TRUE(location);
    auto connection = platform::x11::Connection::open(location->xDisplay);
    ASSERT_TRUE(connection);
    testing_display::TestXServer::fillRootOn(**connection, std::int16_t(location->x + x),
                                             std::int16_t(location->y + y), 30, 30, rgb);
  }

  // Four bytes a pixel in B, G, R order, read back as 0xRRGGBB. Example: filling with 0xff8000
  // stores 00 80 ff, which is read as 0xff8000.
  static std::uint32_t pixelAt(const platform::PixelBuffer& buffer, int x, int y) {
    const std::uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }

  std::shared_ptr<streaming::ScreenCapture> capture_;
  std::vector<std::shared_ptr<platform::SampleBuffer>> frames_;
};

TEST_P(StreamingRoadTest, CapturesOnlyChangedFramesAndCleansUpAtTheEnd) {
  connect(device("iPad", 320, 240));
  ASSERT_EQ(screen_->virtualDisplays().size(), 1u);
  const platform::DisplayID id = screen_->virtualDisplays().at(0).display->displayID();
  ASSERT_TRUE(platform::runMainUntil([&] { return frameCount() >= 1; }, 10));
  EXPECT_EQ(streaming_, 1);
  auto first = lastFrame();
  ASSERT_TRUE(first->imageBuffer());
  EXPECT_EQ(first->imageBuffer()->width(), 320u);
  EXPECT_EQ(first->imageBuffer()->height(), 240u);
  // Only a RandR monitor is a display the X server keeps the pointer out of.
  EXPECT_EQ(screen_->pointerKeptOut(), GetParam() == VirtualDisplayBackendKind::randrMonitor);

  // An idle display yields no frame.
  EXPECT_FALSE(platform::runMainUntil([&] { return frameCount() > 1; }, 0.3));

  fill(id, 100, 100, 0xff8000);
  // The 30x30 fill at (100, 100) covers (110, 110). A newer frame must show that colour there.
  ASSERT_TRUE(platform::runMainUntil(
      [&] {
        return frameCount() >= 2 && pixelAt(*lastFrame()->imageBuffer(), 110, 110) == 0xff8000u;
      },
      10));

  platform::LogCapture log;
  auto location = platform::locateDisplay(id);
  ASSERT_TRUE(location);
  // The connection is opened before the disconnect. For xvfbPerDisplay it is what shows afterwards
  // that the display's own server has stopped answering.
  auto shown = platform::x11::Connection::open(location->xDisplay);
  ASSERT_TRUE(shown);
  disconnect();
  EXPECT_TRUE(screen_->virtualDisplays().empty());
  EXPECT_FALSE(platform::copyDisplayMode(id));
  EXPECT_FALSE(screen_->pointerKeptOut());
  if (GetParam() != VirtualDisplayBackendKind::xvfbPerDisplay) {
    EXPECT_EQ(server_.screenSize(), std::make_pair(kBaseWidth, kBaseHeight));
    EXPECT_EQ(server_.shownOutputs().size(), 1u);
  } else {
    EXPECT_FALSE(testing_display::TestXServer::answers(**shown));
  }
  // The stream of the removed display ends by itself.
  EXPECT_TRUE(platform::runMainUntil([&] { return log.contains("Screen capture stopped: "); }, 10));
}

// Every backend runs the whole road. The lambda gives each instance a readable name.
INSTANTIATE_TEST_SUITE_P(EveryXBackend, StreamingRoadTest,
                         ::testing::Values(VirtualDisplayBackendKind::randrMonitor,
                                           VirtualDisplayBackendKind::randrOutput,
                                           VirtualDisplayBackendKind::xvfbPerDisplay),
                         [](const auto& info) {
                           // Any other value, which among these three is xvfbPerDisplay.
                           switch (info.param) {
                             case VirtualDisplayBackendKind::randrMonitor:
                               return "RandrMonitor";
                             case VirtualDisplayBackendKind::randrOutput:
                               return "RandrOutputOnDummyXorg";
                             default:
                               return "XvfbPerDisplay";
                           }
                         });

// Frames reach the closure on the serial queue of the recorder that captured them, never on the
// capture's own thread: one frame at a time, whatever the closure does with it.
TEST_F(VirtualScreenTest, FramesArriveOnTheRecordersOwnQueue) {
  auto capture = streaming::ScreenCapture::make();
  std::atomic<int> frames{0}, elsewhere{0};
  // A weak pointer, so the closure does not keep alive the capture it belongs to.
  capture->setCapturedBuffer([&, weak = std::weak_ptr(capture)](const auto&) {
    auto owner = weak.lock();
    // A frame counts as elsewhere when there is no recorder, or when it arrives on any queue other
    // than the recorder's named video queue.
    auto recorder = owner ? owner->screenRecorder() : std::nullopt;
    if (!recorder || !recorder->videoSampleBufferQueue->isCurrent() ||
        recorder->videoSampleBufferQueue->label() != "ScreenRecorder.VideoSampleBufferQueue") {
      ++elsewhere;
    }
    ++frames;
  });
  screen_->setScreenId([capture](std::uint32_t id) { capture->startCapture(id); });
  connect(device("iPad", 320, 240));
  ASSERT_EQ(screen_->virtualDisplays().size(), 1u);
  const platform::DisplayID id = screen_->virtualDisplays().at(0).display->displayID();
  ASSERT_TRUE(platform::runMainUntil([&] { return frames > 0; }, 10));
  auto location = platform::locateDisplay(id);
  ASSERT_TRUE(location);
  auto connection = platform::x11::Connection::open(location->xDisplay);
  ASSERT_TRUE(connection);
  // Two different colours, so each fill changes the screen and must bring at least one new frame.
  for (const std::uint32_t colour : {0x102030u, 0x405060u}) {
    const int before = frames;
    testing_display::TestXServer::fillRootOn(**connection, std::int16_t(location->x + 10),
                                             std::int16_t(location->y + 10), 30, 30, colour);
    ASSERT_TRUE(platform::runMainUntil([&] { return frames > before; }, 10));
  }
  EXPECT_EQ(elsewhere.load(), 0) << "of " << frames.load() << " frames";
  disconnect();
}

TEST_F(VirtualScreenTest, AKilledServerEndsTheCaptureButNotTheProcess) {
  auto capture = streaming::ScreenCapture::make();
  std::atomic<int> frames{0};
  capture->setCapturedBuffer([&](const auto&) { ++frames; });
  screen_->setScreenId([capture](std::uint32_t id) { capture->startCapture(id); });
  connect(device("iPad", 320, 240));
  ASSERT_TRUE(platform::runMainUntil([&] { return frames > 0; }, 10));

  platform::LogCapture log;
  // Kills the X server while the capture is running. The capture must notice, and "was lost" must
  // appear in the log.
  server_.server().sendSignal(SIGKILL);
  ASSERT_TRUE(platform::runMainUntil([&] { return log.contains("was lost"); }, 10));
  // The manager still works on; removing the display of a vanished server is harmless.
  disconnect();
  EXPECT_TRUE(screen_->virtualDisplays().empty());
}

}  // namespace
