#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/tether/tl_wire_format.h"

namespace streaming::fakes {

// Plays the companion device on a TCP port of 127.0.0.1 with plain sockets: records every
// frame the application sends, greets each new connection with the frames it was given (a
// frame of type 0 unless told otherwise: a device speaks first) and answers pings when asked
// to. Several connections may be open; sends go to the newest.
class DevicePeer {
 public:
  struct Frame {
    std::uint32_t type;
    std::uint32_t tag;
    platform::TLData payload;
  };

  // `fd` >= 0: listen on that bound socket instead of a new one. With `acceptingUser`, the
  // connections are accepted as that user (the file-system uid of the accepting thread, which
  // needs root), so that the kernel lists them as that user's.
  explicit DevicePeer(int boundSocket = -1, std::optional<uid_t> acceptingUser = std::nullopt);
  ~DevicePeer();
  DevicePeer(const DevicePeer&) = delete;
  DevicePeer& operator=(const DevicePeer&) = delete;

  std::uint16_t port() const { return port_; }

  void setAnswerPings(bool answer) { answerPings_ = answer; }
  // Whole encoded frames, written to every new connection.
  void setGreeting(std::vector<platform::TLData> frames);

  int acceptedCount() const;
  int openCount() const;  // connections not yet closed by either side
  std::vector<Frame> received() const;
  std::size_t pingCount() const;

  void send(std::uint32_t type, std::uint32_t tag, std::span<const std::uint8_t> payload);
  void sendRaw(std::span<const std::uint8_t> bytes);
  // A frame whose payload is `payloadSize` zero bytes, written in small pieces: this side holds
  // none of it, so what the process holds meanwhile is what the receiver makes of it.
  void sendZeros(std::uint32_t type, std::uint32_t tag, std::uint32_t payloadSize);
  // Hangs up the newest connection as a device does: it stops sending at once and closes once
  // it has read everything the application sent, so the application sees a clean end (or a cut
  // frame), never a reset for bytes the device left unread. It no longer counts as open.
  void closeNewest();

 private:
  struct Connection {
    int fd;
    platform::TLFrameDecoder decoder;
    bool open = true;
    bool hungUp = false;  // sends nothing more; closed at the application's end
  };
  Connection* newestOpen();
  void run();
  void drop(Connection& connection);
  void wake();

  const std::optional<uid_t> acceptingUser_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> answerPings_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<platform::TLData> greeting_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int accepted_ = 0;
  std::vector<Frame> received_;
};

// Reserves a free port on 127.0.0.1 without listening, so connections to it are refused;
// handing `release()` to a DevicePeer starts listening there.
struct ReservedPort {
  int fd = -1;
  std::uint16_t port = 0;
  ReservedPort();
  ~ReservedPort();
  int release() { return std::exchange(fd, -1); }
};

}  // namespace streaming::fakes
