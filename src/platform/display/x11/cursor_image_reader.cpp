// The image requests are written and their replies read on the socket by hand: xcb reads a
// reply only whole, and a cursor's reply is as large as the client that made the cursor chose.
// xcb still makes the connection (address, authorisation, byte order) and asks the extension's
// version; after that this reader alone uses the socket, one request at a time, so xcb has
// nothing buffered and expects nothing.
#include "platform/display/x11/cursor_image_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::x11 {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::uint8_t kError = 0;
constexpr std::uint8_t kReply = 1;
constexpr std::uint8_t kGenericEvent = 35;

// The connection was made in this machine's byte order, so the server answers in it too.
template <class T>
T field(const std::uint8_t* packet, std::size_t offset) {
  T value;
  std::memcpy(&value, packet + offset, sizeof value);
  return value;
}

}  // namespace

std::unique_ptr<CursorImageReader> CursorImageReader::open(const std::string& displayName) {
  auto connection = Connection::open(displayName);
  if (!connection) return nullptr;
  xcb_connection_t* c = (*connection)->get();
  const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return nullptr;
  // The server refuses XFixes requests from a client that has not told its version.
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr));
  if (!version || (*connection)->hasError()) return nullptr;
  return std::unique_ptr<CursorImageReader>(
      new CursorImageReader(std::move(*connection), xfixes->major_opcode));
}

CursorImageReader::CursorImageReader(std::unique_ptr<Connection> connection, std::uint8_t opcode)
    : connection_(std::move(connection)),
      opcode_(opcode),
      fd_(xcb_get_file_descriptor(connection_->get())),
      buffer_(kBufferBytes) {}

bool CursorImageReader::read(CursorState& cursor) {
  // GetCursorImage: the extension's opcode, the request's, and its length in words.
  const std::uint16_t words = 1;
  std::uint8_t request[4] = {opcode_, XCB_XFIXES_GET_CURSOR_IMAGE, 0, 0};
  std::memcpy(request + 2, &words, sizeof words);
  if (!send(request, sizeof request)) return false;

  std::uint8_t packet[32];
  while (true) {
    if (!take(packet, sizeof packet)) return false;
    if (packet[0] == kReply) break;
    if (packet[0] == kError) return false;
    // An event every client gets whether it asked or not (a keyboard mapping changed).
    if ((packet[0] & 0x7f) == kGenericEvent &&
        !skip(std::size_t{field<std::uint32_t>(packet, 4)} * 4)) {
      return false;
    }
  }
  const std::size_t extra = std::size_t{field<std::uint32_t>(packet, 4)} * 4;
  const std::uint16_t width = field<std::uint16_t>(packet, 12);
  const std::uint16_t height = field<std::uint16_t>(packet, 14);
  const std::uint16_t xhot = field<std::uint16_t>(packet, 16);
  const std::uint16_t yhot = field<std::uint16_t>(packet, 18);
  const std::size_t rowBytes = std::size_t{width} * 4;
  if (extra < rowBytes * height) {
    skip(extra);
    return false;
  }
  // The square kept holds the hot spot, as near its middle as the image allows, so the part
  // shown lies where the whole would have.
  const std::uint16_t keptWidth = std::min(width, kMaxCursorSide);
  const std::uint16_t keptHeight = std::min(height, kMaxCursorSide);
  const auto firstOf = [](std::uint16_t hot, std::uint16_t size, std::uint16_t kept) {
    const int centred = int{hot} - kMaxCursorSide / 2;
    return static_cast<std::uint16_t>(std::clamp(centred, 0, int{size} - int{kept}));
  };
  const std::uint16_t left = firstOf(xhot, width, keptWidth);
  const std::uint16_t top = firstOf(yhot, height, keptHeight);

  cursor.pixels.resize(std::size_t{keptWidth} * keptHeight);
  auto* into = reinterpret_cast<std::uint8_t*>(cursor.pixels.data());
  const std::size_t keptBytes = std::size_t{keptWidth} * 4;
  if (!skip(rowBytes * top)) return false;
  for (std::uint16_t row = 0; row < keptHeight; ++row) {
    if (!skip(std::size_t{left} * 4) || !take(into + row * keptBytes, keptBytes) ||
        !skip(rowBytes - keptBytes - std::size_t{left} * 4)) {
      return false;
    }
  }
  if (!skip(extra - rowBytes * (std::size_t{top} + keptHeight))) return false;

  cursor.width = keptWidth;
  cursor.height = keptHeight;
  // A hot spot outside its image (the server allows none) is kept on its edge.
  cursor.xhot = static_cast<std::uint16_t>(std::clamp(int{xhot} - left, 0, int{keptWidth}));
  cursor.yhot = static_cast<std::uint16_t>(std::clamp(int{yhot} - top, 0, int{keptHeight}));
  cursor.serial = field<std::uint32_t>(packet, 20);
  cursor.x = field<std::int16_t>(packet, 8);
  cursor.y = field<std::int16_t>(packet, 10);
  return true;
}

bool CursorImageReader::send(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(fd_, bytes, count, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd descriptor{fd_, POLLOUT, 0};
      if (poll(&descriptor, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool CursorImageReader::fill() {
  begin_ = 0;
  end_ = 0;
  while (true) {
    const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (got > 0) {
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // xcb leaves its socket non-blocking.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd descriptor{fd_, POLLIN, 0};
      if (poll(&descriptor, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // the server went away
  }
}

bool CursorImageReader::take(std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    if (begin_ == end_ && !fill()) return false;
    const std::size_t part = std::min(count, end_ - begin_);
    std::memcpy(into, buffer_.data() + begin_, part);
    begin_ += part;
    into += part;
    count -= part;
  }
  return true;
}

bool CursorImageReader::skip(std::size_t count) {
  while (count > 0) {
    if (begin_ == end_ && !fill()) return false;
    const std::size_t part = std::min(count, end_ - begin_);
    begin_ += part;
    count -= part;
  }
  return true;
}

}  // namespace platform::x11
