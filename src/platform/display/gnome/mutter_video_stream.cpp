#include "platform/display/gnome/mutter_video_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "platform/display/capture_buffer_pool.h"
#include "platform/display/capture_stream.h"
#include "platform/display/gnome/frame_changes.h"
#include "platform/display/gnome/held_buffers.h"

namespace platform {

namespace {

constexpr auto kNegotiationTimeout = std::chrono::seconds(15);
// The least the compositor can draw with while we hold the newest frame, and the most we ask for.
constexpr int kLeastBuffers = 3, kMostBuffers = 16;
// Buffers enough that the compositor always has one to draw into while we hold the newest
// frame and a capture at the default queue depth (the road's) holds all it may (its frames in
// flight and the one it compares with). The stream is made before any capture configures it.
int wantedBuffers(std::uint32_t width, std::uint32_t height) {
  const auto lent = capturePoolBufferCount(width, height, StreamConfiguration().queueDepth()) + 1;
  return std::clamp(static_cast<int>(lent) + 2, kLeastBuffers, kMostBuffers);
}
// Damage rectangles per frame beyond these are reported by the compositor as one that holds them.
constexpr int kDamageRegions = 16;

void initializePipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct MutterVideoStream::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  spa_hook coreListener{};
  std::uint32_t requestedWidth = 0, requestedHeight = 0;

  // Written on the loop's thread, read under the mutex.
  mutable std::mutex mutex;
  std::uint32_t width = 0, height = 0;
  bool negotiated = false;
  std::string failure;
  // Each of the compositor's buffers by our number for it, with our own mapping of its memory,
  // which whoever has a frame of it lent shares: the memory outlives the buffer's removal.
  struct Buffer {
    HeldBuffers::Buffer number = 0;  // what the buffer's user data points to
    pw_buffer* buffer = nullptr;
    std::shared_ptr<CaptureMapping> mapping;
    std::size_t dataOffset = 0;  // where the plane's data starts in the mapping
  };
  std::map<HeldBuffers::Buffer, Buffer> buffers;
  HeldBuffers::Buffer nextBuffer = 1;
  HeldBuffers held;
  // The newest frame, in the buffer `held` names.
  MutterVideoStream::FrameView latestView;
  std::shared_ptr<CaptureMapping> latestMapping;
  bool fresh = false;
  std::uint64_t arrived = 0;
  // What changed since the last read; unknown once a frame came without damage.
  PixelArea damage;
  bool damageKnown = true;
  std::function<void()> wake;

  ~State() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  void fail(std::string reason) {
    {
      std::lock_guard lock(mutex);
      if (failure.empty()) failure = std::move(reason);
    }
    wakeConsumer();
    pw_thread_loop_signal(loop, false);
  }

  void wakeConsumer() {
    std::function<void()> target;
    {
      std::lock_guard lock(mutex);
      target = wake;
    }
    if (target) target();
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<State*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->fail(fmt::format("The screen-cast stream failed: {}", error ? error : "no reason"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      self->fail("The screen-cast stream was closed");
    }
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<State*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
      self->fail("The screen-cast stream agreed on no raw video format");
      return;
    }
    if (info.format != SPA_VIDEO_FORMAT_BGRx || info.size.width != self->requestedWidth ||
        info.size.height != self->requestedHeight) {
      self->fail(fmt::format("The compositor offers {}x{} frames where {}x{} BGRx were asked for",
                             info.size.width, info.size.height, self->requestedWidth,
                             self->requestedHeight));
      return;
    }
    // Frames in shared memory we map ourselves, read where they lie: the encoder reads them
    // there. The damage the compositor reports spares comparing frames.
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(wantedBuffers(info.size.width, info.size.height), kLeastBuffers,
                                 kMostBuffers),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    constexpr int kRegionBytes = sizeof(spa_meta_region);
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(kRegionBytes * kDamageRegions, kRegionBytes,
                                 kRegionBytes * kDamageRegions)));
    pw_stream_update_params(self->stream, params, 2);
    {
      std::lock_guard lock(self->mutex);
      self->width = info.size.width;
      self->height = info.size.height;
      self->negotiated = true;
    }
    pw_thread_loop_signal(self->loop, false);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<State*>(data);
    pw_buffer* buffer = nullptr;
    // Only the newest frame matters; the damage of those passed over still counts.
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
      if (buffer) {
        self->takeIn(buffer, /*keep=*/false);
        pw_stream_queue_buffer(self->stream, buffer);
      }
      buffer = next;
    }
    if (!buffer) return;
    if (!self->takeIn(buffer, /*keep=*/true)) {
      pw_stream_queue_buffer(self->stream, buffer);
      return;
    }
    self->wakeConsumer();
  }

  // Counts a frame's damage and, when `keep`, makes it the newest frame; false (nothing
  // counted) for a chunk without its whole picture (a cursor-only update, or a corrupt one).
  bool takeIn(pw_buffer* buffer, bool keep) {
    const spa_buffer* spa = buffer->buffer;
    if (spa->n_datas < 1 || !spa->datas[0].chunk || !buffer->user_data) return false;
    const spa_data& plane = spa->datas[0];
    const auto number = *static_cast<const HeldBuffers::Buffer*>(buffer->user_data);
    pw_buffer* handBack = nullptr;
    {
      std::lock_guard lock(mutex);
      const auto known = buffers.find(number);
      if (known == buffers.end() || width == 0 || height == 0) return false;
      const Buffer& memory = known->second;
      const std::size_t row = std::size_t{width} * 4;
      const std::size_t stride = plane.chunk->stride > 0 ? std::size_t(plane.chunk->stride) : row;
      const std::size_t offset = plane.chunk->offset % std::max<std::uint32_t>(plane.maxsize, 1);
      const std::size_t needed = stride * (height - 1) + row;
      if (stride < row || plane.chunk->size < needed || offset + needed > plane.maxsize ||
          memory.dataOffset + plane.maxsize > memory.mapping->size ||
          (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
        return false;
      }
      PixelArea here;
      if (const spa_meta* meta = spa_buffer_find_meta(spa, SPA_META_VideoDamage)) {
        spa_meta_region* region = nullptr;
        spa_meta_for_each(region, meta) {
          if (!spa_meta_region_is_valid(region)) break;
          here = addDamage(here, region->region.position.x, region->region.position.y,
                           region->region.size.width, region->region.size.height, width, height);
        }
      }
      // No damage said is no promise that nothing changed.
      if (here.width == 0) {
        damageKnown = false;
      } else {
        damage = addDamage(damage, here.x, here.y, here.width, here.height, width, height);
      }
      ++arrived;
      if (!keep) return true;
      if (auto displaced = held.arrived(number)) {
        if (const auto gone = buffers.find(*displaced); gone != buffers.end()) {
          handBack = gone->second.buffer;
        }
      }
      latestView.pixels = memory.mapping->address + memory.dataOffset + offset;
      latestView.stride = stride;
      latestMapping = memory.mapping;
      fresh = true;
    }
    if (handBack) pw_stream_queue_buffer(stream, handBack);
    return true;
  }

  // A buffer the compositor made for the stream: mapped here, read-only, for as long as a frame
  // of it is lent, however long the compositor keeps it.
  static void onAddBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<State*>(data);
    const spa_buffer* spa = buffer->buffer;
    if (spa->n_datas < 1 || spa->datas[0].type != SPA_DATA_MemFd || spa->datas[0].fd < 0) {
      self->fail("The compositor's frames are not in shared memory");
      return;
    }
    const spa_data& plane = spa->datas[0];
    const std::size_t size = std::size_t{plane.mapoffset} + plane.maxsize;
    // Reading a mapping past the end of its file kills the process: a buffer shorter than it
    // says is refused.
    struct stat file {};
    if (fstat(static_cast<int>(plane.fd), &file) != 0 || file.st_size < 0 ||
        static_cast<std::uint64_t>(file.st_size) < size) {
      self->fail("The compositor's frame memory is smaller than it says");
      return;
    }
    void* address = mmap(nullptr, size, PROT_READ, MAP_SHARED, static_cast<int>(plane.fd), 0);
    if (address == MAP_FAILED) {
      self->fail(std::string("Cannot map the compositor's frame memory: ") + strerror(errno));
      return;
    }
    auto mapping = std::make_shared<CaptureMapping>();
    mapping->address = static_cast<std::uint8_t*>(address);
    mapping->size = size;
    std::lock_guard lock(self->mutex);
    const HeldBuffers::Buffer number = self->nextBuffer++;
    Buffer& entry = self->buffers[number];
    entry = {number, buffer, std::move(mapping), plane.mapoffset};
    buffer->user_data = &entry.number;
  }

  // The compositor takes a buffer away (a new format, or the stream's end): a frame of it still
  // lent is read on from our mapping, and the buffer is never handed back.
  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<State*>(data);
    if (!buffer->user_data) return;
    const auto number = *static_cast<const HeldBuffers::Buffer*>(buffer->user_data);
    buffer->user_data = nullptr;
    std::lock_guard lock(self->mutex);
    if (self->held.newest() == number) {
      self->fresh = false;
      self->latestMapping.reset();
    }
    self->held.removed(number);
    self->buffers.erase(number);
  }

  // A lend of `number` ended: the buffer goes back unless it is still held. From any thread; the
  // loop's lock comes before the mutex, as on its thread.
  void returned(HeldBuffers::Buffer number) {
    pw_thread_loop_lock(loop);
    pw_buffer* handBack = nullptr;
    {
      std::lock_guard lock(mutex);
      if (auto back = held.returned(number)) {
        const auto known = buffers.find(*back);
        if (known != buffers.end() && stream) handBack = known->second.buffer;
      }
    }
    if (handBack) pw_stream_queue_buffer(stream, handBack);
    pw_thread_loop_unlock(loop);
  }

  static void onCoreError(void* data, std::uint32_t id, int, int, const char* message) {
    auto* self = static_cast<State*>(data);
    if (id == PW_ID_CORE) {
      self->fail(fmt::format("PipeWire ended the connection: {}", message ? message : ""));
    }
  }
};

MutterVideoStream::MutterVideoStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

MutterVideoStream::~MutterVideoStream() {
  detach();
}

std::expected<std::unique_ptr<MutterVideoStream>, std::string> MutterVideoStream::connect(
    std::uint32_t node, std::uint32_t width, std::uint32_t height) {
  initializePipeWire();
  auto state = std::make_shared<State>();
  state->requestedWidth = width;
  state->requestedHeight = height;
  state->loop = pw_thread_loop_new("tovarine-screencast", nullptr);
  if (!state->loop) return std::unexpected("Cannot make a PipeWire loop");
  state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
  if (!state->context) return std::unexpected("Cannot make a PipeWire context");
  if (pw_thread_loop_start(state->loop) < 0) return std::unexpected("Cannot start PipeWire");

  pw_thread_loop_lock(state->loop);
  state->core = pw_context_connect(state->context, nullptr, 0);
  if (!state->core) {
    pw_thread_loop_unlock(state->loop);
    return std::unexpected("Cannot reach PipeWire");
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = State::onCoreError;
    return events;
  }();
  pw_core_add_listener(state->core, &state->coreListener, &coreEvents, state.get());
  state->stream = pw_stream_new(state->core, "Tovarine display",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!state->stream) {
    pw_thread_loop_unlock(state->loop);
    return std::unexpected("Cannot make a PipeWire stream");
  }
  static const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = State::onStateChanged;
    events.param_changed = State::onParamChanged;
    events.process = State::onProcess;
    events.add_buffer = State::onAddBuffer;
    events.remove_buffer = State::onRemoveBuffer;
    return events;
  }();
  pw_stream_add_listener(state->stream, &state->streamListener, &streamEvents, state.get());

  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle size = SPA_RECTANGLE(width, height);
  const spa_fraction none = SPA_FRACTION(0, 1);
  const spa_fraction most = SPA_FRACTION(60, 1);
  const auto* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &none, &most)));
  const int connected =
      pw_stream_connect(state->stream, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT), &format, 1);
  if (connected < 0) {
    pw_thread_loop_unlock(state->loop);
    return std::unexpected(fmt::format("Cannot connect to the screen-cast stream {}", node));
  }
  const auto deadline = std::chrono::steady_clock::now() + kNegotiationTimeout;
  std::string failure;
  bool negotiated = false;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      failure = state->failure;
      negotiated = state->negotiated;
    }
    if (!failure.empty() || negotiated) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
    pw_thread_loop_timed_wait(state->loop, static_cast<int>(seconds));
  }
  pw_thread_loop_unlock(state->loop);
  if (!failure.empty()) return std::unexpected(failure);
  if (!negotiated) return std::unexpected("The compositor did not agree on a format in time");
  return std::unique_ptr<MutterVideoStream>(new MutterVideoStream(std::move(state)));
}

std::uint32_t MutterVideoStream::width() const {
  std::lock_guard lock(state_->mutex);
  return state_->width;
}
std::uint32_t MutterVideoStream::height() const {
  std::lock_guard lock(state_->mutex);
  return state_->height;
}

void MutterVideoStream::attach(std::function<void()> wake) {
  bool hasFrame = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->wake = wake;
    hasFrame = state_->held.newest().has_value();
    if (hasFrame) {
      // A new consumer has seen nothing yet.
      state_->fresh = true;
      state_->damageKnown = false;
    }
  }
  if (hasFrame && wake) wake();
}

void MutterVideoStream::detach() {
  std::lock_guard lock(state_->mutex);
  state_->wake = nullptr;
}

bool MutterVideoStream::hasFreshFrame() const {
  std::lock_guard lock(state_->mutex);
  return state_->fresh && state_->held.newest();
}

std::optional<MutterVideoStream::LentFrame> MutterVideoStream::lendFrame() {
  // Hands the buffer back when the last copy of the hold goes; keeps the memory mapped till then.
  struct Lend {
    std::shared_ptr<State> state;
    HeldBuffers::Buffer number;
    std::shared_ptr<CaptureMapping> mapping;
    ~Lend() { state->returned(number); }
  };
  LentFrame frame;
  std::shared_ptr<Lend> lend;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fresh || !state_->latestMapping) return std::nullopt;
    const auto number = state_->held.lend();
    if (!number) return std::nullopt;
    state_->fresh = false;
    frame.view = state_->latestView;
    if (state_->damageKnown) frame.view.damage = state_->damage;
    state_->damage = {};
    state_->damageKnown = true;
    // Made in place: a moved-from lend would hand the buffer back too.
    lend.reset(new Lend{state_, *number, state_->latestMapping});
  }
  frame.hold = std::move(lend);
  return frame;
}

void MutterVideoStream::close() {
  pw_thread_loop_lock(state_->loop);
  // Said first: disconnecting reports a closed stream as well.
  state_->fail("The display was removed");
  {
    // The buffers go with the stream; frames still lent are read on from our mappings.
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
    state_->latestMapping.reset();
    state_->fresh = false;
  }
  if (state_->stream) {
    pw_stream_disconnect(state_->stream);
    pw_stream_destroy(state_->stream);
    state_->stream = nullptr;
  }
  pw_thread_loop_unlock(state_->loop);
}

std::uint64_t MutterVideoStream::framesArrived() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrived;
}

std::string MutterVideoStream::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

}  // namespace platform
