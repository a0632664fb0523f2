#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>

namespace {

// Unless a test points it at a fake daemon, libusbmuxd must not reach a real one on this
// machine; set before any thread exists.
struct MultiplexerAddress {
  MultiplexerAddress() {
    ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/tovarine-test-usbmuxd", 1);
  }
} multiplexerAddress;

bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Where the process may make one (as root), the rows run in a network namespace of their own:
// nothing else on the machine listens on their loopback ports, and the listeners they make as
// other users are seen by nobody else. A namespace belongs to the thread that enters it, so it
// is entered only while this is the process's one thread; without it the rows use the machine's
// loopback on free ports.
struct PrivateNetwork {
  PrivateNetwork() {
    std::error_code error;
    const auto threads =
        std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                      std::filesystem::directory_iterator());
    if (error || threads != 1 || ::geteuid() != 0) return;
    const int machine = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (machine < 0) return;
    if (::unshare(CLONE_NEWNET) == 0 && !loopbackUp()) ::setns(machine, CLONE_NEWNET);
    ::close(machine);
  }
} privateNetwork;

}  // namespace
