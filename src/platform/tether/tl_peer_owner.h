#pragma once

// Who listens at the other end of a TCP connection within this machine. Any local user may
// listen on a loopback port, so a connection there reaches whoever got the port first; Linux
// lists every TCP socket with its owner's uid in /proc/net/tcp (and /proc/net/tcp6, where a
// socket bound to an IPv6 address takes IPv4 connections under IPv4-mapped addresses). The
// listener's entry names the user who opened the port. The peer's end of the connection (the
// entry whose local end is the connection's remote end and whose remote end is its local end)
// names only the user whose process accepted it, and root until one has, so it stands in only
// when the listener is gone.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/tether/tl_address.h"

namespace platform {

// The uid that `table` (the text of /proc/net/tcp, of /proc/net/tcp6, or both) gives the socket
// listening on `peer`'s port at its address, or failing that at any address; with no listener,
// that of the accepted socket at `peer` connected to `local`. None when the table lists none of
// them. Lines that are not entries are skipped.
std::optional<std::uint32_t> findTCPPeerOwner(std::string_view table, const TLAddress& local,
                                              const TLAddress& peer);

// The same for the connected IPv4 socket `fd`, from the kernel's tables; none when they do not
// name the peer (it is not on this machine, or the tables cannot be read).
std::optional<std::uint32_t> tcpPeerOwner(int fd);

}  // namespace platform
