/*
 * Checks findTCPPeerOwner against hand-built text laid out like the kernel's TCP socket table.
 * Each row gives a table and the owner expected for our connection, or none. The lookup takes our
 * end and the peer it reached. Only an entry whose local address is the peer and whose remote
 * address is our end can name an owner. Listeners, sockets with inode 0, remains of closed
 * connections, other ports and malformed lines are all passed over.
 */
#include "platform/tether/tl_peer_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// One entry as the kernel lists it.
std::string entry(const std::string& local, const std::string& remote, const std::string& state,
                  int uid, int inode = 41932) {
  // Only the uid and the inode vary between rows. The default inode is nonzero, so by default the
  // entry is a socket that a process holds. Rows pass inode 0 for a connection not yet accepted
  // and for the remains of a closed one.
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// Most rows start with this column line. The IPv6 row has none, which shows the lookup does not
// need it.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// 127.0.0.1 on ports 2345 (ours to reach), 54434 (our end) and 54435, as the kernel prints them.
const std::string kPeer = "0100007F:0929";
const std::string kOurs = "0100007F:D4A2";
const std::string kOther = "0100007F:D4A3";
const std::string kNowhere = "00000000:0000";
// In the mapped form the address is written as 32 hex digits, as the row about the IPv6 table
// calls an IPv4-mapped connection.
const std::string kMappedPeer = "0000000000000000FFFF00000100007F:0929";
const std::string kMappedOurs = "0000000000000000FFFF00000100007F:D4A2";

TEST(TLPeerOwner, TheKernelsTableNamesThePeersOwner) {
  struct Row {
    const char* name;
    std::string table;
    std::optional<std::uint32_t> owner;
  };
  // State 0A marks a listener, 01 a live connection and 06 the remains of a closed one. In the
  // first row, our end is uid 0, the accepted socket is 1000 and the listener is 65534, and the
  // answer is 1000. The last row mixes a garbage line, a line cut short, a non-hex address, a
  // negative uid, a negative inode and blank lines. None of them names anyone.
  const Row rows[] = {
      {"the accepting process's, not the listener's",
       kHeader + entry(kOurs, kPeer, "01", 0) + entry(kPeer, kOurs, "01", 1000) +
           entry(kPeer, kNowhere, "0A", 65534),
       1000},
      {"a listener alone names no one", kHeader + entry(kPeer, kNowhere, "0A", 7), std::nullopt},
      {"listeners at every address name no one, a v6-only one included",
       kHeader + entry("00000000:0929", kNowhere, "0A", 5) +
           entry("00000000000000000000000000000000:0929", "00000000000000000000000000000000:0000",
                 "0A", 0) +
           entry("0000000000000000FFFF000000000000:0929", kNowhere, "0A", 65534),
       std::nullopt},
      {"an IPv4-mapped accepted connection in the IPv6 table, behind every listener",
       entry("00000000000000000000000000000000:0929", "00000000000000000000000000000000:0000", "0A",
             0) +
           entry(kMappedPeer, kMappedOurs, "01", 65534) + entry(kMappedOurs, kMappedPeer, "01", 0),
       65534},
      {"a connection not yet accepted is no one's, whoever listens",
       kHeader + entry(kPeer, kOurs, "01", 1000, 0) + entry(kPeer, kNowhere, "0A", 1000),
       std::nullopt},
      {"the remains of a closed connection are no one's", kHeader + entry(kPeer, kOurs, "06", 0, 0),
       std::nullopt},
      {"the live connection, not the remains of an earlier one between the same ports",
       kHeader + entry(kPeer, kOurs, "06", 0, 0) + entry(kPeer, kOurs, "01", 1000), 1000},
      {"another connection to the same port", kHeader + entry(kPeer, kOther, "01", 3),
       std::nullopt},
      {"lines that are no entries",
       "garbage\n   1: " + kPeer + "\n" + entry("ZZ00007F:0929", kOurs, "01", 4) +
           entry(kPeer, kOurs, "01", -4) + entry(kPeer, kOurs, "01", 4, -1) + "\n\n",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 54434 is our end and 2345 the port we reached. The owner must come from the entry that has
    // them the other way round: local 2345, remote 54434.
    EXPECT_EQ(findTCPPeerOwner(row.table, TLAddress(kTLLoopbackIPv4, 54434),
                               TLAddress(kTLLoopbackIPv4, 2345)),
              row.owner);
  }
}

}  // namespace
}  // namespace platform
