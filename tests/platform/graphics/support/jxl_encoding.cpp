#include "platform/graphics/support/jxl_encoding.h"

#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <stdexcept>

namespace graphics_test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("JPEG XL encoder: ") + what);
}

}  // namespace

Bytes encodeJxl(const JxlSample& sample) {
  check(!sample.frames.empty(), "no frame");
  const Picture& first = sample.frames.front();
  JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
  check(JxlEncoderUseContainer(encoder.get(), sample.container) == JXL_ENC_SUCCESS, "container");
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = static_cast<std::uint32_t>(first.width);
  info.ysize = static_cast<std::uint32_t>(first.height);
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.num_extra_channels = sample.alpha ? 1 : 0;
  info.alpha_bits = sample.alpha ? 8 : 0;
  info.uses_original_profile = JXL_TRUE;
  info.orientation = static_cast<JxlOrientation>(sample.orientation);
  if (sample.frames.size() > 1) {
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  check(JxlEncoderSetBasicInfo(encoder.get(), &info) == JXL_ENC_SUCCESS, "basic info");
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
  check(JxlEncoderSetColorEncoding(encoder.get(), &colour) == JXL_ENC_SUCCESS, "colour");
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  check(JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS, "lossless");
  const JxlPixelFormat format{sample.alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  for (const Picture& frame : sample.frames) {
    if (sample.frames.size() > 1) {
      JxlFrameHeader header;
      JxlEncoderInitFrameHeader(&header);
      header.duration = 1;
      check(JxlEncoderSetFrameHeader(settings, &header) == JXL_ENC_SUCCESS, "frame header");
    }
    Bytes samples;
    for (const Rgba& c : frame.pixels) {
      samples.push_back(static_cast<std::uint8_t>(c.r));
      samples.push_back(static_cast<std::uint8_t>(c.g));
      samples.push_back(static_cast<std::uint8_t>(c.b));
      if (sample.alpha) samples.push_back(static_cast<std::uint8_t>(c.a));
    }
    check(JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()) ==
              JXL_ENC_SUCCESS,
          "frame");
  }
  JxlEncoderCloseInput(encoder.get());
  Bytes out(4096);
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  JxlEncoderStatus status;
  while ((status = JxlEncoderProcessOutput(encoder.get(), &next, &left)) ==
         JXL_ENC_NEED_MORE_OUTPUT) {
    const std::size_t written = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + written;
    left = out.size() - written;
  }
  check(status == JXL_ENC_SUCCESS, "output");
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// The codestream's size header in its long form: a flag for "not small", then each side as a
// selector of 3 (thirty bits follow) and the side less one, with an aspect ratio of 0 between
// them (the width is stored); then image metadata and transform data, both all defaults. Bits go
// into each byte from the lowest.
Bytes jxlHeaderOnly(std::uint32_t width, std::uint32_t height) {
  Bytes bytes{0xff, 0x0a};
  std::uint64_t pending = 0;
  int count = 0;
  const auto put = [&](std::uint64_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      pending |= ((value >> i) & 1) << count;
      if (++count == 8) {
        bytes.push_back(static_cast<std::uint8_t>(pending));
        pending = 0;
        count = 0;
      }
    }
  };
  put(0, 1);  // not small
  put(3, 2);  // height: thirty bits
  put(height - 1, 30);
  put(0, 3);  // no aspect ratio: the width follows
  put(3, 2);
  put(width - 1, 30);
  put(1, 1);  // image metadata: all defaults
  put(1, 1);  // transform data: all defaults
  put(0, 8 - count);
  for (int i = 0; i < 16; ++i)
    bytes.push_back(0);
  return bytes;
}

}  // namespace graphics_test
