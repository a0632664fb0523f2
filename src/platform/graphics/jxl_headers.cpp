// Reads a JPEG XL codestream's headers as far as the colour profile's declared size. libjxl
// decodes an embedded ICC profile whole, wherever it stands in the headers, before it tells its
// caller anything about it (JxlDecoderGetICCProfileSize answers only afterwards), and neither it
// nor any other Debian package reads the headers without decoding it; so the few header bundles
// in front of the profile are read here, bit by bit, as the codestream lays them out, to learn
// what the profile will cost before libjxl is given the file.

#include "platform/graphics/jxl_headers.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace platform::decoding {

namespace {

// Thrown when the headers end early or hold a value the format does not allow.
struct Unreadable {};

// Bits are read from each byte's lowest first.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t bits(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) throw Unreadable{};
      const std::uint64_t bit = (bytes_[position_ / 8] >> (position_ % 8)) & 1;
      value |= bit << i;
      ++position_;
    }
    return value;
  }
  bool flag() { return bits(1) != 0; }
  void skip(std::uint64_t count) {
    if (count > bytes_.size() * 8 - position_) throw Unreadable{};
    position_ += count;
  }

  // A value of one of four distributions, chosen by two bits: a constant, or `bits` bits plus an
  // offset.
  struct Distribution {
    int bits;
    std::uint32_t offset;
  };
  std::uint64_t u32(Distribution d0, Distribution d1, Distribution d2, Distribution d3) {
    const std::array<Distribution, 4> choices{d0, d1, d2, d3};
    const Distribution d = choices[bits(2)];
    return d.offset + (d.bits > 0 ? bits(d.bits) : 0);
  }

  std::uint64_t u64() {
    switch (bits(2)) {
      case 0:
        return 0;
      case 1:
        return 1 + bits(4);
      case 2:
        return 17 + bits(8);
      default: {
        std::uint64_t value = bits(12);
        int shift = 12;
        while (flag()) {
          if (shift == 60) {
            value |= bits(4) << shift;
            break;
          }
          value |= bits(8) << shift;
          shift += 8;
        }
        return value;
      }
    }
  }

  std::uint64_t enumeration() { return u32({0, 0}, {0, 1}, {4, 2}, {6, 18}); }
  void f16() { skip(16); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

constexpr BitReader::Distribution val(std::uint32_t v) {
  return {0, v};
}
constexpr BitReader::Distribution bitsOffset(int bits, std::uint32_t offset) {
  return {bits, offset};
}

void sizeHeader(BitReader& in) {
  const bool small = in.flag();
  const auto side = [&] {
    if (small) {
      in.bits(5);
    } else {
      in.u32(bitsOffset(9, 1), bitsOffset(13, 1), bitsOffset(18, 1), bitsOffset(30, 1));
    }
  };
  side();
  if (in.bits(3) == 0) side();
}

void previewHeader(BitReader& in) {
  const bool div8 = in.flag();
  const auto side = [&] {
    if (div8) {
      in.u32(val(16), val(32), bitsOffset(5, 1), bitsOffset(9, 33));
    } else {
      in.u32(bitsOffset(6, 1), bitsOffset(8, 65), bitsOffset(10, 321), bitsOffset(12, 1345));
    }
  };
  side();
  if (in.bits(3) == 0) side();
}

void animationHeader(BitReader& in) {
  in.u32(val(100), val(1000), bitsOffset(10, 1), bitsOffset(30, 1));
  in.u32(val(1), val(1001), bitsOffset(8, 1), bitsOffset(10, 1));
  in.u32(val(0), bitsOffset(3, 0), bitsOffset(16, 0), bitsOffset(32, 0));
  in.flag();
}

void bitDepth(BitReader& in) {
  if (in.flag()) {
    in.u32(val(32), val(16), val(24), bitsOffset(6, 1));
    in.bits(4);
  } else {
    in.u32(val(8), val(10), val(12), bitsOffset(6, 1));
  }
}

// The extension bits a bundle announces, each with its length in bits, skipped.
void extensions(BitReader& in) {
  const std::uint64_t present = in.u64();
  std::uint64_t total = 0;
  for (int i = 0; i < 64; ++i) {
    if ((present >> i) & 1) {
      const std::uint64_t length = in.u64();
      if (length > (std::uint64_t{1} << 40) || total + length < total) throw Unreadable{};
      total += length;
    }
  }
  in.skip(total);
}

void extraChannelInfo(BitReader& in) {
  if (in.flag()) return;  // all defaults: an 8-bit alpha channel
  const std::uint64_t type = in.enumeration();
  bitDepth(in);
  in.u32(val(0), val(3), val(4), bitsOffset(3, 1));
  const std::uint64_t nameLength =
      in.u32(val(0), bitsOffset(4, 0), bitsOffset(5, 16), bitsOffset(10, 48));
  in.skip(nameLength * 8);
  constexpr std::uint64_t kAlpha = 0;
  constexpr std::uint64_t kSpotColour = 2;
  constexpr std::uint64_t kColourFilterArray = 5;
  if (type == kAlpha) {
    in.flag();
  } else if (type == kSpotColour) {
    for (int i = 0; i < 4; ++i)
      in.f16();
  } else if (type == kColourFilterArray) {
    in.u32(val(1), bitsOffset(2, 0), bitsOffset(4, 3), bitsOffset(8, 19));
  }
}

void customxy(BitReader& in) {
  for (int i = 0; i < 2; ++i) {
    in.u32(bitsOffset(19, 0), bitsOffset(19, 524288), bitsOffset(20, 1048576),
           bitsOffset(21, 2097152));
  }
}

// Whether the picture carries an ICC profile.
bool colourEncoding(BitReader& in) {
  if (in.flag()) return false;  // all defaults: sRGB
  const bool wantIcc = in.flag();
  const std::uint64_t space = in.enumeration();
  if (wantIcc) return true;
  constexpr std::uint64_t kGrey = 1;
  constexpr std::uint64_t kXyb = 2;
  constexpr std::uint64_t kCustom = 2;
  if (space != kXyb) {
    if (in.enumeration() == kCustom) customxy(in);  // white point
    if (space != kGrey) {
      if (in.enumeration() == kCustom) {  // primaries
        for (int i = 0; i < 3; ++i)
          customxy(in);
      }
    }
    if (in.flag()) {
      in.bits(24);  // gamma
    } else {
      in.enumeration();  // transfer function
    }
  }
  in.enumeration();  // rendering intent
  return false;
}

void toneMapping(BitReader& in) {
  if (in.flag()) return;
  in.f16();
  in.f16();
  in.flag();
  in.f16();
}

// The image metadata; whether the picture's colours are stored as XYB and whether it carries a
// profile.
struct Metadata {
  bool xyb = true;
  bool icc = false;
};

Metadata imageMetadata(BitReader& in) {
  Metadata metadata;
  if (in.flag()) return metadata;  // all defaults
  const bool extraFields = in.flag();
  if (extraFields) {
    in.bits(3);  // orientation
    if (in.flag()) sizeHeader(in);
    if (in.flag()) previewHeader(in);
    if (in.flag()) animationHeader(in);
  }
  bitDepth(in);
  in.flag();  // 16-bit buffers suffice
  const std::uint64_t extraChannels = in.u32(val(0), val(1), bitsOffset(4, 2), bitsOffset(12, 1));
  for (std::uint64_t i = 0; i < extraChannels; ++i)
    extraChannelInfo(in);
  metadata.xyb = in.flag();
  metadata.icc = colourEncoding(in);
  if (extraFields) toneMapping(in);
  extensions(in);
  return metadata;
}

void customTransformData(BitReader& in, bool xyb) {
  if (in.flag()) return;  // all defaults
  if (xyb && !in.flag()) {
    for (int i = 0; i < 9 + 3 + 4; ++i)
      in.f16();  // opsin inverse matrix, its biases and the quantisation biases
  }
  const std::uint64_t weights = in.bits(3);
  if (weights & 1) in.skip(15 * 16);
  if (weights & 2) in.skip(55 * 16);
  if (weights & 4) in.skip(210 * 16);
}

std::uint32_t big32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The headers of real files take a few hundred bytes; the most a file of many long-named
// channels could declare is far beyond what any decode allows.
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;

// The start of the codestream, up to `kMaxHeaderBytes`: the file itself, or the contents of its
// container's codestream boxes in order (a whole one, or the parts, each after its four-byte
// index). A box cut short or malformed, or bytes too few for a box after the last one, end the
// walk with what came before: libjxl decodes a picture whose codestream is whole whatever follows
// it, and where the codestream itself is cut the headers are read as far as they go.
std::vector<std::uint8_t> codestream(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xff && bytes[1] == 0x0a) {
    const std::span<const std::uint8_t> start =
        bytes.first(std::min(bytes.size(), kMaxHeaderBytes));
    return std::vector<std::uint8_t>(start.begin(), start.end());
  }
  std::vector<std::uint8_t> stream;
  std::size_t at = 0;
  while (bytes.size() - at >= 8 && stream.size() < kMaxHeaderBytes) {
    const std::span<const std::uint8_t> rest = bytes.subspan(at);
    std::uint64_t size = big32(rest.data());
    const std::string_view type(reinterpret_cast<const char*>(rest.data() + 4), 4);
    std::size_t head = 8;
    if (size == 1) {
      if (rest.size() < 16) break;
      size = (std::uint64_t{big32(rest.data() + 8)} << 32) | big32(rest.data() + 12);
      head = 16;
    } else if (size == 0) {
      size = rest.size();
    }
    if (size < head) break;
    const std::span<const std::uint8_t> contents = rest.subspan(
        head, static_cast<std::size_t>(std::min<std::uint64_t>(size, rest.size())) - head);
    const auto append = [&](std::span<const std::uint8_t> part) {
      const std::size_t count = std::min(part.size(), kMaxHeaderBytes - stream.size());
      stream.insert(stream.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(count));
    };
    if (type == "jxlc") {
      append(contents);
    } else if (type == "jxlp") {
      if (contents.size() < 4) break;
      append(contents.subspan(4));
    }
    if (size >= rest.size()) break;
    at += static_cast<std::size_t>(size);
  }
  return stream;
}

}  // namespace

std::optional<std::uint64_t> jxlEncodedIccSize(std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> stream = codestream(bytes);
  if (stream.size() < 2 || stream[0] != 0xff || stream[1] != 0x0a) return std::nullopt;
  BitReader in(std::span<const std::uint8_t>(stream).subspan(2));
  try {
    sizeHeader(in);
    const Metadata metadata = imageMetadata(in);
    customTransformData(in, metadata.xyb);
    if (!metadata.icc) return 0;
    return in.u64();
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

}  // namespace platform::decoding
