/*
 * Serves a fake device from a loopback TCP listener, using one background thread that polls an
 * eventfd, the listener and every open connection. Each accepted connection first receives the
 * greeting frames. After that, its bytes go through its own decoder, whose sink records each frame
 * and answers type 102 with type 103 when pings are answered. Other threads read counts and send
 * through the newest live connection, all under mutex_, which the thread also holds while writing
 * and decoding. wake() makes poll return so that a stop or a hang-up is acted on at once.
 */
#include "streaming/tether/support/device_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace streaming::fakes {

namespace {

std::uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Leaves sin_port at zero so the kernel picks a free port, which boundPort reads back. Throws if
// either socket or bind fails.
int bindLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind 127.0.0.1");
  }
  return fd;
}

// send may take only part of the span, so this loops. EINTR retries, while any other error or a
// zero return stops silently and leaves the rest unsent.
void writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

ReservedPort::ReservedPort() : fd(bindLoopback()), port(boundPort(fd)) {}

ReservedPort::~ReservedPort() {
  if (fd >= 0) ::close(fd);
}

DevicePeer::DevicePeer(int boundSocket, std::optional<uid_t> acceptingUser)
    : acceptingUser_(acceptingUser), greeting_{platform::encodeWireFrame(0, 0, {})} {
  // A socket handed in, such as one from ReservedPort::release(), is only made to listen and keeps
  // its port.
  listenFd_ = boundSocket >= 0 ? boundSocket : bindLoopback();
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("cannot listen");
  port_ = boundPort(listenFd_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, once every descriptor the thread polls exists.
  thread_ = std::thread([this] { run(); });
}

DevicePeer::~DevicePeer() {
  // Set before waking, so the loop test sees it when poll returns. The thread is joined before the
  // descriptors it polls are closed.
  stopping_ = true;
  wake();
  thread_.join();
  for (auto& connection : connections_) {
    if (connection->open) ::close(connection->fd);
  }
  ::close(listenFd_);
  ::close(wakeFd_);
}

void DevicePeer::setGreeting(std::vector<platform::TLData> frames) {
  std::lock_guard lock(mutex_);
  greeting_ = std::move(frames);
}

int DevicePeer::acceptedCount() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int DevicePeer::openCount() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& connection : connections_)
    count += connection->open && !connection->hungUp ? 1 : 0;
  return count;
}

// Callers hold mutex_. Connections are appended in accept order, so the last live entry is the
// newest.
DevicePeer::Connection* DevicePeer::newestOpen() {
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if ((*it)->open && !(*it)->hungUp) return it->get();
  }
  return nullptr;
}

std::vector<DevicePeer::Frame> DevicePeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t DevicePeer::pingCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& frame : received_)
    count += frame.type == 102 ? 1 : 0;
  return count;
}

void DevicePeer::send(std::uint32_t type, std::uint32_t tag,
                      std::span<const std::uint8_t> payload) {
  sendRaw(platform::encodeWireFrame(type, tag, payload));
}

void DevicePeer::sendRaw(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (Connection* connection = newestOpen()) writeAll(connection->fd, bytes);
}

// The header announces payloadSize while the bytes come from one static buffer. For example, 40000
// bytes go out as 16384, 16384 and 7232.
void DevicePeer::sendZeros(std::uint32_t type, std::uint32_t tag, std::uint32_t payloadSize) {
  static const std::array<std::uint8_t, 16 * 1024> zeros{};
  const auto header =
      platform::encodeFrameHeader({platform::kTLProtocolVersion, type, tag, payloadSize});
  std::lock_guard lock(mutex_);
  Connection* connection = newestOpen();
  if (!connection) return;
  writeAll(connection->fd, header);
  for (std::uint32_t left = payloadSize; left > 0;) {
    const auto n = std::min<std::uint32_t>(left, zeros.size());
    writeAll(connection->fd, std::span(zeros.data(), n));
    left -= n;
  }
}

void DevicePeer::closeNewest() {
  std::lock_guard lock(mutex_);
  Connection* connection = newestOpen();
  if (!connection) return;
  // The reader goes on until the application's end arrives, then closes.
  ::shutdown(connection->fd, SHUT_WR);
  // This removes the connection from openCount and from sends. Its open flag stays true, so the
  // thread keeps reading until recv returns 0 and drop closes it.
  connection->hungUp = true;
  wake();
}

void DevicePeer::wake() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, making it readable.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

// The Connection stays in connections_, so pointers held in polled stay valid, but it is no longer
// polled or counted.
void DevicePeer::drop(Connection& connection) {
  ::close(connection.fd);
  connection.open = false;
}

void DevicePeer::run() {
  // Collects frames for the peer under the peer's lock, answering pings on the spot.
  struct Sink : platform::TLFrameSink {
    DevicePeer* peer;
    int fd;
    platform::TLFrameDisposition frameHeaderReceived(const platform::TLFrameHeader&) override {
      return platform::TLFrameDisposition::accept;
    }
    bool frameReceived(const platform::TLFrameHeader& header, platform::TLData payload) override {
      if (header.type == 102 && peer->answerPings_) {
        writeAll(fd, platform::encodeWireFrame(103, header.tag, {}));
      }
      peer->received_.push_back({header.type, header.tag, std::move(payload)});
      return true;
    }
  };
  std::array<std::uint8_t, 64 * 1024> buffer;
  // setfsuid affects only this thread, so sockets accepted here are owned by that uid.
  if (acceptingUser_) ::setfsuid(*acceptingUser_);
  while (!stopping_) {
    // The wake and listen descriptors are fixed at indices 0 and 1. Connection polled[i] sits at
    // fds[i + 2].
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    std::vector<Connection*> polled;
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : connections_) {
        if (!connection->open) continue;
        fds.push_back({connection->fd, POLLIN, 0});
        polled.push_back(connection.get());
      }
    }
    // On EINTR no revents are set, so the loop simply polls again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained;
      // Reading resets the counter to zero, so the next poll blocks.
      [[maybe_unused]] auto n = ::read(wakeFd_, &drained, sizeof drained);
    }
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(mutex_);
        ++accepted_;
        // The greeting is written under the lock, before the connection joins connections_, so no
        // send can go ahead of it.
        for (const auto& frame : greeting_)
          writeAll(fd, frame);
        connections_.push_back(std::make_unique<Connection>(Connection{fd, {}, true}));
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::lock_guard lock(mutex_);
      Connection& connection = *polled[i];
      if (!connection.open) continue;
      // MSG_DONTWAIT is used because POLLHUP or POLLERR can wake the loop with nothing to read. A
      // zero return is the peer's orderly end.
      const ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(connection);
        continue;
      }
      if (n < 0) continue;
      Sink sink;
      sink.peer = this;
      sink.fd = connection.fd;
      // The decoder keeps partial frames across reads. A failed decode closes the connection.
      if (connection.decoder.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), sink) ==
          platform::TLFrameDecoder::Status::failed) {
        drop(connection);
      }
    }
  }
}

}  // namespace streaming::fakes
