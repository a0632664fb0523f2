#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace testing_display {

// A pointer device on a wlroots compositor, driven as a mouse would be (wlr-virtual-pointer): a
// headless compositor has none of its own.
class VirtualPointer {
 public:
  static std::expected<std::unique_ptr<VirtualPointer>, std::string> open(
      const std::string& waylandDisplay);
  ~VirtualPointer();
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

  // Puts the pointer at (x, y) of the layout, which is `width` by `height` with its top left
  // corner at the origin; false when the connection failed.
  bool moveTo(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

  struct State;

 private:
  explicit VirtualPointer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace testing_display
