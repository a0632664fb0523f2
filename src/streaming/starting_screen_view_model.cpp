/*
 * Builds and wires the streaming engine behind the starting screen, and turns engine notifications
 * into published session state. make constructs the object under a shared pointer and only then
 * calls start, because start and registerObservers rely on weak_from_this, which is empty before a
 * shared owner exists. start creates the connector, then a frame road that reaches the connector's
 * current channel through a weak hold, then the virtual screen and the capture. It links a new
 * screen id to the start of capture, and each captured buffer to the road. Device state changes
 * move to the main queue through changeState.
 */
#include "streaming/starting_screen_view_model.h"

#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "streaming/notification_names.h"

namespace streaming {

std::shared_ptr<StartingScreenViewModel> StartingScreenViewModel::make() {
  return make(Options{});
}

std::shared_ptr<StartingScreenViewModel> StartingScreenViewModel::make(Options options) {
  // The constructor is private, so make_shared cannot reach it; the object is built with new and
  // handed straight to a shared pointer.
  std::shared_ptr<StartingScreenViewModel> coordinator(
      new StartingScreenViewModel(std::move(options)));
  coordinator->start();
  return coordinator;
}

StartingScreenViewModel::StartingScreenViewModel(Options options)
    : options_(std::move(options)), windowControl_(options_.windowControl) {}

StartingScreenViewModel::~StartingScreenViewModel() = default;

void StartingScreenViewModel::start() {
  peerConnector_ = Tetherable::make(options_.port, options_.retryDelay, options_.hub);
  // The road gets nullptr both when the connector is gone and when it has no connected channel.
  frameRoad_ = FrameRoad::make([connector = std::weak_ptr<Tetherable>(peerConnector_)] {
    auto peer = connector.lock();
    return peer ? peer->connectedChannel() : nullptr;
  });
  virtualScreen_ = VirtualScreen::make();
  screenCapture_ = ScreenCapture::make();

  std::weak_ptr<StartingScreenViewModel> weak = weak_from_this();
  screenCapture_->setCapturedBuffer([weak](const std::shared_ptr<platform::SampleBuffer>& sample) {
    if (auto self = weak.lock()) self->handleCapturedBuffer(sample);
  });
  // Held weakly: the manager lives inside the coordinator, and a strong hold would keep the
  // whole engine running after the starting screen let go of it.
  virtualScreen_->setScreenId([weak](std::uint32_t displayID) {
    if (auto self = weak.lock()) self->screenCapture_->startCapture(displayID);
  });
  registerObservers();
}

void StartingScreenViewModel::registerObservers() {
  auto center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<StartingScreenViewModel> weak = weak_from_this();
  // forward turns a member handler into an observer callback that captures only the weak pointer,
  // so no observer keeps the coordinator alive and a callback after its destruction does nothing.
  const auto forward = [weak](void (StartingScreenViewModel::*handler)()) {
    return [weak, handler](const platform::Notification&) {
      if (auto self = weak.lock()) (self.get()->*handler)();
    };
  };
  attachedObserver_ =
      center->addObserver(deviceUsbAttached(), forward(&StartingScreenViewModel::onDeviceAttached));
  detachedObserver_ =
      center->addObserver(deviceUsbDetached(), forward(&StartingScreenViewModel::onDeviceDetached));
  streamingObserver_ = center->addObserver(deviceUsbStreaming(),
                                           forward(&StartingScreenViewModel::onDeviceStreaming));
  disconnectedObserver_ = center->addObserver(
      deviceDisconnected(), forward(&StartingScreenViewModel::onDeviceDisconnected));
  magicPacketObserver_ =
      center->addObserver(streamingMagicPacket(), [weak](const platform::Notification& note) {
        if (auto self = weak.lock()) self->onMagicPacketReceived(note);
      });
  refusedObserver_ =
      center->addObserver(deviceDisplayRefused(), [weak](const platform::Notification& note) {
        // A refusal whose object is not a string is ignored. The reason is captured into the
        // main-queue task, so displayFailure is only written on the main queue.
        auto reason = note.objectAs<const std::string>();
        if (!reason) return;
        platform::DispatchQueue::main()->async([weak, reason] {
          if (auto self = weak.lock()) self->displayFailure = *reason;
        });
      });
}

void StartingScreenViewModel::changeState(DeviceStatus status,
                                          void (WindowControl::*windowAction)(),
                                          bool unlessDetached) {
  std::weak_ptr<StartingScreenViewModel> weak = weak_from_this();
  platform::DispatchQueue::main()->async([weak, status, windowAction, unlessDetached] {
    auto self = weak.lock();
    if (!self) return;
    // Every state change clears a pending failure, including one that the unlessDetached check
    // below then skips.
    if (self->displayFailure.get()) self->displayFailure = std::nullopt;
    // Example: after Detached, a late disconnect (Attached with unlessDetached) returns here,
    // leaving Detached and the window untouched.
    if (unlessDetached && self->deviceStatus.get() == DeviceStatus::Detached) return;
    // keptOut is true only for Connected, and only when a virtual screen exists and reports it. It
    // is published before deviceStatus so the new state never shows stale pointer information.
    const bool keptOut = status == DeviceStatus::Connected && self->virtualScreen_ &&
                         self->virtualScreen_->pointerKeptOut();
    if (self->pointerKeptOut.get() != keptOut) self->pointerKeptOut = keptOut;
    self->deviceStatus = status;
    if (self->windowControl_) (self->windowControl_.get()->*windowAction)();
  });
}

void StartingScreenViewModel::onDeviceAttached() {
  changeState(DeviceStatus::Attached, &WindowControl::restore);
}

void StartingScreenViewModel::onDeviceDetached() {
  changeState(DeviceStatus::Detached, &WindowControl::restore);
}

void StartingScreenViewModel::onDeviceStreaming() {
  changeState(DeviceStatus::Connected, &WindowControl::minimize);
}

void StartingScreenViewModel::onDeviceDisconnected() {
  // Unplugging a device ends its channel too, and that end may be reported after the unplugging:
  // it must not make an unplugged device look attached again.
  changeState(DeviceStatus::Attached, &WindowControl::restore, true);
}

void StartingScreenViewModel::onMagicPacketReceived(const platform::Notification& notification) {
  if (auto packet = notification.objectAs<const MagicPacket>()) {
    // A notification without a packet leaves the previous description in place. The atomic lets
    // the capture closure load it without a lock.
    magicPacket_.store(std::move(packet));
  }
}

void StartingScreenViewModel::handleCapturedBuffer(
    const std::shared_ptr<platform::SampleBuffer>& sample) {
  std::shared_ptr<const MagicPacket> packet = magicPacket_.load();
  // Frames captured before the first description arrives are dropped.
  if (!packet) return;  // no device described yet
  frameRoad_->capture(sample, std::move(packet));
}

void StartingScreenViewModel::sendFrame(const FrameGate::Frame& frame,
                                        const std::weak_ptr<StartingScreenViewModel>& coordinator) {
  std::weak_ptr<FrameRoad> road;
  // The coordinator is held only long enough to copy its road into a weak pointer; if it is
  // already gone, run receives an empty road.
  if (auto self = coordinator.lock()) road = self->frameRoad_;
  FrameRoad::run(frame, road);
}

FrameStatistics StartingScreenViewModel::frameStatistics() const {
  // frameRoad_ is set only in start, so this and setFrameReportHandler need an object built
  // through make.
  return frameRoad_->statistics();
}

void StartingScreenViewModel::setFrameReportHandler(
    std::function<void(const FrameReport&)> handler) {
  frameRoad_->setReportHandler(std::move(handler));
}

}  // namespace streaming
