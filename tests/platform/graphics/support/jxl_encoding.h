#pragma once

// JPEG XL files for the decoding tests, made with libjxl's own encoder, lossless, so that every
// pixel can be compared.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/support/image_encoding.h"

namespace graphics_test {

struct JxlSample {
  // The frames in order, all of the first one's size; more than one makes an animation.
  std::vector<Picture> frames;
  bool alpha = false;
  // As stored; 1 is upright, 6 is turned a quarter clockwise to be shown.
  int orientation = 1;
  // The bare codestream, or the codestream in its container.
  bool container = false;
  // Lossy (libjxl's default distance), or lossless.
  bool lossy = false;
  // An ICC profile of sRGB carrying this many bytes more in a private tag, or none.
  std::size_t profilePadding = 0;
  bool withProfile = false;
  // Bytes put after the file as encoded (boxes after a container's last one, say).
  Bytes trailer = {};
};
Bytes encodeJxl(const JxlSample& sample);

// An sRGB ICC profile with a private tag of `padding` bytes more.
Bytes srgbProfile(std::size_t padding);

// One layer of a still picture, drawn over the ones before it with its top left corner at
// (`x`, `y`) of the canvas, replacing what it covers, and kept in reference slot `slot` (0 to 3)
// for the layers after it.
struct JxlLayer {
  Picture picture;
  int x = 0;
  int y = 0;
  int slot = 0;
};
// A still picture of `width` by `height` made of `layers`, lossless: opaque, or with the layers'
// own alpha when `alpha` is set, and `extraChannels` more channels (all zero) beside the colours.
Bytes encodeLayeredJxl(int width, int height, const std::vector<JxlLayer>& layers,
                       bool alpha = false, int extraChannels = 0, bool lossy = false);

// A bare codestream whose header declares a picture of `width` by `height` and holds nothing
// after it.
Bytes jxlHeaderOnly(std::uint32_t width, std::uint32_t height);

}  // namespace graphics_test
