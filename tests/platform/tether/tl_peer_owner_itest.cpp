#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/tether/tl_peer_owner.h"
#include "support/user_listener.h"

namespace platform {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kListenersAProcess = 15000;

// In a network namespace of its own (so that the tables hold only what it makes): `crowd`
// listeners of another user ahead of the one of `owner`, a connection to that one accepted, and
// the owner the lookup finds for it. Answers the owner as a child process's exit status: 0 for
// none, 1 for `owner`, 2 for anyone else, 3 when the setting could not be made.
int ownerFoundAmongListeners(int crowd, uid_t owner) {
  if (::unshare(CLONE_NEWNET) != 0) return 3;
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return 3;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return 3;
  // Listeners come first in the tables, before every connection. They are held by helpers, each
  // within the limit of open files a process has.
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 3;
  std::vector<pid_t> helpers;
  for (int first = 0; first < crowd; first += kListenersAProcess) {
    const pid_t helper = ::fork();
    if (helper < 0) return 3;
    if (helper == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      for (int i = first; i < std::min(crowd, first + kListenersAProcess); ++i) {
        // Below the ephemeral ports, which a port bound anywhere would take from our connect.
        if (testsupport::listenerOf(kNobody, INADDR_LOOPBACK + 1 + std::uint32_t(i / 30000),
                                    std::uint16_t(1024 + i % 30000)) < 0) {
          ::_exit(1);
        }
      }
      char byte = 0;
      const bool told = ::write(ready[1], &byte, 1) == 1;
      ::close(ready[1]);
      ::_exit(told && ::read(hold[0], &byte, 1) >= 0 ? 0 : 1);
    }
    helpers.push_back(helper);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::size_t told = 0;
  for (char byte; told < helpers.size() && ::read(ready[0], &byte, 1) == 1;)
    ++told;
  const auto releaseHelpers = [&](int result) {
    ::close(hold[1]);
    for (const pid_t helper : helpers)
      ::waitpid(helper, nullptr, 0);
    return result;
  };
  if (told != helpers.size()) return releaseHelpers(3);
  const int listener = testsupport::listenerOf(owner, INADDR_LOOPBACK, 2345);
  const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(2345);
  if (listener < 0 || ours < 0 ||
      ::connect(ours, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return releaseHelpers(3);
  }
  // The accepted socket is its accepting process's.
  const uid_t previous = static_cast<uid_t>(::setfsuid(owner));
  const int accepted = ::accept(listener, nullptr, nullptr);
  ::setfsuid(previous);
  if (accepted < 0) return releaseHelpers(3);
  const std::optional<std::uint32_t> found = tcpPeerOwner(ours);
  return releaseHelpers(!found ? 0 : *found == owner ? 1 : 2);
}

// The owner of a loopback connection is found however many listeners another user holds: the
// kernel's tables then run to tens of megabytes, and reading them was both slow and cut short.
TEST(TLPeerOwnerKernel, TheOwnerIsFoundWhateverTheSizeOfTheSocketTables) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making a network namespace and another user's sockets "
                    "needs root";
  struct Row {
    const char* name;
    int crowd;
    uid_t owner;
  };
  const Row rows[] = {
      {"this user's peer behind a few listeners", 16, ::geteuid()},
      {"this user's peer behind 460,000 listeners", 460000, ::geteuid()},
      {"another user's peer behind 460,000 listeners", 460000, kNobody},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(ownerFoundAmongListeners(row.crowd, row.owner));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "the namespace and its sockets could not be made";
    EXPECT_EQ(WEXITSTATUS(status), 1)
        << (WEXITSTATUS(status) == 0 ? "no owner found" : "another owner found");
  }
}

}  // namespace
}  // namespace platform
