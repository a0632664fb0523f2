/*
 * Builds JPEG XL test files with libjxl's encoder: still pictures and animations, layered files
 * whose frames are cropped and saved into reference slots, files carrying an ICC profile, and a
 * bare header written bit by bit. The helpers are shared by all encoders. `setBasicInfo` declares
 * size, channels and colour before any frame is added, `setLossiness` chooses lossy or lossless
 * for a frame-settings object, and `finish` closes the input and collects the output, so it runs
 * last. Any failing library call throws `std::runtime_error` through `check`.
 */
#include "platform/graphics/support/jxl_encoding.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <algorithm>

#include <stdexcept>

namespace graphics_test {

namespace {

// Every library status passes through here, so a failed step throws with its name instead of
// producing a partial file.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("JPEG XL encoder: ") + what);
}

// Closing the input first tells the encoder that no more frames come, so output can complete. The
// buffer starts at 4096 bytes and doubles whenever more is needed: a 10000-byte result grows 4096,
// 8192, 16384 and is then trimmed to 10000. The written count is saved before each resize because
// resizing may move the data and leave `next` dangling.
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

// Interleaves the samples as RGB or RGBA bytes in pixel order, which matches the 3- or 4-channel
// UINT8 format given to `JxlEncoderAddImageFrame`; each cast keeps only the low 8 bits of a
// component.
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

// When alpha is present it is extra channel 0, so the optional extra channels are numbered from 1,
// or from 0 without alpha. Lossless coding keeps the original profile, and only lossy coding
// clears `uses_original_profile`. Without a profile, the colour encoding is declared as non-grey
// sRGB.
void setBasicInfo(JxlEncoder* encoder, JxlBasicInfo& info, int width, int height, bool alpha,
                  int extraChannels = 0, bool lossy = false, const Bytes* profile = nullptr) {
  info.xsize = static_cast<std::uint32_t>(width);
  info.ysize = static_cast<std::uint32_t>(height);
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.num_extra_channels = (alpha ? 1 : 0) + static_cast<std::uint32_t>(extraChannels);
  info.alpha_bits = alpha ? 8 : 0;
  info.uses_original_profile = lossy ? JXL_FALSE : JXL_TRUE;
  check(JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS, "basic info");
  if (profile) {
    check(JxlEncoderSetICCProfile(encoder, profile->data(), profile->size()) == JXL_ENC_SUCCESS,
          "profile");
  } else {
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
    check(JxlEncoderSetColorEncoding(encoder, &colour) == JXL_ENC_SUCCESS, "colour");
  }
  for (int i = 0; i < extraChannels; ++i) {
    JxlExtraChannelInfo extra;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_OPTIONAL, &extra);
    extra.bits_per_sample = 8;
    check(JxlEncoderSetExtraChannelInfo(encoder, (alpha ? 1 : 0) + i, &extra) == JXL_ENC_SUCCESS,
          "extra channel");
  }
}

// ICC header fields are big-endian, so they are read and written here one byte at a time.
std::uint32_t big32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

void putBig32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void setLossiness(JxlEncoderFrameSettings* settings, bool lossy) {
  if (lossy) {
    check(JxlEncoderSetFrameDistance(settings, 1.0f) == JXL_ENC_SUCCESS, "distance");
  } else {
    check(JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS, "lossless");
  }
}

}  // namespace

// The sRGB profile libjxl writes for a picture that names sRGB, read back through its decoder,
// with one tag more (signature and type "zzzz") holding `padding` bytes that do not repeat.
Bytes srgbProfile(std::size_t padding) {
  // The picture is encoded without a profile, so its colour encoding names sRGB. Decoding only up
  // to the colour-encoding event is enough to obtain the ICC profile libjxl derives from that
  // encoding.
  const Bytes picture = encodeJxl({{tiledPicture(8, 8, 4, false)}});
  JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
  check(JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_COLOR_ENCODING) == JXL_DEC_SUCCESS,
        "events");
  JxlDecoderSetInput(decoder.get(), picture.data(), picture.size());
  JxlDecoderCloseInput(decoder.get());
  check(JxlDecoderProcessInput(decoder.get()) == JXL_DEC_COLOR_ENCODING, "colour encoding");
  const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::size_t size = 0;
  check(JxlDecoderGetICCProfileSize(decoder.get(), &format, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
            JXL_DEC_SUCCESS,
        "profile size");
  Bytes icc(size);
  check(JxlDecoderGetColorAsICCProfile(decoder.get(), &format, JXL_COLOR_PROFILE_TARGET_DATA,
                                       icc.data(), size) == JXL_DEC_SUCCESS,
        "profile");
  // Header, tag count, the tags with their offsets moved past one more entry, the new entry.
  const std::uint32_t tags = big32(icc, 128);
  // The ICC header is 128 bytes and the tag count follows it, so the first 132 bytes are copied
  // and the count is raised by one.
  Bytes out(icc.begin(), icc.begin() + 132);
  putBig32(out, 128, tags + 1);
  // Each tag-table entry is 12 bytes: signature, offset and size. Because the table grows by one
  // entry, every data offset moves by 12; a tag at offset 300 becomes 312. `out.size() - 8` is the
  // offset field of the entry just copied.
  for (std::uint32_t i = 0; i < tags; ++i) {
    const std::size_t at = 132 + 12 * static_cast<std::size_t>(i);
    out.insert(out.end(), icc.begin() + static_cast<std::ptrdiff_t>(at),
               icc.begin() + static_cast<std::ptrdiff_t>(at + 12));
    putBig32(out, out.size() - 8, big32(icc, at + 4) + 12);
  }
  const std::size_t entry = out.size();
  // The new entry's offset and size are left as zero until the tag data is placed.
  out.insert(out.end(), {'z', 'z', 'z', 'z', 0, 0, 0, 0, 0, 0, 0, 0});
  out.insert(out.end(), icc.begin() + 132 + 12 * static_cast<std::ptrdiff_t>(tags), icc.end());
  // The new tag data starts on a 4-byte boundary.
  while (out.size() % 4 != 0)
    out.push_back(0);
  const std::size_t data = out.size();
  // The tag's own type signature is followed by four reserved zero bytes, and then the padding.
  out.insert(out.end(), {'z', 'z', 'z', 'z', 0, 0, 0, 0});
  // A linear congruential step, keeping bits 24 to 29 of the state, gives bytes from 0 to 63 that
  // do not form runs. From state 1 the state becomes 1103527590, which shifted right by 24 gives
  // 65, and 65 & 0x3f gives a first byte of 1.
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < padding; ++i) {
    state = state * 1103515245u + 12345u;
    out.push_back(static_cast<std::uint8_t>(state >> 24) & 0x3f);
  }
  // The tag's size covers its 8-byte type header plus the padding. Header bytes 0 to 3 then
  // receive the whole profile's new length.
  putBig32(out, entry + 4, static_cast<std::uint32_t>(data));
  putBig32(out, entry + 8, static_cast<std::uint32_t>(out.size() - data));
  putBig32(out, 0, static_cast<std::uint32_t>(out.size()));
  // Bytes 84 to 99 hold the profile ID, and all zeros there means no ID is given; an ID copied
  // from the old profile would no longer match the changed content.
  std::fill(out.begin() + 84, out.begin() + 100, 0);  // no profile identifier
  return out;
}

// Each layer becomes one frame of a bare codestream. A frame is cropped only when its layer does
// not cover the whole canvas. Each frame replaces pixels on top of the slot the previous layer was
// saved into, starting from slot 0. Extra channels receive the same blending and all-zero samples,
// one byte per pixel.
Bytes encodeLayeredJxl(int width, int height, const std::vector<JxlLayer>& layers, bool alpha,
                       int extraChannels, bool lossy) {
  check(!layers.empty(), "no layer");
  JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
  check(JxlEncoderUseContainer(encoder.get(), JXL_FALSE) == JXL_ENC_SUCCESS, "container");
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  setBasicInfo(encoder.get(), info, width, height, alpha, extraChannels, lossy);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  setLossiness(settings, lossy);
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

// With more than one frame, the animation runs at 10 ticks per second and each frame lasts one
// tick, which is 0.1 s; a single frame gets no frame header. The trailer is appended after the
// encoder's output.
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
  // The profile is built only when it is requested. Otherwise a null pointer is passed, and
  // `setBasicInfo` declares sRGB instead.
  const Bytes profile = sample.withProfile ? srgbProfile(sample.profilePadding) : Bytes();
  setBasicInfo(encoder.get(), info, first.width, first.height, sample.alpha, 0, sample.lossy,
               sample.withProfile ? &profile : nullptr);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  setLossiness(settings, sample.lossy);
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
  Bytes bytes = finish(encoder.get());
  bytes.insert(bytes.end(), sample.trailer.begin(), sample.trailer.end());
  return bytes;
}

// The codestream's size header in its long form: a flag for "not small", then each side as a
// selector of 3 (thirty bits follow) and the side less one, with an aspect ratio of 0 between
// them (the width is stored); then image metadata and transform data, both all defaults. Bits go
// into each byte from the lowest.
Bytes jxlHeaderOnly(std::uint32_t width, std::uint32_t height) {
  // These two bytes are the JPEG XL codestream signature.
  Bytes bytes{0xff, 0x0a};
  std::uint64_t pending = 0;
  int count = 0;
  // Writes `value` lowest bit first and fills each byte from its lowest bit, flushing a byte once
  // 8 bits are pending.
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
  // Sides are stored less one, so a side from 1 to 2^30 fits in the thirty bits.
  put(height - 1, 30);
  put(0, 3);  // no aspect ratio: the width follows
  put(3, 2);
  put(width - 1, 30);
  put(1, 1);  // image metadata: all defaults
  put(1, 1);  // transform data: all defaults
  // The fields above take 70 bits, so 6 are pending and 2 zero bits complete the ninth byte; with
  // the signature the header is 11 bytes, then 27 bytes with the zeros that follow.
  put(0, 8 - count);
  for (int i = 0; i < 16; ++i)
    bytes.push_back(0);
  return bytes;
}

}  // namespace graphics_test
