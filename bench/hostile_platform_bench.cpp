// What another local client or user can cost us through the platform layer, measured as the
// hostile rounds do: not a ratio against a baseline but the outcome and its cost at a size.
//
//   hostile_platform_bench rescue N   a client posing as a window manager lists N clients; a
//                                     tablet display is released on an Xvfb of its own: how long
//                                     the release takes and another client waits meanwhile
//   hostile_platform_bench owner N    (root) another user holds N loopback listeners in a
//                                     private network namespace: whose our peer is found to be,
//                                     and the CPU each lookup costs
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/support/x_test_server.h"
#include "platform/display/virtual_display.h"
#include "platform/tether/tl_peer_owner.h"
#include "support/user_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// How long another client's round trip took.
double roundTrip(xcb_connection_t* c) {
  const auto start = Clock::now();
  platform::x11::Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return seconds(Clock::now() - start);
}

int rescue(std::uint32_t entries) {
  testing_display::TestXServer server;
  server.start(platform::VirtualDisplayBackendKind::randrMonitor,
               testing_display::ServerKind::xvfb);
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.setName("Tovarine Bench");
  platform::VirtualDisplaySettings settings;
  settings.setModes({platform::VirtualDisplayMode(320, 240, 60)});
  auto display = std::make_unique<platform::VirtualDisplay>(descriptor);
  if (!display->applySettings(settings)) {
    std::fprintf(stderr, "no display: %s\n", display->failureReason().c_str());
    return 1;
  }
  auto fake = platform::x11::Connection::open(server.displayName());
  auto other = platform::x11::Connection::open(server.displayName());
  if (!fake || !other) return 1;
  platform::x11::Connection& f = **fake;
  const xcb_window_t check = xcb_generate_id(f.get());
  xcb_create_window(f.get(), XCB_COPY_FROM_PARENT, check, f.root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, f.screen()->root_visual, 0, nullptr);
  const xcb_atom_t wmCheck = *f.internAtom("_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t clientList = *f.internAtom("_NET_CLIENT_LIST");
  for (const xcb_window_t on : {check, f.root()}) {
    xcb_change_property(f.get(), XCB_PROP_MODE_REPLACE, on, wmCheck, XCB_ATOM_WINDOW, 32, 1,
                        &check);
  }
  // Half the entries name a window that is there, half windows that are not.
  std::vector<xcb_window_t> part;
  for (std::uint32_t first = 0; first < entries; first += 65536) {
    part.clear();
    for (std::uint32_t i = first; i < std::min(entries, first + 65536); ++i)
      part.push_back(i % 2 == 0 ? check : check + 1 + i);
    xcb_change_property(f.get(), first == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND,
                        f.root(), clientList, XCB_ATOM_WINDOW, 32, std::uint32_t(part.size()),
                        part.data());
  }
  roundTrip(f.get());

  std::atomic<bool> released{false};
  double longest = 0;
  std::thread asking([&] {
    while (!released)
      longest = std::max(longest, roundTrip((*other)->get()));
  });
  const auto start = Clock::now();
  display.reset();
  const double took = seconds(Clock::now() - start);
  released = true;
  asking.join();
  std::printf("%u entries: release %.3f s, another client waited at most %.3f s, display %s\n",
              entries, took, longest,
              server.monitorNamed("Tovarine Bench") ? "still there" : "gone");
  return 0;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int owner(int crowd) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  ::ioctl(control, SIOCGIFFLAGS, &loopback);
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return 1;
  // Held by helpers, each within the limit of open files; below the ephemeral ports.
  constexpr int kAProcess = 15000;
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
  int helpers = 0;
  for (int first = 0; first < crowd; first += kAProcess, ++helpers) {
    if (::fork() != 0) continue;
    ::close(hold[1]);
    for (int i = first; i < std::min(crowd, first + kAProcess); ++i) {
      if (testsupport::listenerOf(65534, INADDR_LOOPBACK + 1 + std::uint32_t(i / 30000),
                                  std::uint16_t(1024 + i % 30000)) < 0) {
        std::perror("listener");
        ::_exit(1);
      }
    }
    char byte = 0;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::close(ready[1]);
    ::_exit(::read(hold[0], &byte, 1) >= 0 ? 0 : 1);
  }
  ::close(ready[1]);
  int told = 0;
  for (char byte; told < helpers && ::read(ready[0], &byte, 1) == 1;)
    ++told;
  if (told != helpers) return 1;
  const int listener = testsupport::listenerOf(::geteuid(), INADDR_LOOPBACK, 2345);
  const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(2345);
  if (::connect(ours, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::accept(listener, nullptr, nullptr) < 0) {
    return 1;
  }
  constexpr int kTries = 5;
  std::optional<std::uint32_t> found;
  const double before = cpuSeconds();
  for (int i = 0; i < kTries; ++i)
    found = platform::tcpPeerOwner(ours);
  const double each = (cpuSeconds() - before) / kTries;
  std::printf("%d listeners of another user: owner %s (ours %u), %.3f ms of CPU a lookup\n", crowd,
              found ? std::to_string(*found).c_str() : "unknown", ::geteuid(), each * 1e3);
  ::close(hold[1]);
  while (::wait(nullptr) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "rescue")
    return rescue(std::uint32_t(std::atol(argv[2])));
  if (argc == 3 && std::string(argv[1]) == "owner") return owner(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: %s rescue ENTRIES | owner LISTENERS\n", argv[0]);
  return 2;
}
