/*
 * Pixel checks for the GNOME capture: framesDiffer tells whether two BGRA frames differ, stopping
 * at the first differing row, and addDamage folds reported damage rectangles into one bounding box
 * clipped to the frame.
 */
#include "platform/display/gnome/frame_changes.h"

#include <algorithm>
#include <cstring>

namespace platform {

bool framesDiffer(const std::uint8_t* previous, std::size_t previousStride,
                  const std::uint8_t* current, std::size_t currentStride, std::uint32_t width,
                  std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  // Four bytes per pixel; only width*4 bytes of each row are compared, so padding past them in
  // either stride is ignored.
  const std::size_t bytes = std::size_t{width} * 4;
  const auto differ = [&](std::uint32_t row) {
    return std::memcmp(previous + std::size_t{row} * previousStride,
                       current + std::size_t{row} * currentStride, bytes) != 0;
  };
  if (differ(0)) return true;
  std::uint64_t gap = 1;
  // gap becomes the largest power of two below height, kept 64-bit so gap*2 cannot wrap. For
  // height 10 it is 8, and the passes visit row 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
  while (gap * 2 < height)
    gap *= 2;
  // Each row after the first is visited once, in the pass of the lowest bit set in its number.
  for (; gap > 0; gap /= 2) {
    for (std::uint64_t row = gap; row < height; row += gap * 2) {
      if (differ(static_cast<std::uint32_t>(row))) return true;
    }
  }
  return false;
}

PixelArea addDamage(PixelArea sofar, std::int64_t x, std::int64_t y, std::int64_t width,
                    std::int64_t height, std::uint32_t frameWidth, std::uint32_t frameHeight) {
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right =
      std::min<std::int64_t>(x + std::max<std::int64_t>(width, 0), frameWidth);
  const std::int64_t bottom =
      std::min<std::int64_t>(y + std::max<std::int64_t>(height, 0), frameHeight);
  // A rectangle clipped to nothing, or one with a negative size, leaves sofar unchanged.
  if (right <= left || bottom <= top) return sofar;
  if (sofar.width == 0 || sofar.height == 0) {
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
  }
  // The union is the bounding box of both, so it may also hold undamaged pixels between them.
  const std::int64_t unionLeft = std::min<std::int64_t>(left, sofar.x);
  const std::int64_t unionTop = std::min<std::int64_t>(top, sofar.y);
  const std::int64_t unionRight =
      std::max<std::int64_t>(right, sofar.x + std::int64_t{sofar.width});
  const std::int64_t unionBottom =
      std::max<std::int64_t>(bottom, sofar.y + std::int64_t{sofar.height});
  return {static_cast<std::int32_t>(unionLeft), static_cast<std::int32_t>(unionTop),
          static_cast<std::uint32_t>(unionRight - unionLeft),
          static_cast<std::uint32_t>(unionBottom - unionTop)};
}

}  // namespace platform
