/*
 * Tests a view model that follows device notifications posted on the default notification center.
 * It moves its device status on the main queue, minimises or restores a window, keeps the latest
 * device description, publishes display failures and counts captured frames. Each test builds the
 * model through the fixture with a fake window, a reserved port and a hub of its own. Tests post
 * notifications, then run or drain the main queue before they check anything, because changes
 * never land on the posting thread. TearDown waits for frames to settle before it releases the
 * model.
 */
#include "streaming/starting_screen_view_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/coding/value.h"
#include "platform/dispatch/main_queue.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/tether/tl_error.h"
#include "streaming/notification_names.h"
#include "streaming/road/support/frames.h"
#include "streaming/road/support/window_fake.h"
#include "streaming/tether/support/device_peer.h"

namespace streaming {
namespace {

using platform::Value;

// Builds a description with the given name and screen size and a fixed ppi of 132. Tests compare
// the returned pointers by identity, so each call yields a distinct packet even for equal
// contents.
std::shared_ptr<const MagicPacket> device(const std::string& name, int width, int height) {
  return MagicPacket::make(Value::Dictionary{
      {"name", Value(name)},
      {"screenSize", Value(Value::Dictionary{{"Width", Value(width)}, {"Height", Value(height)}})},
      {"ppi", Value(132)}});
}

// Posts the name with no object attached, which is how the state notifications reach the model.
void post(const std::string& name) {
  platform::NotificationCenter::defaultCenter()->post(name);
}

// The coordinator without a device: its channel tries a port where nobody listens, on a hub of
// its own, so only the notifications the tests post move it.
class StartingScreenViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_shared<road::WindowFake>();
    model_ = make(window_);
  }

  void TearDown() override {
    // A test that already reset the model, as the destruction test does mid-way, must not wait
    // here on a null model.
    if (model_) {
      EXPECT_TRUE(road::waitForFramesToSettle(*model_));
    }
    model_.reset();
    // Runs blocks the model left on the main queue so they cannot reach into the next test.
    platform::drainMainQueue();
  }

  std::shared_ptr<StartingScreenViewModel> make(std::shared_ptr<WindowControl> window) {
    StartingScreenViewModel::Options options;
    options.windowControl = std::move(window);
    options.port = port_.port;
    options.retryDelay = 60;  // nothing repeats during a test
    // A fresh hub per model keeps device events from other tests away from it.
    options.hub = platform::TLUSBHub::make();
    return StartingScreenViewModel::make(std::move(options));
  }

  // Posts and waits until the main queue has carried the change out.
  void postAndSettle(const std::string& name, DeviceStatus expected) {
    post(name);
    // runMainUntil keeps running the main queue until the predicate holds and reports whether it
    // ever did. The drain then runs work still queued behind the state change before the caller
    // checks the window.
    ASSERT_TRUE(platform::runMainUntil([&] { return model_->deviceStatus.get() == expected; }));
    platform::drainMainQueue();
  }

  fakes::ReservedPort port_;
  std::shared_ptr<road::WindowFake> window_;
  std::shared_ptr<StartingScreenViewModel> model_;
};

TEST_F(StartingScreenViewModelTest, CreatingItBringsTheEngineToLife) {
  EXPECT_EQ(model_->deviceStatus.get(), DeviceStatus::Detached);
  EXPECT_FALSE(model_->magicPacket());
  ASSERT_TRUE(model_->peerConnector());
  EXPECT_EQ(model_->peerConnector()->port(), port_.port);
  EXPECT_TRUE(model_->virtualScreen());
  EXPECT_TRUE(model_->screenCapture());
  // Building the model alone must not touch the window.
  EXPECT_TRUE(window_->calls().empty());
}

TEST_F(StartingScreenViewModelTest, NotificationsMoveTheStateOnTheMainQueue) {
  // Shows the hop to the main queue: the status is still Detached right after posting and moves
  // only once the main queue runs.
  post(deviceUsbAttached());
  // Nothing changes on the posting thread.
  EXPECT_EQ(model_->deviceStatus.get(), DeviceStatus::Detached);
  EXPECT_TRUE(window_->calls().empty());
  ASSERT_TRUE(
      platform::runMainUntil([&] { return model_->deviceStatus.get() == DeviceStatus::Attached; }));
  EXPECT_EQ(window_->calls(), std::vector<std::string>{"restore"});

  window_->clear();
  // Each transition records exactly one window call: Attached restores, Connected minimises, and a
  // channel end drops Connected back to Attached with a restore.
  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  EXPECT_EQ(window_->calls(), std::vector<std::string>{"minimize"});

  window_->clear();
  postAndSettle(deviceDisconnected(), DeviceStatus::Attached);
  EXPECT_EQ(window_->calls(), std::vector<std::string>{"restore"});

  window_->clear();
  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  // Unplugging straight from Connected lands on Detached. Since the clear at 101, both the
  // minimise and the restore are recorded.
  postAndSettle(deviceUsbDetached(), DeviceStatus::Detached);
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"minimize", "restore"}));
}

TEST_F(StartingScreenViewModelTest, TheMinimisedWindowComesBackWhenStreamingEnds) {
  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  EXPECT_TRUE(window_->minimised());
  postAndSettle(deviceDisconnected(), DeviceStatus::Attached);
  EXPECT_FALSE(window_->minimised());

  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  EXPECT_TRUE(window_->minimised());
  postAndSettle(deviceUsbDetached(), DeviceStatus::Detached);
  EXPECT_FALSE(window_->minimised());
}

TEST_F(StartingScreenViewModelTest, AnUnpluggedDeviceStaysDetachedWhenItsChannelEndsAfterwards) {
  postAndSettle(deviceUsbAttached(), DeviceStatus::Attached);
  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  // Unplugging closes the channel; its end is reported after the unplugging.
  post(deviceUsbDetached());
  post(deviceDisconnected());
  // Both posts are queued before the drain, so the check sees the result of the pair in either
  // order, not an intermediate state.
  platform::drainMainQueue();
  EXPECT_EQ(model_->deviceStatus.get(), DeviceStatus::Detached);
  EXPECT_FALSE(window_->minimised());

  // The other order ends the same way.
  postAndSettle(deviceUsbAttached(), DeviceStatus::Attached);
  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  post(deviceDisconnected());
  post(deviceUsbDetached());
  platform::drainMainQueue();
  EXPECT_EQ(model_->deviceStatus.get(), DeviceStatus::Detached);

  // A device plugged in again is attached again.
  postAndSettle(deviceUsbAttached(), DeviceStatus::Attached);
}

TEST_F(StartingScreenViewModelTest, EveryChangeIsAnnouncedBeforeItHappens) {
  std::vector<DeviceStatus> seenBefore;
  // The callback reads the status while the change is announced. Recording Detached then Attached
  // means one announcement per change, each made while the old value still holds.
  auto subscription = model_->objectWillChange().subscribe(
      [&] { seenBefore.push_back(model_->deviceStatus.get()); });
  postAndSettle(deviceUsbAttached(), DeviceStatus::Attached);
  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  EXPECT_EQ(seenBefore,
            (std::vector<DeviceStatus>{DeviceStatus::Detached, DeviceStatus::Attached}));
}

TEST_F(StartingScreenViewModelTest, WithoutAWindowOnlyTheStateChanges) {
  model_.reset();
  // The old model is reset first so only one engine observes the notifications.
  model_ = make(nullptr);
  EXPECT_EQ(model_->windowControl(), nullptr);
  // The window actions of these changes have no window to go to: the state still follows.
  postAndSettle(deviceUsbAttached(), DeviceStatus::Attached);
  postAndSettle(deviceUsbStreaming(), DeviceStatus::Connected);
  postAndSettle(deviceDisconnected(), DeviceStatus::Attached);
  postAndSettle(deviceUsbDetached(), DeviceStatus::Detached);
}

TEST_F(StartingScreenViewModelTest, KeepsTheLatestDescription) {
  auto first = device("Tablet", 1024, 768);
  auto second = device("Tablet", 2048, 1536);
  auto center = platform::NotificationCenter::defaultCenter();
  // The description is stored synchronously on the posting thread, with no main-queue hop.
  center->post(streamingMagicPacket(), first);
  // Taken on the posting thread, at once.
  EXPECT_EQ(model_->magicPacket(), first);
  // Posts carrying a non-description object or no object are ignored and leave the stored packet
  // as it was.
  center->post(streamingMagicPacket(), std::make_shared<const int>(7));  // not a description
  center->post(streamingMagicPacket());
  EXPECT_EQ(model_->magicPacket(), first);
  center->post(streamingMagicPacket(), second);
  EXPECT_EQ(model_->magicPacket(), second);
  // A channel end does not clear the description, so the next stream can reuse it.
  post(deviceDisconnected());
  platform::drainMainQueue();
  EXPECT_EQ(model_->magicPacket(), second);  // kept after the channel ends
}

// A description no display can be made for leaves the tablet connected: the reason is
// published for the starting screen until the state next changes.
TEST_F(StartingScreenViewModelTest, ARefusedDescriptionIsPublishedUntilTheStateChanges) {
  struct Row {
    const char* name;
    const char* clearedBy;
    DeviceStatus after;
  };
  // The same failure must be cleared both by a channel end, which keeps the device Attached, and
  // by an unplug, which leaves it Detached. Each row posts its notification by its literal name.
  for (const Row& row : {Row{"channel ended", "com.device.disconnected", DeviceStatus::Attached},
                         Row{"unplugged", "com.deviceUsb.detached", DeviceStatus::Detached}}) {
    SCOPED_TRACE(row.name);
    postAndSettle(deviceUsbAttached(), DeviceStatus::Attached);
    // A 10x10 screen is outside the range in the expected message, so no display is made for it.
    // The status stays Attached and only displayFailure changes.
    platform::NotificationCenter::defaultCenter()->post(deviceConnected(),
                                                        device("Tablet", 10, 10));
    ASSERT_TRUE(platform::runMainUntil([&] { return model_->displayFailure.get().has_value(); }));
    EXPECT_EQ(*model_->displayFailure.get(),
              "a screen of 10x10 pixels is outside 1x21 to 16384x16384");
    EXPECT_EQ(model_->deviceStatus.get(), DeviceStatus::Attached);
    postAndSettle(row.clearedBy, row.after);
    EXPECT_EQ(model_->displayFailure.get(), std::nullopt);
  }
}

TEST(FrameSendFailureLine, IsTheErrorsDescriptionAndNothingForASentFrame) {
  struct Row {
    std::error_code error;
    std::optional<std::string> line;
  };
  // An empty error_code means the frame went out and yields no line. Any other error yields its
  // own message, so the expected texts are the standard POSIX descriptions.
  const Row rows[] = {
      {{}, std::nullopt},
      {platform::posixError(ECANCELED), "Operation canceled"},
      {platform::posixError(EPIPE), "Broken pipe"},
      {platform::posixError(ECONNRESET), "Connection reset by peer"},
  };
  for (const Row& row : rows) {
    // The error's message is streamed so a failing row can be told apart.
    EXPECT_EQ(frameSendFailureLine(row.error), row.line) << row.error.message();
  }
}

TEST_F(StartingScreenViewModelTest, FramesBeforeADescriptionAreDroppedSilently) {
  platform::LogCapture log;
  // With no description stored, the frame is neither counted nor logged.
  model_->handleCapturedBuffer(road::solidSample(320, 480, 0xFF0000));
  platform::drainMainQueue();
  EXPECT_EQ(model_->frameStatistics().captured, 0u);
  EXPECT_EQ(log.text(), "");
}

TEST_F(StartingScreenViewModelTest, AFrameWithoutAChannelIsEncodedAndDropped) {
  // A 320x480 description makes the same-sized sample encodable. With no listener on the port
  // there is no channel, so the frame counts as captured and unsent.
  platform::NotificationCenter::defaultCenter()->post(streamingMagicPacket(),
                                                      device("Tablet", 320, 480));
  platform::LogCapture log;
  model_->handleCapturedBuffer(road::solidSample(320, 480, 0xFF0000));
  ASSERT_TRUE(platform::runMainUntil([&] { return model_->frameStatistics().unsent == 1; }));
  const auto statistics = model_->frameStatistics();
  EXPECT_EQ(statistics.captured, 1u);
  EXPECT_EQ(statistics.sent, 0u);
  // The size line, and nothing about the missing channel.
  const std::string lines = log.text();
  EXPECT_TRUE(lines.starts_with("size of image in KB: ")) << lines;
  // Exactly one newline means the size line is the only thing logged.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

TEST_F(StartingScreenViewModelTest, DestroyingItStopsTheWholeEngine) {
  // Weak pointers watch the channel, virtual screen and capture without keeping them alive after
  // the reset.
  std::weak_ptr<Tetherable> channel = model_->peerConnector();
  std::weak_ptr<VirtualScreen> screens = model_->virtualScreen();
  std::weak_ptr<ScreenCapture> capture = model_->screenCapture();
  std::weak_ptr<StartingScreenViewModel> weak = model_;
  model_.reset();
  // The model itself dies at once. Its parts may linger only while a connection attempt finishes
  // on another thread, which is why the wait below polls.
  EXPECT_TRUE(weak.expired());
  // A connection attempt finishing on the channel's thread may hold the channel for a moment,
  // never for good.
  EXPECT_TRUE(platform::runMainUntil(
      [&] { return channel.expired() && screens.expired() && capture.expired(); }));

  // Its observers went with it.
  post(deviceUsbAttached());
  // With the old model gone, these posts must produce no window calls.
  post(deviceUsbStreaming());
  platform::drainMainQueue();
  EXPECT_TRUE(window_->calls().empty());

  // Showing the starting screen again makes one new engine.
  model_ = make(window_);
  postAndSettle(deviceUsbAttached(), DeviceStatus::Attached);
  EXPECT_EQ(window_->calls(), std::vector<std::string>{"restore"});
}

TEST_F(StartingScreenViewModelTest, TheDescriptionIsSwappedWhileFramesReadIt) {
  // Captures the per-frame size lines so they do not flood the test output.
  platform::LogCapture quiet;  // one size line per frame that got through
  auto small = device("Small", 320, 480);
  auto other = device("Other", 320, 480);
  auto center = platform::NotificationCenter::defaultCenter();
  center->post(streamingMagicPacket(), small);
  std::atomic<bool> stop{false};
  // The writer alternates the two descriptions as fast as it can while the main thread reads the
  // description and feeds frames. Every read must return one of the two whole packets.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      center->post(streamingMagicPacket(), i % 2 ? small : other);
  });
  auto sample = road::solidSample(16, 16, 0x00FF00);
  for (int i = 0; i < 2000; ++i) {
    auto packet = model_->magicPacket();
    EXPECT_TRUE(packet == small || packet == other);
    model_->handleCapturedBuffer(sample);
  }
  stop = true;
  writer.join();
  // Every one of the 2000 frames is counted as captured, whichever description it met.
  EXPECT_EQ(model_->frameStatistics().captured, 2000u);
}

}  // namespace
}  // namespace streaming
