#include "platform/tether/tl_peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

namespace platform {

namespace {

// A table of 400,000 sockets; past it the rest goes unread.
constexpr std::size_t kMaxTableBytes = 64 * 1024 * 1024;

struct Entry {
  TLAddress local;
  TLAddress remote;
  std::uint32_t uid;
  // Zero for a connection no process holds: not yet accepted or closed.
  std::uint64_t inode;
};

std::optional<std::uint32_t> hexNumber(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:0929", or the IPv6 form with 32 hex digits: four 32-bit words as they lie in memory.
// Only IPv4 and IPv4-mapped addresses are of use.
std::optional<TLAddress> address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::optional<std::uint32_t> port = hexNumber(text.substr(colon + 1));
  if (!port || *port > 0xffff || (host.size() != 8 && host.size() != 32)) return std::nullopt;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < host.size() / 8; ++i) {
    const std::optional<std::uint32_t> word = hexNumber(host.substr(i * 8, 8));
    if (!word) return std::nullopt;
    words[i] = ntohl(*word);
  }
  std::uint32_t ipv4 = words[0];
  if (host.size() == 32) {
    const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0xffff;
    const bool unspecified = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    if (!mapped && !unspecified) return std::nullopt;
    ipv4 = words[3];
  }
  return TLAddress(ipv4, static_cast<std::uint16_t>(*port));
}

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "   3: 0100007F:0929 0100007F:D4A2 01 00000000:00000000 00:00000000 00000000  1000  0 41932 ..."
std::optional<Entry> entry(std::string_view line) {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < fields.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  const std::optional<TLAddress> local = address(fields[1]);
  const std::optional<TLAddress> remote = address(fields[2]);
  const std::optional<std::uint32_t> state = hexNumber(fields[3]);
  const std::optional<std::uint32_t> uid = decimal<std::uint32_t>(fields[7]);
  const std::optional<std::uint64_t> inode = decimal<std::uint64_t>(fields[9]);
  if (!local || !remote || !state || !uid || !inode) return std::nullopt;
  return Entry{*local, *remote, *uid, *inode};
}

std::string readTable(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  std::array<char, 65536> chunk;
  while (file && text.size() < kMaxTableBytes) {
    file.read(chunk.data(), chunk.size());
    text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  return text;
}

std::optional<TLAddress> socketEnd(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0 || address.sin_family != AF_INET) return std::nullopt;
  return TLAddress(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

// What the kernel's socket diagnostics say of the TCP socket whose own end is `self` and whose
// other end is `other`: a hash lookup of that one connection, whatever the size of the tables.
// Not answered when the kernel found none (or has no such interface).
struct Diagnosis {
  bool answered = false;
  // As in the tables: none for a socket no process holds (not yet accepted, or closed).
  std::optional<std::uint32_t> owner;
};

// Whether the kernel's `words` (an IPv4 address, or an IPv6 one in four words) are `ipv4`.
bool sameAddress(std::uint8_t family, const __be32 (&words)[4], std::uint32_t ipv4) {
  if (family == AF_INET) return words[0] == htonl(ipv4);
  return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
         words[3] == htonl(ipv4);
}

Diagnosis diagnose(const TLAddress& self, const TLAddress& other) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // Without a dump flag the kernel looks up this one connection; an IPv6 socket that took it
  // under IPv4-mapped addresses is found the same way.
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(self.port());
  id.idiag_dport = htons(other.port());
  id.idiag_src[0] = htonl(self.ipv4Address());
  id.idiag_dst[0] = htonl(other.ipv4Address());
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The kernel answers while it takes the request: the answer is there once the send returns.
  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t length = -1;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    length = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
  }
  ::close(fd);
  Diagnosis diagnosis;
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply.data());
       length > 0 && NLMSG_OK(header, static_cast<unsigned>(length));
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    inet_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    // With no such connection the lookup falls back on a listener of the port, which says
    // nothing of who took this one.
    if (found.idiag_state == TCP_LISTEN || found.id.idiag_sport != id.idiag_sport ||
        found.id.idiag_dport != id.idiag_dport ||
        !sameAddress(found.idiag_family, found.id.idiag_src, self.ipv4Address()) ||
        !sameAddress(found.idiag_family, found.id.idiag_dst, other.ipv4Address())) {
      diagnosis.answered = true;
      continue;
    }
    diagnosis.answered = true;
    if (found.idiag_inode != 0) diagnosis.owner = found.idiag_uid;
  }
  return diagnosis;
}

}  // namespace

std::optional<std::uint32_t> findTCPPeerOwner(std::string_view table, const TLAddress& local,
                                              const TLAddress& peer) {
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const std::optional<Entry> found = entry(table.substr(0, end));
    table.remove_prefix(std::min(end + 1, table.size()));
    // One live socket at most has this pair of ends; the remains of an earlier connection
    // between the same ports have no inode.
    if (found && found->local == peer && found->remote == local && found->inode != 0) {
      return found->uid;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> tcpPeerOwner(int fd) {
  const std::optional<TLAddress> local = socketEnd(fd, false);
  const std::optional<TLAddress> peer = socketEnd(fd, true);
  if (!local || !peer) return std::nullopt;
  const Diagnosis answer = diagnose(*peer, *local);
  if (answer.answered) return answer.owner;
  // No answer may mean no such socket, or a kernel without the diagnostics of TCP sockets: our
  // own end exists, so only the latter leaves it unanswered too.
  if (diagnose(*local, *peer).answered) return std::nullopt;
  const std::string tables = readTable("/proc/net/tcp") + readTable("/proc/net/tcp6");
  return findTCPPeerOwner(tables, *local, *peer);
}

}  // namespace platform
