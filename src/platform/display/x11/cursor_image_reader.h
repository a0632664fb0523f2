#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/x11/cursor_overlay.h"
#include "platform/display/x11/x_connection.h"

namespace platform::x11 {

// The largest cursor a frame shows, in pixels a side: far beyond any pointer a user would want,
// and small enough that the part of a bigger one kept costs nothing to hold.
inline constexpr std::uint16_t kMaxCursorSide = 256;

// Reads the pointer's image without ever holding more of it than a frame shows. Any client may
// make a cursor of thousands of pixels a side, and XFixes hands it over whole in one reply; xcb
// would take that reply into memory at once (hundreds of megabytes), so this reader has a
// connection of its own whose image replies it reads off the socket itself, keeping the
// `kMaxCursorSide` square around the hot spot and letting the rest pass.
class CursorImageReader {
 public:
  // Nothing when the server cannot be reached or lacks XFIXES.
  static std::unique_ptr<CursorImageReader> open(const std::string& displayName);

  // Fills in the cursor's image, size, hot spot, serial and place; false when it could not be
  // read, after which the reader is of no further use.
  bool read(CursorState& cursor);

 private:
  CursorImageReader(std::unique_ptr<Connection> connection, std::uint8_t opcode);
  bool send(const std::uint8_t* bytes, std::size_t count);
  bool take(std::uint8_t* into, std::size_t count);
  bool skip(std::size_t count);
  bool fill();

  std::unique_ptr<Connection> connection_;
  std::uint8_t opcode_;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace platform::x11
