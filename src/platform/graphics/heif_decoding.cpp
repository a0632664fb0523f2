// HEIF and AVIF over libheif (its own HEVC decoder, dav1d on our settings for AV1). The file's
// boxes are read first (heif_boxes.h) and what decoding its primary picture takes is judged from
// them, every coded picture's true size and the work of every grid and tile, so that libheif only
// ever sees a file within the limits; then the picture is decoded and handed over as ours.

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/graphics/heif_av1_decoder.h"
#include "platform/graphics/heif_boxes.h"
#include "platform/graphics/image_decoding_formats.h"

namespace platform::decoding {

namespace {

struct ContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

using heif::fourcc;
using heif::Heif;
using heif::isPicture;
using heif::joined;
using heif::kAuxiliaryOf;
using heif::kAv1;
using heif::kDerivedFrom;
using heif::kGrid;
using heif::kHevc;
using heif::kIdentity;
using heif::kOverlay;
using heif::propertyOf;
using heif::readHeif;
using Fields = heif::Fields;

// ---- HEVC sequence parameter sets
//
// libde265 decodes a picture at the size its sequence parameter set gives, whatever the item
// declares, and neither it nor libheif tells that size without decoding. This reads it: the
// bits of the set, after the emulation-prevention bytes are taken out, up to the picture's
// width and height (ITU-T H.265, 7.3.2.2).

class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t read(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return value;
  }
  // An unsigned exponential-Golomb code.
  std::uint64_t golomb() {
    int zeros = 0;
    while (!failed_ && read(1) == 0)
      if (++zeros > 32) failed_ = true;
    if (failed_) return 0;
    return (std::uint64_t{1} << zeros) - 1 + read(zeros);
  }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

constexpr int kSequenceParameterSet = 33;

// The luma width and height of a sequence parameter set NAL unit (with its two-byte header).
std::optional<std::pair<std::uint64_t, std::uint64_t>> codedSize(
    std::span<const std::uint8_t> unit) {
  // The fields before the size take at most 100 bytes.
  std::vector<std::uint8_t> payload;
  int zeros = 0;
  for (std::size_t i = 2; i < unit.size() && payload.size() < 128; ++i) {
    if (zeros >= 2 && unit[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = unit[i] == 0 ? zeros + 1 : 0;
    payload.push_back(unit[i]);
  }
  Bits bits(payload);
  bits.read(4);  // video parameter set
  const int subLayers = static_cast<int>(bits.read(3));
  bits.read(1);
  bits.read(96);  // the general profile, tier and level
  bool profile[8] = {};
  bool level[8] = {};
  for (int i = 0; i < subLayers; ++i) {
    profile[i] = bits.read(1) != 0;
    level[i] = bits.read(1) != 0;
  }
  if (subLayers > 0) bits.read(2 * (8 - subLayers));
  for (int i = 0; i < subLayers; ++i) {
    if (profile[i]) bits.read(88);
    if (level[i]) bits.read(8);
  }
  bits.golomb();                         // the set's own number
  if (bits.golomb() == 3) bits.read(1);  // 4:4:4 chroma, and whether its planes are separate
  const std::uint64_t width = bits.golomb();
  const std::uint64_t height = bits.golomb();
  if (bits.failed()) return std::nullopt;
  return std::pair{width, height};
}

// What decoding the primary picture takes: every coded picture libheif decodes for it, counted
// as often as it is drawn.
struct Work {
  std::uint64_t decodes = 0;
  std::uint64_t pixels = 0;  // as the coded pictures declare them
  std::uint64_t largestAv1 = 0;
  std::uint64_t av1Decodes = 0;
};

class Judge {
 public:
  Judge(const Heif& heif, const ImageDecodingLimits& limits) : heif_(heif), limits_(limits) {
    // A coded picture's alpha plane (or depth map) names it; libheif decodes the alpha too.
    for (const auto& [key, to] : heif.references) {
      const auto type = heif.types.find(key.first);
      if (key.second != kAuxiliaryOf || type == heif.types.end() || !isPicture(type->second))
        continue;
      for (const std::uint64_t master : to)
        auxiliaries_[master].push_back(key.first);
    }
  }

  // Nothing when the primary picture may be decoded; otherwise why not.
  std::optional<ImageDecodingFailure> judge() {
    const std::uint64_t itemBound = static_cast<std::uint64_t>(std::max(limits_.maxHeifItems, 1));
    if (std::max<std::uint64_t>(heif_.declaredItems, heif_.types.size()) > itemBound)
      return ImageDecodingFailure::exceedsLimits;
    // Every reference that libheif follows names a picture that is there, and not itself.
    for (const auto& [key, to] : heif_.references) {
      if (!heif_.types.contains(key.first)) return ImageDecodingFailure::corrupt;
      for (const std::uint64_t id : to) {
        const auto type = heif_.types.find(id);
        if (id == key.first || type == heif_.types.end() || !isPicture(type->second))
          return ImageDecodingFailure::corrupt;
      }
    }
    for (const auto& [id, type] : heif_.types) {
      if (type != kGrid && type != kOverlay && type != kIdentity) continue;
      if (std::optional<ImageDecodingFailure> refusal = judgeDerived(id, type)) return refusal;
    }
    const auto primary = heif_.types.find(heif_.primary);
    if (primary == heif_.types.end() || !isPicture(primary->second))
      return ImageDecodingFailure::corrupt;
    const std::optional<Work> work = workOf(heif_.primary);
    if (!work) return failure_.value_or(ImageDecodingFailure::corrupt);
    // Colour and alpha each as many tiles as a grid may have, and as many pixels as a picture.
    const std::uint64_t pixels = work->pixels + work->av1Decodes * work->largestAv1;
    if (work->decodes > 2 * static_cast<std::uint64_t>(std::max(limits_.maxHeifGridTiles, 1)) ||
        pixels > 2 * limits_.maxPixels) {
      return ImageDecodingFailure::exceedsLimits;
    }
    largestAv1_ = work->largestAv1;
    return std::nullopt;
  }

  // The largest frame an AV1 picture decoded for the primary one declares.
  std::uint64_t largestAv1() const { return largestAv1_; }
  // The primary picture's canvas, when it is a grid or an overlay.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> primaryCanvas() const {
    const auto found = canvases_.find(heif_.primary);
    if (found == canvases_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // A grid's or an overlay's canvas and inputs, from its descriptor.
  std::optional<ImageDecodingFailure> judgeDerived(std::uint64_t id, std::uint32_t type) {
    const auto drawn = heif_.references.find({id, kDerivedFrom});
    std::uint64_t inputs = drawn == heif_.references.end() ? 0 : drawn->second.size();
    if (type == kIdentity)
      return inputs == 1 ? std::nullopt : std::optional(ImageDecodingFailure::corrupt);
    const auto location = heif_.locations.find(id);
    if (location == heif_.locations.end() || !location->second)
      return ImageDecodingFailure::corrupt;
    const std::vector<std::uint8_t> data = joined(*location->second);
    Fields descriptor(data);
    descriptor.read(1);
    const std::size_t sizeBytes = (descriptor.read(1) & 1) != 0 ? 4 : 2;
    if (type == kGrid) {
      const std::uint64_t rows = descriptor.read(1) + 1;
      inputs = std::max(inputs, rows * (descriptor.read(1) + 1));
    } else {
      descriptor.read(8);  // the canvas's fill colour
    }
    const std::uint64_t width = descriptor.read(sizeBytes);
    const std::uint64_t height = descriptor.read(sizeBytes);
    if (descriptor.failed()) return ImageDecodingFailure::corrupt;
    if (inputs > static_cast<std::uint64_t>(std::max(limits_.maxHeifGridTiles, 1)))
      return ImageDecodingFailure::exceedsLimits;
    if (std::optional<ImageDecodingFailure> refusal = checkGeometry(width, height, limits_))
      return refusal;
    canvases_[id] = {width, height};
    return std::nullopt;
  }

  // The work of decoding `id`, memoised: a picture drawn a thousand times is judged once.
  std::optional<Work> workOf(std::uint64_t id) {
    if (const auto known = done_.find(id); known != done_.end()) return known->second;
    if (!visiting_.insert(id).second) {  // a cycle
      refuse(ImageDecodingFailure::corrupt);
      return std::nullopt;
    }
    Work work;
    const std::uint32_t type = heif_.types.at(id);
    if (type == kGrid || type == kOverlay || type == kIdentity) {
      if (const auto drawn = heif_.references.find({id, kDerivedFrom});
          drawn != heif_.references.end()) {
        for (const std::uint64_t input : drawn->second)
          if (!add(work, workOf(input))) return std::nullopt;
      }
    } else if (!judgeCoded(id, type, work)) {
      return std::nullopt;
    }
    if (const auto alpha = auxiliaries_.find(id); alpha != auxiliaries_.end())
      for (const std::uint64_t plane : alpha->second)
        if (!add(work, workOf(plane))) return std::nullopt;
    visiting_.erase(id);
    done_.emplace(id, work);
    return work;
  }

  // Sums without overflow: past the bounds, any larger count is as good as another.
  bool add(Work& work, const std::optional<Work>& more) {
    if (!more) return false;
    constexpr std::uint64_t kCap = std::uint64_t{1} << 48;
    work.decodes = std::min(work.decodes + more->decodes, kCap);
    work.pixels = std::min(work.pixels + more->pixels, kCap);
    work.av1Decodes = std::min(work.av1Decodes + more->av1Decodes, kCap);
    work.largestAv1 = std::max(work.largestAv1, more->largestAv1);
    return true;
  }

  // Records the first reason the picture is refused; always false.
  bool refuse(ImageDecodingFailure failure) {
    if (!failure_) failure_ = failure;
    return false;
  }

  // A coded picture declares its size; an HEVC one may not be coded any larger.
  bool judgeCoded(std::uint64_t id, std::uint32_t type, Work& work) {
    const auto size = propertyOf(heif_, id, fourcc("ispe"));
    if (!size || !*size) return refuse(ImageDecodingFailure::corrupt);
    Fields ispe((*size)->body);
    ispe.read(4);
    const std::uint64_t width = ispe.read(4);
    const std::uint64_t height = ispe.read(4);
    if (ispe.failed()) return refuse(ImageDecodingFailure::corrupt);
    if (std::optional<ImageDecodingFailure> refusal = checkGeometry(width, height, limits_))
      return refuse(*refusal);
    work.decodes = 1;
    work.pixels = width * height;
    if (type == kAv1) {
      // dav1d is held to the largest declared frame by the plugin; every decode may reach it.
      work.pixels = 0;
      work.av1Decodes = 1;
      work.largestAv1 = width * height;
    }
    // libheif 1.15 aborts on a coded tile without its coding configuration.
    if (type == kAv1) {
      const auto configuration = propertyOf(heif_, id, fourcc("av1C"));
      if (!configuration || !*configuration) return refuse(ImageDecodingFailure::corrupt);
    }
    if (type == kHevc && !judgeHevc(id, width, height)) return false;
    return true;
  }

  // Every sequence parameter set libde265 is given for the item, in its configuration and in
  // its data, codes a picture no larger than the declared one padded to a coding tree block.
  bool judgeHevc(std::uint64_t id, std::uint64_t width, std::uint64_t height) {
    const auto fits = [&](std::span<const std::uint8_t> unit) {
      if (unit.size() < 2 || ((unit[0] >> 1) & 0x3f) != kSequenceParameterSet) return true;
      const auto coded = codedSize(unit);
      constexpr std::uint64_t kBlock = 64;
      const auto padded = [](std::uint64_t side) { return (side + kBlock - 1) / kBlock * kBlock; };
      return coded && coded->first > 0 && coded->second > 0 && coded->first <= padded(width) &&
             coded->second <= padded(height);
    };
    const auto configuration = propertyOf(heif_, id, fourcc("hvcC"));
    if (!configuration || !*configuration) return refuse(ImageDecodingFailure::corrupt);
    {
      Fields f((*configuration)->body);
      f.take(22);
      const std::uint64_t arrays = f.read(1);
      for (std::uint64_t a = 0; a < arrays && !f.failed(); ++a) {
        f.read(1);
        const std::uint64_t units = f.read(2);
        for (std::uint64_t u = 0; u < units && !f.failed(); ++u) {
          if (!spendUnit()) return false;
          if (!fits(f.take(f.read(2)))) return refuse(ImageDecodingFailure::corrupt);
        }
      }
    }
    const auto location = heif_.locations.find(id);
    if (location == heif_.locations.end() || !location->second)
      return refuse(ImageDecodingFailure::corrupt);
    // libheif hands libde265 the data as units each led by a four-byte length.
    const std::vector<std::uint8_t> copy =
        location->second->size() == 1 ? std::vector<std::uint8_t>{} : joined(*location->second);
    Fields f(location->second->size() == 1 ? location->second->front()
                                           : std::span<const std::uint8_t>(copy));
    while (!f.rest().empty()) {
      if (!spendUnit()) return false;
      const std::span<const std::uint8_t> unit = f.take(f.read(4));
      if (f.failed()) break;  // libheif refuses the rest
      if (!fits(unit)) return refuse(ImageDecodingFailure::corrupt);
    }
    return true;
  }

  // The units read across all items are bounded, so that a file of many tiny units costs little.
  bool spendUnit() {
    constexpr int kMaxUnits = 1 << 16;
    if (++units_ <= kMaxUnits) return true;
    return refuse(ImageDecodingFailure::exceedsLimits);
  }

  const Heif& heif_;
  const ImageDecodingLimits& limits_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> auxiliaries_;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> canvases_;
  std::unordered_map<std::uint64_t, Work> done_;
  std::unordered_set<std::uint64_t> visiting_;
  std::optional<ImageDecodingFailure> failure_;
  std::uint64_t largestAv1_ = 0;
  int units_ = 0;
};

}  // namespace

ImageDecodingResult decodeHeif(std::span<const std::uint8_t> bytes,
                               const ImageDecodingLimits& limits) {
  const std::optional<Heif> heif = readHeif(bytes);
  if (!heif) return std::unexpected(ImageDecodingFailure::corrupt);
  Judge judge(*heif, limits);
  if (std::optional<ImageDecodingFailure> refusal = judge.judge()) return std::unexpected(*refusal);
  const std::optional<std::pair<std::uint64_t, std::uint64_t>> canvas = judge.primaryCanvas();
  std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
  if (!context) return std::unexpected(ImageDecodingFailure::exceedsLimits);
  // Tiles are decoded on this thread, where the AV1 frame bound set here applies.
  heif_context_set_max_decoding_threads(context.get(), 0);
  useBoundedAv1Decoder(std::max<std::uint64_t>(judge.largestAv1(), 1));
  heif_context_set_maximum_image_size_limit(
      context.get(),
      std::clamp(std::max(limits.maxWidth, limits.maxHeight), 1, kMaxImageDimension));
  // libheif refuses a stored size past the limit given above as it reads the file.
  const heif_error read = heif_context_read_from_memory_without_copy(context.get(), bytes.data(),
                                                                     bytes.size(), nullptr);
  if (read.code == heif_error_Memory_allocation_error ||
      read.subcode == heif_suberror_Security_limit_exceeded) {
    return std::unexpected(ImageDecodingFailure::exceedsLimits);
  }
  // The primary image is the file's picture; thumbnails, depth maps and further images are not.
  heif_image_handle* primary = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok)
    return std::unexpected(ImageDecodingFailure::corrupt);
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(primary);
  const int stored = std::max(heif_image_handle_get_ispe_width(primary), 0);
  const int storedHeight = std::max(heif_image_handle_get_ispe_height(primary), 0);
  const int width = std::max(heif_image_handle_get_width(primary), 0);
  const int height = std::max(heif_image_handle_get_height(primary), 0);
  // A derived picture's canvas is as large as its descriptor says, and must be as large as its
  // size property says.
  if (canvas && (canvas->first != static_cast<std::uint64_t>(stored) ||
                 canvas->second != static_cast<std::uint64_t>(storedHeight))) {
    return std::unexpected(ImageDecodingFailure::corrupt);
  }
  // Rotation and cropping come after decoding, so the stored size is what the decoder fills.
  for (const auto& [w, h] : {std::pair{stored, storedHeight}, std::pair{width, height}}) {
    if (std::optional<ImageDecodingFailure> refusal =
            checkGeometry(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), limits)) {
      return std::unexpected(*refusal);
    }
  }
  // The decoded planes (one or two bytes a sample, alpha a plane of its own) and their
  // conversion to four bytes a pixel are held together.
  const int bits = std::max(heif_image_handle_get_luma_bits_per_pixel(primary), 8);
  const bool hasAlpha = heif_image_handle_has_alpha_channel(primary) != 0;
  const std::uint64_t planeBytes = (hasAlpha ? 4 : 3) * (bits > 8 ? 2 : 1);
  if ((planeBytes + 4) * static_cast<std::uint64_t>(stored) *
          static_cast<std::uint64_t>(storedHeight) >
      workingMemoryBound(limits)) {
    return std::unexpected(ImageDecodingFailure::exceedsLimits);
  }

  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
  if (!options) return std::unexpected(ImageDecodingFailure::exceedsLimits);
  options->convert_hdr_to_8bit = 1;
  heif_image* decoded = nullptr;
  const heif_error error = heif_decode_image(primary, &decoded, heif_colorspace_RGB,
                                             heif_chroma_interleaved_RGBA, options.get());
  std::unique_ptr<heif_image, ImageDeleter> image(decoded);
  if (error.code != heif_error_Ok || !image) {
    return std::unexpected(error.code == heif_error_Memory_allocation_error
                               ? ImageDecodingFailure::exceedsLimits
                               : ImageDecodingFailure::corrupt);
  }
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height ||
      stride < width * 4) {
    return std::unexpected(ImageDecodingFailure::corrupt);
  }
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::uint8_t* pixels = allocateBuffer(count * 4);
  if (!pixels) return std::unexpected(ImageDecodingFailure::exceedsLimits);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* from = plane + static_cast<std::size_t>(stride) * y;
    std::uint8_t* to = pixels + static_cast<std::size_t>(width) * 4 * y;
    for (int x = 0; x < width; ++x, from += 4, to += 4) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = from[3];
    }
  }
  image.reset();
  bool transparent = false;
  if (heif_image_handle_is_premultiplied_alpha(primary)) {
    for (std::size_t i = 0; i < count && !transparent; ++i)
      transparent = pixels[i * 4 + 3] != 255;
  } else {
    transparent = premultiply(pixels, count);
  }
  return adoptPixels(
      pixels, width, height,
      transparent ? ImagePixelFormat::premultipliedBGRA : ImagePixelFormat::opaqueBGRX);
}

}  // namespace platform::decoding
