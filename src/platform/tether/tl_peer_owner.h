#pragma once

// Who holds the other end of a TCP connection within this machine. Any local user may listen
// on a loopback port, so a connection there reaches whoever got the port first; Linux lists
// every TCP socket with its owner's uid in /proc/net/tcp (and /proc/net/tcp6, where a socket
// bound to an IPv6 address takes IPv4 connections under IPv4-mapped addresses). Only the peer's
// end of this very connection (the entry whose local end is the connection's remote end and
// whose remote end is its local end) tells who took it, and only once a process has accepted
// it: before that it has no inode. A listener's entry says nothing about this connection:
// another socket may share the port (one at every IPv6 address that takes no IPv4
// connection), or close and leave it to another user's.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/tether/tl_address.h"

namespace platform {

// The uid that `table` (the text of /proc/net/tcp, of /proc/net/tcp6, or both) gives the
// accepted socket at `peer` connected to `local`. None when the table lists no such socket, or
// lists it not yet accepted or already closed. Lines that are not entries are skipped.
std::optional<std::uint32_t> findTCPPeerOwner(std::string_view table, const TLAddress& local,
                                              const TLAddress& peer);

// The same for the connected IPv4 socket `fd`, asked of the kernel's socket diagnostics for that
// one connection (a lookup that costs the same however many sockets other users hold), or read
// from the tables where the kernel has no such interface; none when the kernel does not name
// the peer (it is not on this machine, or not yet accepted).
std::optional<std::uint32_t> tcpPeerOwner(int fd);

}  // namespace platform
