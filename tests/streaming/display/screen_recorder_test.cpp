/*
 * Tests ScreenRecorder's static helpers and its StreamOutput filter. The helpers size the video
 * writer, choose its colour settings and build the capture stream configuration. The size checks
 * show that the stream always captures at native pixel size while only the writer input is fitted
 * to a limit. The StreamOutput tests feed sample buffers with chosen attachments and check which
 * ones reach the callback. Only complete screen frames pass, and only after setSessionStarted.
 */
#include "streaming/screen_recorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace streaming {

// The recorder's private stream output, for the rows below.
struct ScreenRecorderAccess {
  using StreamOutput = ScreenRecorder::StreamOutput;
};

}  // namespace streaming

namespace {

using platform::FrameStatus;
using platform::SampleAttachments;
using streaming::FittedSize;
using streaming::ScreenRecorder;
using streaming::ScreenRecorderAccess;

TEST(ScreenRecorder, FitsTheWriterSizeIntoTheVideoLimit) {
  struct Case {
    std::int32_t scale;
    bool highQuality;
    double width, height;
    FittedSize fitted;
  };
  const Case cases[] = {
      {1, false, 1024, 768, {1024, 768}},    // fits as it is
      {1, false, 2560, 1440, {1920, 1080}},  // scaled down to 1080p
      {2, false, 1024, 768, {1440, 1080}},   // 2048 by 1536 pixels, bound by the height
      {1, false, 1080, 2340, {498, 1080}},   // portrait
      {1, true, 2560, 1440, {2560, 1440}},   // within 7680 by 4320
      {2, true, 5120, 2880, {7680, 4320}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenRecorder::fittedSize(c.scale, c.highQuality, c.width, c.height), c.fitted)
        << c.width << "x" << c.height << " scale " << c.scale;
  }
}

// Standard quality pairs h264 with a linear transfer and the 2020 matrix. High quality pairs hevc
// with the 709 transfer and the 709 matrix. Both use P3 primaries. The writer input built from the
// same flag must carry exactly those colour properties.
TEST(ScreenRecorder, PreparesTheVideoInputAtTheFittedSizeWithTheColourProperties) {
  using streaming::ColorPrimaries;
  using streaming::TransferFunction;
  using streaming::VideoCodec;
  using streaming::YCbCrMatrix;
  struct Case {
    bool highQuality;
    platform::DisplaySize source;
    VideoCodec codec;
    std::int32_t width, height;
    TransferFunction transfer;
    YCbCrMatrix matrix;
  };
  const Case cases[] = {
      {false,
       {1024, 768},
       VideoCodec::h264,
       1024,
       768,
       TransferFunction::linear,
       YCbCrMatrix::itu2020},
      {false,
       {2560, 1440},
       VideoCodec::h264,
       1920,
       1080,
       TransferFunction::linear,
       YCbCrMatrix::itu2020},
      {true,
       {2560, 1440},
       VideoCodec::hevc,
       2560,
       1440,
       TransferFunction::itu709_2,
       YCbCrMatrix::itu709_2},
  };
  for (const auto& c : cases) {
    const auto colours = ScreenRecorder::colorProperties(c.highQuality);
    EXPECT_EQ(colours.transferFunction, c.transfer) << c.highQuality;
    EXPECT_EQ(colours.colorPrimaries, ColorPrimaries::p3D65) << c.highQuality;
    EXPECT_EQ(colours.yCbCrMatrix, c.matrix) << c.highQuality;

    // Scale 1, so the expected width and height are the source size when it fits the limit, and
    // the fitted size otherwise.
    const auto input = ScreenRecorder::videoWriterInput(1, c.highQuality, c.source);
    EXPECT_EQ(input.outputSettings.codec, c.codec) << c.source.width;
    EXPECT_EQ(input.outputSettings.width, c.width) << c.source.width;
    EXPECT_EQ(input.outputSettings.height, c.height) << c.source.width;
    EXPECT_EQ(input.outputSettings.colorProperties, colours) << c.source.width;
    EXPECT_TRUE(input.expectsMediaDataInRealTime);
    // The stream captures the native size whatever the input is fitted to.
    const auto stream = ScreenRecorder::streamConfiguration(1, c.source, std::nullopt, false);
    EXPECT_EQ(stream.width(), std::uint32_t(c.source.width));
    EXPECT_EQ(stream.height(), std::uint32_t(c.source.height));

    // A StreamOutput made with a null callback still returns the input it was given, unchanged.
    const ScreenRecorderAccess::StreamOutput output(input, nullptr);
    EXPECT_EQ(output.videoInput(), input);
  }
}

// When no crop is given, the defaults are: best resolution, no source rect, 8-bit BGRA in sRGB, a
// queue of 8 frames, and a minimum interval of 1/60 s. That allows at most 60 frames a second.
TEST(ScreenRecorder, ConfiguresTheStreamForTheNativePixelSize) {
  auto standard = ScreenRecorder::streamConfiguration(1, {1024, 768}, std::nullopt, false);
  EXPECT_EQ(standard.captureResolution(), platform::CaptureResolution::best);
  EXPECT_EQ(standard.width(), 1024u);
  EXPECT_EQ(standard.height(), 768u);
  EXPECT_FALSE(standard.sourceRect());
  EXPECT_EQ(standard.pixelFormat(), platform::PixelFormat::bgra32);
  EXPECT_EQ(standard.colorSpaceName(), platform::ColorSpaceName::sRGB);
  EXPECT_EQ(standard.queueDepth(), 8u);
  EXPECT_EQ(standard.minimumFrameInterval().value, 1);
  EXPECT_EQ(standard.minimumFrameInterval().timescale, 60);

  // A device of 2560 by 1440 is captured at that size; only the writer is fitted.
  auto large = ScreenRecorder::streamConfiguration(1, {2560, 1440}, std::nullopt, false);
  EXPECT_EQ(large.width(), 2560u);
  EXPECT_EQ(large.height(), 1440u);

  // Whole points times the scale.
  auto scaled = ScreenRecorder::streamConfiguration(2, {512.7, 384.2}, std::nullopt, false);
  EXPECT_EQ(scaled.width(), 1024u);
  EXPECT_EQ(scaled.height(), 768u);

  const platform::DisplayRect crop{{10, 20}, {300, 200}};
  // With a crop, its size is passed as the size and the crop becomes the source rect. A true last
  // argument switches to 10-bit ARGB in Display P3.
  auto cropped = ScreenRecorder::streamConfiguration(1, crop.size, crop, true);
  EXPECT_EQ(cropped.sourceRect(), crop);
  EXPECT_EQ(cropped.width(), 300u);
  EXPECT_EQ(cropped.pixelFormat(), platform::PixelFormat::argb2101010);
  EXPECT_EQ(cropped.colorSpaceName(), platform::ColorSpaceName::displayP3);
}

// A buffer with no image and timestamp 0. Only its attachments and its valid flag matter to the
// filter.
std::shared_ptr<platform::SampleBuffer> sample(
    std::optional<std::vector<SampleAttachments>> attachments, bool valid = true) {
  return std::make_shared<platform::SampleBuffer>(nullptr, std::move(attachments), 0.0, valid);
}

// The one attachment the filter reads. The status is stored as an int64, which is the type the
// filter accepts.
SampleAttachments status(FrameStatus value) {
  return {{platform::kStreamFrameInfoStatus, std::int64_t(value)}};
}

// The gate is setSessionStarted. After it, a buffer passes only when it is valid, of screen type,
// and its first attachments dictionary holds an integer status equal to complete.
TEST(ScreenRecorderStreamOutput, PassesOnlyCompleteScreenFramesOnceStarted) {
  std::vector<std::shared_ptr<platform::SampleBuffer>> passed;
  ScreenRecorderAccess::StreamOutput output({},
                                            [&](const auto& buffer) { passed.push_back(buffer); });
  auto stream = platform::CaptureStream::make(
      platform::ContentFilter(platform::ShareableDisplay(1, {{0, 0}, {10, 10}})), {});
  const auto screen = platform::StreamOutputType::screen;

  // This same buffer is sent again at the end. It is dropped here and passed there, so the first
  // drop can only come from the session not having started.
  auto complete = sample(std::vector{status(FrameStatus::complete)});
  output.didOutputSampleBuffer(*stream, complete, screen);
  EXPECT_TRUE(passed.empty()) << "a frame before the stream started passed";

  output.setSessionStarted();
  struct Case {
    const char* what;
    std::shared_ptr<platform::SampleBuffer> buffer;
    platform::StreamOutputType type;
  };
  const Case dropped[] = {
      {"idle", sample(std::vector{status(FrameStatus::idle)}), screen},
      {"started", sample(std::vector{status(FrameStatus::started)}), screen},
      {"invalid", sample(std::vector{status(FrameStatus::complete)}, false), screen},
      {"no attachments", sample(std::nullopt), screen},
      {"empty attachments", sample(std::vector<SampleAttachments>{}), screen},
      {"no status", sample(std::vector{SampleAttachments{{"other", std::int64_t{0}}}}), screen},
      {"status not an integer",
       sample(std::vector{SampleAttachments{{platform::kStreamFrameInfoStatus, 0.0}}}), screen},
      {"audio", sample(std::vector{status(FrameStatus::complete)}),
       platform::StreamOutputType::audio},
  };
  for (const auto& c : dropped) {
    output.didOutputSampleBuffer(*stream, c.buffer, c.type);
    EXPECT_TRUE(passed.empty()) << c.what;
  }
  // Only the first attachments dictionary counts.
  auto laterComplete =
      sample(std::vector{status(FrameStatus::idle), status(FrameStatus::complete)});
  output.didOutputSampleBuffer(*stream, laterComplete, screen);
  EXPECT_TRUE(passed.empty());

  output.didOutputSampleBuffer(*stream, complete, screen);
  ASSERT_EQ(passed.size(), 1u);
  // The comparison is between pointers, so the very buffer given to the filter is the one handed
  // on.
  EXPECT_EQ(passed[0], complete);
}

}  // namespace
