#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/display/capture_stream.h"
#include "platform/display/display_types.h"
#include "platform/display/sample_buffer.h"
#include "platform/foundation/error.h"

namespace streaming {

// A capture request that could not be carried out; its text is all it says.
class RecordingError : public platform::Error {
 public:
  explicit RecordingError(std::string debugDescription)
      : debugDescription_(std::move(debugDescription)) {}
  std::string localizedDescription() const override { return debugDescription_; }
  std::string debugDescription() const override { return debugDescription_; }

 private:
  std::string debugDescription_;
};

enum class VideoCodec { h264, hevc };
enum class TransferFunction { linear, itu709_2 };
enum class ColorPrimaries { p3D65 };
enum class YCbCrMatrix { itu709_2, itu2020 };

struct VideoColorProperties {
  TransferFunction transferFunction = TransferFunction::linear;
  ColorPrimaries colorPrimaries = ColorPrimaries::p3D65;
  YCbCrMatrix yCbCrMatrix = YCbCrMatrix::itu2020;
  bool operator==(const VideoColorProperties&) const = default;
};

// The settings a video writer would be given for the captured display. No writer is ever made
// (frames leave as JPEG images); the settings are kept with the recorder.
struct VideoOutputSettings {
  VideoCodec codec = VideoCodec::h264;
  std::int32_t width = 0;
  std::int32_t height = 0;
  VideoColorProperties colorProperties;
  bool operator==(const VideoOutputSettings&) const = default;
};

struct VideoWriterInput {
  VideoOutputSettings outputSettings;
  bool expectsMediaDataInRealTime = true;
  bool operator==(const VideoWriterInput&) const = default;
};

// A pixel size, as `ScreenRecorder::fittedSize` gives it.
struct FittedSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const FittedSize&) const = default;
};

// A writer of the captured video. None is made here (frames leave as JPEG images), so the
// type is only named.
class AssetWriter;

// The capture of one display: a capture stream delivering on its own serial queue
// "ScreenRecorder.VideoSampleBufferQueue", through a StreamOutput that passes on complete
// frames only, once the stream has started. One queue per recorder: its closure is never called
// twice at once.
struct ScreenRecorder {
  using CapturedBuffer = std::function<void(const std::shared_ptr<platform::SampleBuffer>&)>;

 private:
  // Private to the recorder: only the capture starter, which turns the session on once the
  // stream has started, reaches into it (and the recorder's tests, through
  // ScreenRecorderAccess).
  class StreamOutput : public platform::CaptureStreamOutput {
   public:
    StreamOutput(VideoWriterInput videoInput, CapturedBuffer capturedBuffer)
        : videoInput_(std::move(videoInput)), capturedBuffer_(std::move(capturedBuffer)) {}

    // Samples pass from now on; turned on once the stream has started.
    void setSessionStarted() { sessionStarted_.store(true, std::memory_order_release); }
    bool sessionStarted() const { return sessionStarted_.load(std::memory_order_acquire); }
    const VideoWriterInput& videoInput() const { return videoInput_; }

    // Hands complete screen frames to the closure; drops every other sample.
    void didOutputSampleBuffer(platform::CaptureStream& stream,
                               const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                               platform::StreamOutputType type) override;

   private:
    VideoWriterInput videoInput_;
    std::atomic<bool> sessionStarted_{false};
    // Where a writer's session would begin and the sample it took last; no writer takes them.
    platform::MediaTime firstSampleTime_{};
    std::shared_ptr<platform::SampleBuffer> lastSampleBuffer_;
    CapturedBuffer capturedBuffer_;
  };

  friend class ScreenCapture;
  friend struct ScreenRecorderAccess;

 public:
  platform::DispatchQueuePtr videoSampleBufferQueue;
  // Always absent.
  std::shared_ptr<AssetWriter> assetWriter;
  VideoWriterInput videoInput;
  std::shared_ptr<StreamOutput> streamOutput;
  std::shared_ptr<platform::CaptureStream> stream;

  // Prepares the capture of `displayID` (not started). Blocks while it asks the display
  // servers, so it runs off the main queue. Throws RecordingError, or the platform's error.
  static ScreenRecorder make(platform::DisplayID displayID,
                             std::optional<platform::DisplayRect> cropRect, bool highQuality,
                             CapturedBuffer capturedBuffer);

  // The source in pixels, scaled down to fit 1920 by 1080 (7680 by 4320 when high quality),
  // truncated: the size the prepared video input is set to. The stream itself still captures
  // the native pixel size.
  static FittedSize fittedSize(std::int32_t scale, bool highQuality, double width, double height);
  static VideoColorProperties colorProperties(bool highQuality);
  // The video input prepared for a source of `sourceSize` points at `scale` pixels per point:
  // HEVC when high quality, else H.264, at the fitted size, with the colour properties, taking
  // media in real time.
  static VideoWriterInput videoWriterInput(std::int32_t scale, bool highQuality,
                                           platform::DisplaySize sourceSize);
  // The stream configuration for a source of `sourceSize` points at `scale` pixels per point.
  static platform::StreamConfiguration streamConfiguration(
      std::int32_t scale, platform::DisplaySize sourceSize,
      std::optional<platform::DisplayRect> cropRect, bool highQuality);
};

}  // namespace streaming
