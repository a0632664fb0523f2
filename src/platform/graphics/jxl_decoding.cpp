// JPEG XL over libjxl's decoder, on the calling thread alone. libjxl gives no bound of its own on
// what it allocates or how long it works, so the file is read twice: first its headers alone,
// the colour profile's declared size, every declared size, the layers' work together and what
// decoding them costs checked against the limits, then, only when they all fit, its first frame
// shown.

#include <jxl/decode.h>
#include <jxl/memory_manager.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>

#include "platform/graphics/image_decoding_formats.h"
#include "platform/graphics/jxl_headers.h"

namespace platform::decoding {

namespace {

// What libjxl allocates through its memory manager is counted against a budget and refused past
// it. libjxl 0.7 routes only its decoder state there (a few kilobytes) and takes its planes from
// malloc, so the bounds that matter are the declared sizes checked below before any frame is
// decoded; the budget still caps whatever the manager does see.
struct Budget {
  std::uint64_t left = 0;
};

// Each block carries its size in front of it, at the alignment malloc gives.
constexpr std::size_t kBlockHead = alignof(std::max_align_t);

void* budgetedAlloc(void* opaque, std::size_t size) {
  auto* budget = static_cast<Budget*>(opaque);
  if (size > budget->left) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + kBlockHead));
  if (!block) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = size;
  budget->left -= size;
  return block + kBlockHead;
}

void budgetedFree(void* opaque, void* address) {
  if (!address) return;
  auto* block = static_cast<std::uint8_t*>(address) - kBlockHead;
  static_cast<Budget*>(opaque)->left += *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

struct DecoderDeleter {
  void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
using Decoder = std::unique_ptr<JxlDecoder, DecoderDeleter>;

// A decoder over the whole file, on this thread alone (no parallel runner), its own state drawn
// from `budget`.
Decoder makeDecoder(std::span<const std::uint8_t> bytes, Budget& budget, int events) {
  const JxlMemoryManager manager{&budget, budgetedAlloc, budgetedFree};
  Decoder decoder(JxlDecoderCreate(&manager));
  if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(decoder.get(), bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
    return nullptr;
  }
  JxlDecoderCloseInput(decoder.get());
  return decoder;
}

// Whether `bytesPerPixel` for each of `pixels`, beside `fixedBytes`, fits the working bound.
bool fitsWorkingMemory(std::uint64_t bytesPerPixel, std::uint64_t pixels,
                       const ImageDecodingLimits& limits, std::uint64_t fixedBytes = 0) {
  const std::uint64_t bound = workingMemoryBound(limits);
  if (fixedBytes > bound) return false;
  return pixels == 0 || bytesPerPixel <= (bound - fixedBytes) / pixels;
}

// What decoding a picture of a few layers costs at its peak, in bytes for each pixel of the
// canvas (or of its largest layer), the picture handed over included: measured in a release
// build as the peak resident size less the process's own, for lossy and lossless files of every
// such shape at 4 and 12 megapixels (and one layer of colour at 48), rounded up. A picture whose
// colours are stored as XYB is lossy; any other may be either, so it is charged the larger of
// the two. A single layer of colour is drawn a band at a time; one channel more makes libjxl
// hold the whole frame, and a lossy one more than that; layers keep the canvas so far beside the
// layer being decoded.
struct Charge {
  std::uint64_t xyb;
  std::uint64_t other;
};
// By layers (1 to 4), then colour alone or with one channel more (alpha), then 8 bits or deeper
// samples.
constexpr Charge kMeasuredBytesPerPixel[4][2][2] = {
    {{{8, 8}, {8, 19}}, {{43, 43}, {44, 44}}},
    {{{28, 28}, {28, 40}}, {{72, 72}, {74, 74}}},
    {{{40, 42}, {40, 62}}, {{91, 91}, {94, 94}}},
    {{{44, 52}, {45, 64}}, {{92, 92}, {95, 95}}},
};

// Each reference slot past the first that layers are saved into keeps one more canvas.
constexpr std::uint64_t kBytesPerPixelPerSlot = 16;

// Files of many layers or channels, which cameras do not make, are charged by planes of four-byte
// samples: layers drawn together keep the layer being decoded and the canvas so far, two planes
// for each colour channel with two layers, four with more (a fifth past 16 layers), and one more
// for each further reference slot; any channel besides the colours makes libjxl hold the whole
// frame, a plane for each colour channel and one more (two more again when layers are drawn
// together), and each such channel takes four planes more than a colour channel does. Fitted
// to the peaks of files of 1 to 16 layers and up to 255 channels more, the picture handed over
// added; never below a file of four layers of the same channels.
std::uint64_t manyPlanesBytesPerPixel(std::uint64_t colourChannels, std::uint64_t extraChannels,
                                      int layers, int slotsSaved, bool deep) {
  std::uint64_t colourPlanes = 0;
  if (layers > 1) {
    colourPlanes = (layers == 2 ? 2 : 4) + (layers > 16 ? 1 : 0) +
                   static_cast<std::uint64_t>(std::max(slotsSaved, 1) - 1);
  }
  std::uint64_t planes = colourChannels * colourPlanes;
  if (extraChannels > 0) {
    planes += colourChannels + 1 + (layers > 1 ? 2 : 0) + extraChannels * (colourPlanes + 4);
  }
  return std::max(std::max(planes, colourChannels + extraChannels + 1) * 4 + 4,
                  kMeasuredBytesPerPixel[3][extraChannels > 0][deep].other);
}

// What a picture is made of, as its headers tell.
struct Shape {
  std::uint64_t colourChannels = 0;
  std::uint64_t extraChannels = 0;
  bool deep = false;
  bool xyb = false;
};

// The whole cost of decoding a picture of this shape, in bytes a pixel.
std::uint64_t bytesPerPixel(const Shape& shape, int layers, int slotsSaved) {
  if (shape.extraChannels > 1 || layers > 4) {
    return manyPlanesBytesPerPixel(shape.colourChannels, shape.extraChannels, layers, slotsSaved,
                                   shape.deep);
  }
  const Charge& charge = kMeasuredBytesPerPixel[layers - 1][shape.extraChannels][shape.deep];
  return (shape.xyb ? charge.xyb : charge.other) +
         kBytesPerPixelPerSlot * static_cast<std::uint64_t>(std::max(slotsSaved, 1) - 1);
}

// libjxl decodes an embedded colour profile whole, with its entropy coding's state and a few
// copies, before anything else of the picture: measured at 8 to 8.6 bytes for each byte of the
// encoded profile (of 1 to 16 MB), so 10 are charged, within the working bound. Real profiles
// hold a few kilobytes, printers' a few megabytes; none is larger than this.
constexpr std::uint64_t kBytesPerProfileByte = 10;
constexpr std::uint64_t kMaxProfileBytes = std::uint64_t{8} << 20;

// The layers' work is counted in samples: each channel of a layer is decoded on its own, and a
// file of many channels works through all of them. Twice the pixel bound of an RGB picture.
constexpr std::uint64_t kMaxWorkSamplesPerPixel = 6;

// Frames before the first one shown (zero-duration layers of an animation) are drawn into it;
// real files have a handful.
constexpr int kMaxLayersOfFirstFrame = 256;

// What drawing the first frame shown takes, gathered from its layers' headers.
struct Layers {
  int count = 0;
  // Each layer is decoded at its own size and then laid on the whole canvas, so it costs the
  // larger of the two: a small layer over a large canvas costs the canvas.
  std::uint64_t work = 0;
  std::uint64_t largest = 0;
  // The reference slots (0 to 3) layers are saved into, one bit each.
  unsigned slots = 0;
};

// Reads the headers alone (no frame is decoded when no picture is asked for): the picture's
// declared size, its channels, and every layer that makes up the first frame shown, each of
// which libjxl decodes at its own size before it is drawn on the canvas. The layers' work
// together and what drawing them keeps are judged as each header arrives, so a file of many
// layers or channels is refused at the first one past a bound. Nothing for a picture within the
// limits.
std::optional<ImageDecodingFailure> inspect(std::span<const std::uint8_t> bytes,
                                            const ImageDecodingLimits& limits, Budget& budget) {
  // The colour profile is read before anything libjxl reports, so it is judged first, from
  // its declared size.
  const std::optional<std::uint64_t> profileBytes = jxlEncodedIccSize(bytes);
  if (!profileBytes) return ImageDecodingFailure::corrupt;
  if (*profileBytes > kMaxProfileBytes ||
      *profileBytes > workingMemoryBound(limits) / kBytesPerProfileByte) {
    return ImageDecodingFailure::exceedsLimits;
  }
  const std::uint64_t profileCost = *profileBytes * kBytesPerProfileByte;
  Decoder decoder = makeDecoder(bytes, budget, JXL_DEC_BASIC_INFO | JXL_DEC_FRAME);
  if (!decoder) return ImageDecodingFailure::exceedsLimits;
  // Layers are reported one by one, at their own sizes, only when not drawn together.
  if (JxlDecoderSetCoalescing(decoder.get(), JXL_FALSE) != JXL_DEC_SUCCESS)
    return ImageDecodingFailure::corrupt;
  Shape shape;
  std::uint64_t canvas = 0;
  Layers layers;
  const std::uint64_t maxWork =
      kMaxWorkSamplesPerPixel * std::min<std::uint64_t>(limits.maxPixels, 1ULL << 40);
  while (true) {
    switch (JxlDecoderProcessInput(decoder.get())) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS)
          return ImageDecodingFailure::corrupt;
        // Stored and turned upright: both must fit, as the limits may differ in width and
        // height.
        if (auto refusal = checkGeometry(info.xsize, info.ysize, limits)) return refusal;
        if (auto refusal = checkGeometry(info.ysize, info.xsize, limits)) return refusal;
        shape.colourChannels = info.num_color_channels;
        shape.extraChannels = info.num_extra_channels;
        shape.deep = info.bits_per_sample > 8 || info.exponent_bits_per_sample > 0;
        shape.xyb = !info.uses_original_profile;
        canvas = std::uint64_t{info.xsize} * info.ysize;
        if (!fitsWorkingMemory(bytesPerPixel(shape, 1, 1), canvas, limits, profileCost)) {
          return ImageDecodingFailure::exceedsLimits;
        }
        break;
      }
      case JXL_DEC_FRAME: {
        JxlFrameHeader header;
        if (JxlDecoderGetFrameHeader(decoder.get(), &header) != JXL_DEC_SUCCESS)
          return ImageDecodingFailure::corrupt;
        if (++layers.count > kMaxLayersOfFirstFrame) return ImageDecodingFailure::exceedsLimits;
        const JxlLayerInfo& layer = header.layer_info;
        if (auto refusal = checkGeometry(layer.xsize, layer.ysize, limits)) return refusal;
        const std::uint64_t pixels = std::uint64_t{layer.xsize} * layer.ysize;
        layers.work += std::max(pixels, canvas) * (shape.colourChannels + shape.extraChannels);
        if (layers.work > maxWork) return ImageDecodingFailure::exceedsLimits;
        layers.largest = std::max(layers.largest, pixels);
        layers.slots |= 1u << (layer.save_as_reference & 3);
        if (!fitsWorkingMemory(bytesPerPixel(shape, layers.count, std::popcount(layers.slots)),
                               std::max(canvas, layers.largest), limits, profileCost)) {
          return ImageDecodingFailure::exceedsLimits;
        }
        if (header.duration == 0 && !header.is_last) break;
        return std::nullopt;
      }
      case JXL_DEC_SUCCESS:
        // Every layer was seen without one that ends a shown frame.
        return ImageDecodingFailure::corrupt;
      case JXL_DEC_ERROR:
      case JXL_DEC_NEED_MORE_INPUT:
      default:
        return ImageDecodingFailure::corrupt;
    }
  }
}

}  // namespace

ImageDecodingResult decodeJxl(std::span<const std::uint8_t> bytes,
                              const ImageDecodingLimits& limits) {
  // The decoder's own state is a few kilobytes; a megabyte leaves room for later libraries
  // that route more through the manager, where the pixel bound takes over.
  Budget budget{workingMemoryBound(limits) + (std::uint64_t{1} << 20)};
  if (std::optional<ImageDecodingFailure> refusal = inspect(bytes, limits, budget))
    return std::unexpected(*refusal);

  Decoder decoder = makeDecoder(bytes, budget, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  if (!decoder) return std::unexpected(ImageDecodingFailure::exceedsLimits);
  // Pictures are turned upright as they are stored to be shown, and transparency comes as
  // straight alpha whatever the file holds, to be premultiplied here like every other format's.
  if (JxlDecoderSetKeepOrientation(decoder.get(), JXL_FALSE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS) {
    return std::unexpected(ImageDecodingFailure::corrupt);
  }
  // Eight bits of red, green, blue and alpha; an opaque picture gets an alpha of 255.
  const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  const auto fail = [&](ImageDecodingFailure failure) -> ImageDecodingResult {
    freeBuffer(pixels);
    return std::unexpected(failure);
  };
  while (true) {
    switch (JxlDecoderProcessInput(decoder.get())) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS)
          return fail(ImageDecodingFailure::corrupt);
        // Orientations 5 to 8 transpose the picture.
        const bool transposed = info.orientation >= JXL_ORIENT_TRANSPOSE;
        const std::uint32_t w = transposed ? info.ysize : info.xsize;
        const std::uint32_t h = transposed ? info.xsize : info.ysize;
        if (auto refusal = checkGeometry(w, h, limits)) return fail(*refusal);
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        const std::size_t size = static_cast<std::size_t>(width) * height * 4;
        std::size_t wanted = 0;
        if (pixels || width == 0 ||
            JxlDecoderImageOutBufferSize(decoder.get(), &format, &wanted) != JXL_DEC_SUCCESS ||
            wanted != size) {
          return fail(ImageDecodingFailure::corrupt);
        }
        pixels = allocateBuffer(size);
        if (!pixels) return fail(ImageDecodingFailure::exceedsLimits);
        if (JxlDecoderSetImageOutBuffer(decoder.get(), &format, pixels, size) != JXL_DEC_SUCCESS)
          return fail(ImageDecodingFailure::corrupt);
        break;
      }
      case JXL_DEC_FULL_IMAGE: {
        // The first frame shown, drawn on the canvas; later frames are never decoded.
        if (!pixels) return fail(ImageDecodingFailure::corrupt);
        const std::size_t count = static_cast<std::size_t>(width) * height;
        for (std::size_t i = 0; i < count; ++i)
          std::swap(pixels[i * 4], pixels[i * 4 + 2]);
        return adoptPixels(pixels, width, height,
                           premultiply(pixels, count) ? ImagePixelFormat::premultipliedBGRA
                                                      : ImagePixelFormat::opaqueBGRX);
      }
      case JXL_DEC_SUCCESS:
      case JXL_DEC_ERROR:
      case JXL_DEC_NEED_MORE_INPUT:
      default:
        return fail(ImageDecodingFailure::corrupt);
    }
  }
}

}  // namespace platform::decoding
