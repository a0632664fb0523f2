#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/capture_backend.h"

namespace platform {

// The PipeWire video stream of a GNOME virtual monitor, asked for in BGRx at one fixed size;
// the compositor makes the monitor when the format is agreed and removes it when the stream
// goes. Frames are read where the compositor drew them, in shared memory this stream maps
// itself, and never copied: the newest frame's buffer is held (a monitor that does not change
// sends nothing, so a capture that starts late must still find the picture), a frame lent to a
// reader keeps its buffer from the compositor until the reader lets go of it (an encoder, after
// the encode), and a buffer goes back as soon as neither holds it. Whoever consumes the frames is
// woken when one arrives.
class MutterVideoStream {
 public:
  // Connects to the PipeWire node `node` and waits until the format is agreed.
  static std::expected<std::unique_ptr<MutterVideoStream>, std::string> connect(
      std::uint32_t node, std::uint32_t width, std::uint32_t height);
  ~MutterVideoStream();
  MutterVideoStream(const MutterVideoStream&) = delete;
  MutterVideoStream& operator=(const MutterVideoStream&) = delete;

  std::uint32_t width() const;
  std::uint32_t height() const;

  // One consumer at a time; `wake` runs on the stream's thread when a frame arrives (and at
  // once when a frame is already there).
  void attach(std::function<void()> wake);
  void detach();
  // The newest frame's rows as the compositor's buffer holds them, and what changed since the
  // frame lent before: the union of the damage the compositor reported for every frame in
  // between, or nothing where one of them came without it (the reader then compares).
  struct FrameView {
    const std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    std::optional<PixelArea> damage;
  };
  // A frame and its buffer, kept from the compositor while `hold` (or a copy of it) lives. Its
  // memory stays readable even when the compositor takes the buffer away meanwhile (a new format,
  // or the stream's end), or the stream goes: the hold keeps the mapping.
  struct LentFrame {
    FrameView view;
    std::shared_ptr<const void> hold;
  };
  // Whether a frame arrived since the last lend.
  bool hasFreshFrame() const;
  // The newest frame when one arrived since the last lend; none otherwise.
  std::optional<LentFrame> lendFrame();
  // Disconnects from the compositor whoever still holds the stream (the monitor goes with
  // it); a consumer then finds it ended.
  void close();
  // The whole frames the compositor has sent so far, the ones passed over for a newer included.
  std::uint64_t framesArrived() const;
  // Why the stream ended; empty while it runs.
  std::string failure() const;

  struct State;

 private:
  explicit MutterVideoStream(std::shared_ptr<State> state);
  // Shared with the frames lent out, which hand their buffers back through it.
  std::shared_ptr<State> state_;
};

}  // namespace platform
