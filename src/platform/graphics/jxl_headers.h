#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace platform::decoding {

// The declared size, in bytes, of the encoded ICC profile a JPEG XL file (bare codestream or
// container) carries: 0 when it carries none, nothing when its headers cannot be read. The
// profile itself is not read.
std::optional<std::uint64_t> jxlEncodedIccSize(std::span<const std::uint8_t> bytes);

}  // namespace platform::decoding
