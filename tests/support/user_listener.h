#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

// A listening IPv4 socket of `uid` at `address`:`port` (the socket takes the file-system user
// id it was made under), -1 when it cannot be made. Needs root for a user other than our own.
inline int listenerOf(uid_t uid, std::uint32_t address, std::uint16_t port) {
  const uid_t previous = static_cast<uid_t>(::setfsuid(uid));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(previous);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  at.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testsupport
