#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/display/capture_backend.h"

namespace platform {

// Whether two frames of 32-bit pixels differ, for compositors that do not say what changed.
// The rows are compared spread out first (the first row, then the middle one, then the quarters,
// and so on, halving the gap each time) and the comparison ends at the first difference: a change
// of h rows is found after about 1/h of the frame was read, where a scan from the top reads down
// to the change. Only a frame that did not change is read whole.
bool framesDiffer(const std::uint8_t* previous, std::size_t previousStride,
                  const std::uint8_t* current, std::size_t currentStride, std::uint32_t width,
                  std::uint32_t height);

// `sofar` grown to hold a damaged rectangle the compositor reported, cut to the
// width×height frame (a compositor's rectangle may reach past the edge); an empty `sofar`
// holds nothing yet. A rectangle wholly outside the frame adds nothing.
PixelArea addDamage(PixelArea sofar, std::int64_t x, std::int64_t y, std::int64_t width,
                    std::int64_t height, std::uint32_t frameWidth, std::uint32_t frameHeight);

}  // namespace platform
