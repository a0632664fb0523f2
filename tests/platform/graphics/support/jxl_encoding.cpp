#include "platform/graphics/support/jxl_encoding.h"

#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <stdexcept>

namespace graphics_test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("JPEG XL encoder: ") + what);
}

Bytes finish(JxlEncoder* encoder) {
  JxlEncoderCloseInput(encoder);
  Bytes out(4096);
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  JxlEncoderStatus status;
  while ((status = JxlEncoderProcessOutput(encoder, &next, &left)) == JXL_ENC_NEED_MORE_OUTPUT) {
    const std::size_t written = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + written;
    left = out.size() - written;
  }
  check(status == JXL_ENC_SUCCESS, "output");
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

Bytes rgbSamples(const Picture& picture, bool alpha) {
  Bytes samples;
  for (const Rgba& c : picture.pixels) {
    samples.push_back(static_cast<std::uint8_t>(c.r));
    samples.push_back(static_cast<std::uint8_t>(c.g));
    samples.push_back(static_cast<std::uint8_t>(c.b));
    if (alpha) samples.push_back(static_cast<std::uint8_t>(c.a));
  }
  return samples;
}

void setBasicInfo(JxlEncoder* encoder, JxlBasicInfo& info, int width, int height, bool alpha,
                  int extraChannels = 0) {
  info.xsize = static_cast<std::uint32_t>(width);
  info.ysize = static_cast<std::uint32_t>(height);
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.num_extra_channels = (alpha ? 1 : 0) + static_cast<std::uint32_t>(extraChannels);
  info.alpha_bits = alpha ? 8 : 0;
  info.uses_original_profile = JXL_TRUE;
  check(JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS, "basic info");
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
  check(JxlEncoderSetColorEncoding(encoder, &colour) == JXL_ENC_SUCCESS, "colour");
  for (int i = 0; i < extraChannels; ++i) {
    JxlExtraChannelInfo extra;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_OPTIONAL, &extra);
    extra.bits_per_sample = 8;
    check(JxlEncoderSetExtraChannelInfo(encoder, (alpha ? 1 : 0) + i, &extra) == JXL_ENC_SUCCESS,
          "extra channel");
  }
}

}  // namespace

Bytes encodeLayeredJxl(int width, int height, const std::vector<JxlLayer>& layers, bool alpha,
                       int extraChannels) {
  check(!layers.empty(), "no layer");
  JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
  check(JxlEncoderUseContainer(encoder.get(), JXL_FALSE) == JXL_ENC_SUCCESS, "container");
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  setBasicInfo(encoder.get(), info, width, height, alpha, extraChannels);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  check(JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS, "lossless");
  // The fastest effort: files of many channels are made in a test that is not about the encoder.
  check(JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1) ==
            JXL_ENC_SUCCESS,
        "effort");
  const JxlPixelFormat format{alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  const JxlPixelFormat extraFormat{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  int previousSlot = 0;
  for (const JxlLayer& layer : layers) {
    JxlFrameHeader header;
    JxlEncoderInitFrameHeader(&header);
    JxlLayerInfo& place = header.layer_info;
    place.have_crop = layer.x != 0 || layer.y != 0 || layer.picture.width != width ||
                      layer.picture.height != height;
    place.crop_x0 = layer.x;
    place.crop_y0 = layer.y;
    place.xsize = static_cast<std::uint32_t>(layer.picture.width);
    place.ysize = static_cast<std::uint32_t>(layer.picture.height);
    place.blend_info.blendmode = JXL_BLEND_REPLACE;
    place.blend_info.source = static_cast<std::uint32_t>(previousSlot);
    place.save_as_reference = static_cast<std::uint32_t>(layer.slot);
    previousSlot = layer.slot;
    check(JxlEncoderSetFrameHeader(settings, &header) == JXL_ENC_SUCCESS, "frame header");
    for (std::uint32_t channel = 0; channel < info.num_extra_channels; ++channel) {
      check(JxlEncoderSetExtraChannelBlendInfo(settings, channel, &place.blend_info) ==
                JXL_ENC_SUCCESS,
            "extra channel blending");
    }
    const Bytes samples = rgbSamples(layer.picture, alpha);
    check(JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()) ==
              JXL_ENC_SUCCESS,
          "layer");
    const Bytes zeros(layer.picture.pixels.size(), 0);
    for (int i = 0; i < extraChannels; ++i) {
      check(JxlEncoderSetExtraChannelBuffer(settings, &extraFormat, zeros.data(), zeros.size(),
                                            (alpha ? 1u : 0u) + static_cast<std::uint32_t>(i)) ==
                JXL_ENC_SUCCESS,
            "extra channel samples");
    }
  }
  return finish(encoder.get());
}

Bytes encodeJxl(const JxlSample& sample) {
  check(!sample.frames.empty(), "no frame");
  const Picture& first = sample.frames.front();
  JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
  check(JxlEncoderUseContainer(encoder.get(), sample.container) == JXL_ENC_SUCCESS, "container");
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.orientation = static_cast<JxlOrientation>(sample.orientation);
  if (sample.frames.size() > 1) {
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  setBasicInfo(encoder.get(), info, first.width, first.height, sample.alpha);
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
    const Bytes samples = rgbSamples(frame, sample.alpha);
    check(JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()) ==
              JXL_ENC_SUCCESS,
          "frame");
  }
  return finish(encoder.get());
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
