#include "platform/tether/tl_peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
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
  const std::string tables = readTable("/proc/net/tcp") + readTable("/proc/net/tcp6");
  return findTCPPeerOwner(tables, *local, *peer);
}

}  // namespace platform
