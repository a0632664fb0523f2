#include "platform/display/x11/x11_capture.h"

#include <poll.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/display/capture_buffer_pool.h"
#include "platform/display/display_error.h"
#include "platform/display/display_queries.h"
#include "platform/display/display_registry.h"
#include "platform/display/frame_pacer.h"
#include "platform/display/stale_rows.h"
#include "platform/display/x11/cursor_image_reader.h"
#include "platform/display/x11/cursor_overlay.h"
#include "platform/display/x11/layout_follower.h"
#include "platform/display/x11/x_connection.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool intersects(const PixelArea& a, const xcb_rectangle_t& b) {
  return a.x < b.x + std::int32_t{b.width} && b.x < a.x + std::int32_t(a.width) &&
         a.y < b.y + std::int32_t{b.height} && b.y < a.y + std::int32_t(a.height);
}

class X11Capture final : public CaptureBackend {
 public:
  X11Capture(DisplayID id, CaptureBackendContext context)
      : id_(id),
        context_(std::move(context)),
        pool_(std::make_shared<CaptureBufferPool>(context_.signalWake)) {}

  ErrorPtr setUp() override;
  ErrorPtr loop() override;

 private:
  struct Events {
    bool damaged = false;
    bool geometryChanged = false;
    bool pointerMoved = false;
    bool cursorChanged = false;
  };

  ErrorPtr locate();
  // Why the connection to the server ended: a display that is a server of its own (Xvfb per
  // display) takes its server with it when released, which is the display's normal end.
  ErrorPtr connectionLost() const;
  void listenToThePointer();
  void handleEvents(Events& events);
  // Marks the rows a drawing changed as stale in every buffer; true when they are the display's.
  bool damageTouchesDisplay(const xcb_rectangle_t& area);
  // Learns where the pointer is now (and its image when it changed); true when the next frame
  // would show it otherwise than the last one did.
  bool pointerChangesThePicture(bool imageChanged);
  ErrorPtr grabAndDeliver(const CaptureBufferPool::Loan& loan);
  // Whether the screen holds the whole display now (the screen asked afresh).
  bool displayWithinScreen();

  const DisplayID id_;
  CaptureBackendContext context_;
  std::shared_ptr<CaptureBufferPool> pool_;
  // The pool's buffers as the X server knows them (shared-memory segments), by the pool's index.
  std::vector<xcb_shm_seg_t> segments_;
  std::unique_ptr<x11::Connection> x_;
  std::string xDisplay_;
  // The display is the whole screen of a server started for it.
  bool ownServer_ = false;
  PixelArea rect_;
  // Per pool buffer (by index), the rows that changed since it was last filled.
  std::vector<StaleRows> stale_;
  std::uint8_t damageEvent_ = 0;
  std::optional<std::uint8_t> randrEvent_;
  xcb_damage_damage_t damage_ = 0;

  // The pointer is drawn into every frame. Damage says nothing of it: XFixes tells when its
  // image changes and XInput 2's raw motion when a device moves it; a warp only a look finds.
  std::uint8_t xfixesEvent_ = 0;
  std::optional<std::uint8_t> xinputOpcode_;
  x11::CursorState cursor_;
  // Reads the cursor's image, bounded, on a connection of its own; made again after a failure.
  std::unique_ptr<x11::CursorImageReader> cursorImages_;
  // What of the pointer the last frame decided on shows: its footprint on the display, and the
  // image and place drawn there.
  struct Shown {
    PixelArea footprint;
    std::uint32_t serial = 0;
    std::int32_t x = 0, y = 0;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
  // Per pool buffer, the part of it a cursor was last drawn over: those rows are read again
  // before the buffer is filled anew, so a pointer that moved on leaves no trace.
  std::vector<std::optional<PixelArea>> drawnCursor_;
  // The frame due was asked for by the pointer alone, so rows nobody marked need no read.
  bool pointerChange_ = false;
};

ErrorPtr X11Capture::locate() {
  const DisplayID id = id_;
  auto location = locateDisplay(id);
  if (!location) return displayError(fmt::format("The display {} is not available", id));
  PixelArea rect{location->x, location->y, location->pixelWidth, location->pixelHeight};
  if (const auto& source = context_.configuration.sourceRect()) {
    auto mode = copyDisplayMode(id);
    const double scale = mode && mode->width ? double(mode->pixelWidth) / double(mode->width) : 1.0;
    const double sx = std::round(source->origin.x * scale);
    const double sy = std::round(source->origin.y * scale);
    const double sw = std::round(source->size.width * scale);
    const double sh = std::round(source->size.height * scale);
    if (!(sx >= 0 && sy >= 0 && sw >= 1 && sh >= 1 && sx + sw <= rect.width &&
          sy + sh <= rect.height)) {
      return displayError("The source rectangle lies outside the display");
    }
    rect = {rect.x + std::int32_t(sx), rect.y + std::int32_t(sy), std::uint32_t(sw),
            std::uint32_t(sh)};
  }
  if (!xDisplay_.empty() && location->xDisplay != xDisplay_) {
    return displayError("The display moved to another X server");
  }
  xDisplay_ = location->xDisplay;
  rect_ = rect;
  return nullptr;
}

ErrorPtr X11Capture::connectionLost() const {
  const auto record = DisplayRegistry::shared().find(id_, xDisplay_);
  if (ownServer_ && !record) {
    return displayError("The display ended, and its X server " + xDisplay_ +
                        " was stopped with it");
  }
  return displayError("The connection to the X server " + xDisplay_ + " was lost");
}

ErrorPtr X11Capture::setUp() {
  const StreamConfiguration& configuration = context_.configuration;
  if (auto error = checkCaptureConfiguration(configuration, /*canCrop=*/true)) return error;
  if (auto error = locate()) return error;
  if (auto error = checkCaptureSize(configuration, rect_.width, rect_.height)) return error;
  const auto record = DisplayRegistry::shared().find(id_, xDisplay_);
  ownServer_ = record && record->wholeScreen;

  auto connection = x11::Connection::open(xDisplay_);
  if (!connection) return displayError(connection.error());
  x_ = std::move(*connection);
  xcb_connection_t* c = x_->get();

  // Frames are handed on as BGRX: little-endian 32-bit pixels with 8-bit channels.
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = x_->screen();
  bool thirtyTwoBits = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) thirtyTwoBits = it.data->bits_per_pixel == 32;
  }
  bool channelsMatch = false;
  for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem > 0;
       xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
         xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen->root_visual) {
        channelsMatch = visual.data->red_mask == 0xff0000 && visual.data->green_mask == 0xff00 &&
                        visual.data->blue_mask == 0xff;
      }
    }
  }
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !thirtyTwoBits || !channelsMatch) {
    return displayError("The X screen's pixels are not 32-bit BGRX");
  }

  const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
  const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
  const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!shm || !shm->present || !damage || !damage->present || !xfixes || !xfixes->present) {
    return displayError("The X server lacks MIT-SHM, DAMAGE or XFIXES");
  }
  x11::Reply<xcb_shm_query_version_reply_t> shmVersion(
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!shmVersion || shmVersion->major_version < 1 ||
      (shmVersion->major_version == 1 && shmVersion->minor_version < 2)) {
    return displayError("The X server cannot share memory by descriptor (MIT-SHM 1.2)");
  }
  x11::Reply<xcb_xfixes_query_version_reply_t> xfixesVersion(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr));
  x11::Reply<xcb_damage_query_version_reply_t> damageVersion(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!xfixesVersion || !damageVersion) return displayError("The X server refused DAMAGE");
  damageEvent_ = damage->first_event;

  const std::size_t bytes = std::size_t{rect_.width} * rect_.height * 4;
  const std::uint32_t buffers =
      capturePoolBufferCount(rect_.width, rect_.height, configuration.queueDepth());
  for (std::uint32_t i = 0; i < buffers; ++i) {
    auto memory = makeSharedMemory("tovarine-capture", bytes);
    if (!memory) return memory.error();
    const int fd = memory->fd;
    auto segment = std::move(memory->mapping);
    const xcb_shm_seg_t id = xcb_generate_id(c);
    // xcb closes the descriptor once it is sent.
    if (!x_->check(xcb_shm_attach_fd_checked(c, id, fd, 0))) {
      return displayError("The X server refused the shared memory");
    }
    pool_->add(std::move(segment));
    segments_.push_back(id);
    stale_.emplace_back(rect_.height);
  }

  // Each drawing's rectangles come as events: knowing the changed rows then costs no round trip
  // (fetching an accumulated region would cost one a frame, before the grab could be sent), and
  // the server keeps no region that would have to be emptied.
  damage_ = xcb_generate_id(c);
  if (!x_->check(xcb_damage_create_checked(c, damage_, x_->root(),
                                           XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))) {
    return displayError("The X server refused to report damage");
  }

  xfixesEvent_ = xfixes->first_event;
  listenToThePointer();
  drawnCursor_.resize(segments_.size());

  // Follow the display when the layout changes (a monitor moved, removed or resized; the
  // screen resized under it).
  randrEvent_ = x_->randrFirstEvent();
  if (randrEvent_) {
    if (!x11::selectLayoutNotifications(*x_)) {
      return displayError("The X server refused to report layout changes");
    }
  } else {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (!x_->check(xcb_change_window_attributes_checked(c, x_->root(), XCB_CW_EVENT_MASK, &mask))) {
      return displayError("The X server refused to report layout changes");
    }
  }
  return nullptr;
}

void X11Capture::listenToThePointer() {
  xcb_connection_t* c = x_->get();
  xcb_xfixes_select_cursor_input(c, x_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  // Raw motion reaches the root window whatever window the pointer is over, and from XInput
  // 2.1 on whoever grabbed it (a window being dragged). A server without XInput 2 still gets
  // the pointer drawn, though only into frames that something else asked for.
  const auto* input = xcb_get_extension_data(c, &xcb_input_id);
  if (input && input->present) {
    x11::Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (version && version->major_version >= 2) {
      struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
      if (x_->check(xcb_input_xi_select_events_checked(c, x_->root(), 1, &mask.head))) {
        xinputOpcode_ = input->major_opcode;
      }
    }
  }
  pointerChangesThePicture(/*imageChanged=*/true);
}

void X11Capture::handleEvents(Events& events) {
  while (auto* raw = xcb_poll_for_event(x_->get())) {
    x11::Reply<xcb_generic_event_t> event(raw);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
      if (damageTouchesDisplay(notify->area)) events.damaged = true;
    } else if (type == XCB_CONFIGURE_NOTIFY ||
               (randrEvent_ && x11::isLayoutNotification(*event, *randrEvent_))) {
      events.geometryChanged = true;
    } else if (type == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
      events.cursorChanged = true;
    } else if (type == XCB_GE_GENERIC && xinputOpcode_) {
      const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
      if (generic->extension == *xinputOpcode_ && generic->event_type == XCB_INPUT_RAW_MOTION) {
        events.pointerMoved = true;
      }
    }
  }
}

bool X11Capture::pointerChangesThePicture(bool imageChanged) {
  xcb_connection_t* c = x_->get();
  if (imageChanged) {
    if (!cursorImages_) cursorImages_ = x11::CursorImageReader::open(xDisplay_);
    if (!cursorImages_ || !cursorImages_->read(cursor_)) {
      cursorImages_.reset();
      cursor_.pixels.clear();
    }
  }
  x11::Reply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, x_->root()), nullptr));
  if (pointer) {
    cursor_.onScreen = pointer->same_screen != 0;
    cursor_.x = pointer->root_x;
    cursor_.y = pointer->root_y;
  } else {
    cursor_.onScreen = false;
  }
  std::optional<Shown> now;
  if (auto footprint = x11::cursorFootprint(cursor_, rect_)) {
    now = Shown{*footprint, cursor_.serial, cursor_.x, cursor_.y};
  }
  if (now == shown_) return false;
  shown_ = now;
  return true;
}

bool X11Capture::damageTouchesDisplay(const xcb_rectangle_t& r) {
  if (!intersects(rect_, r)) return false;
  // Every buffer now lacks these rows, the one about to be filled included.
  const auto top = static_cast<std::uint32_t>(std::max<std::int32_t>(r.y - rect_.y, 0));
  const auto bottom = static_cast<std::uint32_t>(
      std::max<std::int32_t>(std::int32_t{r.y} + std::int32_t{r.height} - rect_.y, 0));
  for (StaleRows& rows : stale_)
    rows.mark(top, bottom);
  return true;
}

bool X11Capture::displayWithinScreen() {
  auto screen = x_->currentScreenSize();
  return screen && rect_.x >= 0 && rect_.y >= 0 &&
         std::int64_t{rect_.x} + rect_.width <= screen->width &&
         std::int64_t{rect_.y} + rect_.height <= screen->height;
}

ErrorPtr X11Capture::grabAndDeliver(const CaptureBufferPool::Loan& loan) {
  xcb_connection_t* c = x_->get();
  auto lease = pool_->lease(loan);
  // The buffer still holds the picture it was last filled with: only the rows changed since
  // then are read, each band into its place. The reads are sent together, and the last answer
  // is waited for first: the server answers in order, so the others are in by then and the
  // thread sleeps once for all of them rather than once for each.
  StaleRows& stale = stale_[loan.index];
  if (stale.bands().empty() && !pointerChange_) stale.markAll();  // a change whose rows are unknown
  if (auto& drawn = drawnCursor_[loan.index]) {
    stale.mark(static_cast<std::uint32_t>(drawn->y),
               static_cast<std::uint32_t>(drawn->y) + drawn->height);
    drawn.reset();
  }
  const std::size_t stride = std::size_t{rect_.width} * 4;
  // A buffer never has more bands than this (StaleRows joins them past it).
  std::array<xcb_shm_get_image_cookie_t, StaleRows::kMaxBands> cookies{};
  std::size_t sent = 0;
  for (const StaleRows::Band& band : stale.bands()) {
    cookies[sent++] = xcb_shm_get_image(c, x_->root(), static_cast<std::int16_t>(rect_.x),
                                        static_cast<std::int16_t>(rect_.y + std::int32_t(band.top)),
                                        static_cast<std::uint16_t>(rect_.width),
                                        static_cast<std::uint16_t>(band.bottom - band.top), ~0u,
                                        XCB_IMAGE_FORMAT_Z_PIXMAP, segments_[loan.index],
                                        static_cast<std::uint32_t>(band.top * stride));
  }
  bool complete = true;
  for (std::size_t i = sent; i-- > 0;) {
    xcb_generic_error_t* rawError = nullptr;
    x11::Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookies[i], &rawError));
    x11::Reply<xcb_generic_error_t> error(rawError);
    if (!reply) complete = false;
  }
  if (!complete) {
    stale.markAll();
    if (x_->hasError()) return nullptr;  // reported by the loop as a lost connection
    // While the user changes the layout the screen may for a moment not reach the display;
    // the change that follows (the display put back beside the screen) brings the next frame.
    if (!displayWithinScreen()) return nullptr;
    return displayError("The display's picture could not be read");
  }
  stale.clear();
  pointerChange_ = false;
  // Drawn over the rows read just now, so the buffer knows which of its rows it made up.
  drawnCursor_[loan.index] = x11::drawCursor(cursor_, rect_, loan.mapping->address, stride);
  context_.deliver(frameSample(
      std::make_shared<PixelBuffer>(rect_.width, rect_.height, std::size_t{rect_.width} * 4,
                                    PixelFormat::bgra32, loan.mapping->address, std::move(lease))));
  return nullptr;
}

// Sleeps in ppoll on the X connection and the wake descriptor. No wake-up is lost: events xcb
// already read into its own queue are taken in before every wait; events still in the socket
// are seen by the wait once the frame slot has opened, and before that the wait ends by the slot
// anyway; a buffer coming back rings the wake descriptor whenever the loop found none free, and
// a stop request rings it too.
ErrorPtr X11Capture::loop() {
  const auto interval = paceInterval(context_.configuration.minimumFrameInterval().seconds());
  FramePacer pacer(interval);
  bool pointerToExamine = false;
  bool cursorImageStale = false;
  // A pointer moving beside the display brings no frame, so no slot closes behind its looks:
  // they are spaced by themselves, or a fast mouse would cost a round trip per report.
  const auto lookInterval =
      std::max<Clock::duration>(interval, std::chrono::microseconds(1000000 / 60));
  Clock::time_point nextPointerLook{};
  const auto pointerLookAt = [&] { return std::max(pacer.nextSlot(), nextPointerLook); };
  pollfd descriptors[2] = {{xcb_get_file_descriptor(x_->get()), POLLIN, 0},
                           {context_.wakeFd, POLLIN, 0}};

  // Takes in every event xcb holds. Waiting for a reply makes xcb read events into its own
  // queue, where poll() cannot see them, so this runs before every wait as well as after.
  const auto absorbEvents = [&]() -> ErrorPtr {
    Events events;
    handleEvents(events);
    const bool geometryChanged = events.geometryChanged;
    if (events.damaged) pacer.changed();
    if (events.pointerMoved || events.cursorChanged) pointerToExamine = true;
    if (events.cursorChanged) cursorImageStale = true;
    if (x_->hasError()) {
      return connectionLost();
    }
    if (geometryChanged) {
      const PixelArea before = rect_;
      if (locate() != nullptr || rect_.width != before.width || rect_.height != before.height) {
        return displayError("The captured display is no longer available");
      }
      // The display may have moved: what the buffers hold says nothing about its new place,
      // and the picture there is another one.
      for (StaleRows& rows : stale_)
        rows.markAll();
      pacer.changed();
    }
    return nullptr;
  };

  while (!context_.stopRequested->load()) {
    xcb_flush(x_->get());
    if (auto error = absorbEvents()) return error;

    const auto now = Clock::now();
    // A warp (XWarpPointer, as applications do) moves the pointer without any raw motion, so
    // it is also looked at on the loop's own timer: at most once a frame interval, and a look
    // that finds it where it was drawn costs one round trip and brings no frame.
    if (!pointerToExamine && now >= nextPointerLook) pointerToExamine = true;
    // The pointer is looked at only once a frame may be taken: however often it moved, one
    // look (a round trip) per frame slot.
    if (pointerToExamine && now >= pointerLookAt()) {
      pointerToExamine = false;
      nextPointerLook = now + lookInterval;
      if (pointerChangesThePicture(std::exchange(cursorImageStale, false))) {
        if (!pacer.changePending()) pointerChange_ = true;
        pacer.changed();
      }
      continue;
    }
    const FramePacer::Decision decision = pacer.decide(now);
    bool waitingForBuffer = false;
    if (decision.step == FramePacer::Step::frame) {
      if (auto loan = pool_->acquire()) {
        if (auto error = grabAndDeliver(*loan)) return error;
        if (x_->hasError()) {
          return connectionLost();
        }
        pacer.frameTaken(now);
        continue;
      }
      waitingForBuffer = true;  // every buffer is out; a returning one wakes us
    } else if (decision.step == FramePacer::Step::idle) {
      context_.deliver(idleSample());
      pacer.idleReported();
      continue;
    }

    Clock::time_point wakeAt = waitingForBuffer ? FramePacer::never() : decision.wakeAt;
    wakeAt = std::min(wakeAt, pointerToExamine ? pointerLookAt() : nextPointerLook);
    // Before the next slot opens nothing the server says can bring a frame sooner, so its
    // events are left in the socket until then: the loop wakes at the slot, takes them all in
    // at once and grabs, instead of waking for each drawing as it is reported. No event is
    // lost to this: they wait in the socket, the wait ends by the slot at the latest, and a
    // lost connection (POLLHUP, POLLERR) ends it whatever is watched.
    const bool slotOpen = now >= pacer.nextSlot();
    descriptors[0].events = slotOpen ? POLLIN : 0;
    if (!slotOpen) wakeAt = std::min(wakeAt, pacer.nextSlot());
    timespec timeout{};
    const int ready = ppoll(descriptors, 2, pollTimeout(wakeAt, timeout), nullptr);
    if (ready < 0 && errno != EINTR) {
      return displayError(std::string("Waiting for the X server failed: ") + strerror(errno));
    }
    if ((descriptors[1].revents & POLLIN) != 0) context_.drainWake();
    if (context_.stopRequested->load()) break;
    if ((descriptors[0].revents & (POLLERR | POLLHUP)) != 0) {
      return connectionLost();
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CaptureBackend> makeX11Capture(DisplayID id, CaptureBackendContext context) {
  return std::make_unique<X11Capture>(id, std::move(context));
}

}  // namespace platform
