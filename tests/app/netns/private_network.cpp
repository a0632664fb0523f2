#include "app/netns/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace app::test {
namespace {

// Brings the namespace's loopback interface up: a new namespace has it down.
std::string loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("reading lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
      failure = std::string("lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

struct Entered {
  bool own = false;
  std::string failure;
};

// A namespace belongs to the thread that enters it and to what that thread starts later: it is
// entered while the program starts, before any thread exists.
Entered enter() {
  Entered entered;
  if (::unshare(CLONE_NEWNET) != 0) {
    entered.failure = std::string("unshare: ") + std::strerror(errno);
    return entered;
  }
  entered.failure = loopbackUp();
  entered.own = entered.failure.empty();
  return entered;
}

const Entered& entered() {
  static const Entered value = enter();
  return value;
}

// Entered during static initialisation, while the program is still single-threaded.
[[maybe_unused]] const bool kEnteredAtStart = (entered(), true);

// The inodes of the sockets listening on `port` in a /proc/net/tcp-style table, with their users.
void listeners(const char* table, int port, std::vector<std::pair<std::string, std::string>>& out) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    out.emplace_back(inode, uid);
  }
}

}  // namespace

bool inPrivateNetwork() {
  return entered().own;
}

const std::string& privateNetworkFailure() {
  return entered().failure;
}

std::string portHolder(int port) {
  std::vector<std::pair<std::string, std::string>> sockets;
  listeners("/proc/net/tcp", port, sockets);
  listeners("/proc/net/tcp6", port, sockets);
  if (sockets.empty()) return {};
  std::string holders;
  for (const auto& [inode, uid] : sockets) {
    const std::string wanted = "socket:[" + inode + "]";
    std::string found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
      const std::string pid = process.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;
      for (const auto& fd :
           std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(fd.path(), gone).string() != wanted) continue;
        std::ifstream comm(process.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found = name + " (pid " + pid + ")";
        break;
      }
      if (!found.empty()) break;
    }
    if (!holders.empty()) holders += ", ";
    holders += found.empty() ? "a process of user " + uid + " this user cannot see" : found;
  }
  return holders;
}

}  // namespace app::test
