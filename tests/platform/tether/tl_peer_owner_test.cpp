#include "platform/tether/tl_peer_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// One entry as the kernel lists it.
std::string entry(const std::string& local, const std::string& remote, const std::string& state,
                  int uid, int inode = 41932) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// 127.0.0.1 on ports 2345 (ours to reach), 54434 (our end) and 54435, as the kernel prints them.
const std::string kPeer = "0100007F:0929";
const std::string kOurs = "0100007F:D4A2";
const std::string kOther = "0100007F:D4A3";
const std::string kNowhere = "00000000:0000";
const std::string kMappedPeer = "0000000000000000FFFF00000100007F:0929";
const std::string kMappedOurs = "0000000000000000FFFF00000100007F:D4A2";

TEST(TLPeerOwner, TheKernelsTableNamesThePeersOwner) {
  struct Row {
    const char* name;
    std::string table;
    std::optional<std::uint32_t> owner;
  };
  const Row rows[] = {
      {"the listener's owner, not the accepting process's nor ours",
       kHeader + entry(kOurs, kPeer, "01", 0) + entry(kPeer, kOurs, "01", 0) +
           entry(kPeer, kNowhere, "0A", 65534),
       65534},
      {"a listener at every address", kHeader + entry("00000000:0929", kNowhere, "0A", 7), 7},
      {"the listener at the address before one at every address",
       kHeader + entry("00000000:0929", kNowhere, "0A", 5) + entry(kPeer, kNowhere, "0A", 6), 6},
      {"a listener at every IPv6 address",
       entry("00000000000000000000000000000000:0929", "00000000000000000000000000000000:0000", "0A",
             5),
       5},
      {"the accepted connection once no one listens",
       kHeader + entry(kOurs, kPeer, "01", 0) + entry(kPeer, kOurs, "01", 1000), 1000},
      {"an IPv4-mapped accepted connection in the IPv6 table",
       entry(kMappedPeer, kMappedOurs, "01", 1000) + entry(kMappedOurs, kMappedPeer, "01", 0),
       1000},
      {"a connection not yet accepted is no one's", kHeader + entry(kPeer, kOurs, "01", 0, 0),
       std::nullopt},
      {"the remains of a closed connection are no one's", kHeader + entry(kPeer, kOurs, "06", 0, 0),
       std::nullopt},
      {"another connection to the same port", kHeader + entry(kPeer, kOther, "01", 3),
       std::nullopt},
      {"listeners on another port or address",
       kHeader + entry("0100007F:092A", kNowhere, "0A", 9) +
           entry("0200007F:0929", kNowhere, "0A", 9) +
           entry("000000000000000000000000FFFFFFFF:0929", kNowhere, "0A", 9),
       std::nullopt},
      {"lines that are no entries",
       "garbage\n   1: " + kPeer + "\n" + entry("ZZ00007F:0929", kOurs, "01", 4) +
           entry(kPeer, kOurs, "01", -4) + entry(kPeer, kOurs, "01", 4, -1) + "\n\n",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(findTCPPeerOwner(row.table, TLAddress(kTLLoopbackIPv4, 54434),
                               TLAddress(kTLLoopbackIPv4, 2345)),
              row.owner);
  }
}

}  // namespace
}  // namespace platform
