#pragma once

// The boxes of a HEIF file that say what its primary picture is made of: the item list (iinf),
// where each item's data lies (iloc), which items name which (iref), and each item's properties
// (iprp: ipco and ipma), all within the metadata box (meta). Every read is checked against the
// bytes at hand; a file whose boxes could be read in two ways is damaged.
//
// libheif 1.15 sizes a grid's or an overlay's canvas from the derived item's own descriptor,
// not from the size property the handle reports, spends time on every item and every tile before
// a caller can see how many there are, aborts the process on a derived picture drawn from an
// item that is no picture, and has its decoders decode a coded picture whatever size it is,
// cropping only afterwards. So the file's boxes are read here first, each read checked against
// the bytes at hand, and the file is judged (heif_decoding.cpp) before libheif sees it. Where a
// file could be read in two ways (two metadata boxes, an item listed or located twice), libheif and
// this reader might take different ones, so such a file is damaged; otherwise this reader takes
// what libheif takes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::decoding::heif {

constexpr std::uint32_t fourcc(const char (&text)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(text[0])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(text[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(text[2])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(text[3])};
}

// Reads fields one after another; a read past the end leaves the reader failed and answers 0.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t read(std::size_t width) {
    if (width > 8 || bytes_.size() - at_ < width) {
      failed_ = true;
      at_ = bytes_.size();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value = value << 8 | bytes_[at_ + i];
    at_ += width;
    return value;
  }
  std::span<const std::uint8_t> take(std::size_t count) {
    if (bytes_.size() - at_ < count) {
      failed_ = true;
      at_ = bytes_.size();
      return {};
    }
    at_ += count;
    return bytes_.subspan(at_ - count, count);
  }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// The pictures libheif 1.15 knows: the only items a derived picture, a thumbnail or an alpha
// plane may name.
inline constexpr std::uint32_t kHevc = fourcc("hvc1");
inline constexpr std::uint32_t kAv1 = fourcc("av01");
inline constexpr std::uint32_t kGrid = fourcc("grid");
inline constexpr std::uint32_t kOverlay = fourcc("iovl");
inline constexpr std::uint32_t kIdentity = fourcc("iden");
inline bool isPicture(std::uint32_t type) {
  return type == kHevc || type == kAv1 || type == kGrid || type == kOverlay || type == kIdentity;
}

inline constexpr std::uint32_t kDerivedFrom = fourcc("dimg");
inline constexpr std::uint32_t kThumbnailOf = fourcc("thmb");
inline constexpr std::uint32_t kAuxiliaryOf = fourcc("auxl");

struct Property {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> body;
};

// The metadata of a file as libheif reads it.
struct Heif {
  std::uint64_t primary = 0;
  std::uint64_t declaredItems = 0;
  std::unordered_map<std::uint64_t, std::uint32_t> types;  // every listed item, to its type
  // Where each item's data lies: its extents, in order; none when this reader cannot tell.
  std::unordered_map<std::uint64_t, std::optional<std::vector<std::span<const std::uint8_t>>>>
      locations;
  // (from, reference type) to the items named, for the types that name pictures.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<std::uint64_t>> references;
  std::vector<Property> properties;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> associations;  // 1-based
};

// Nothing when the metadata cannot be read, or can be read in more than one way.
std::optional<Heif> readHeif(std::span<const std::uint8_t> file);

// The property of `type` an item has; nothing when it has none. A second one is damage.
std::optional<std::optional<Property>> propertyOf(const Heif& heif, std::uint64_t item,
                                                  std::uint32_t type);

// The item data as one run of bytes when it is one extent, or copied together otherwise.
std::vector<std::uint8_t> joined(const std::vector<std::span<const std::uint8_t>>& extents);

}  // namespace platform::decoding::heif
