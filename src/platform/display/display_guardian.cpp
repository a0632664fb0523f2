#include "platform/display/display_guardian.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "platform/display/display_backends.h"
#include "platform/display/sigpipe_guard.h"
#include "platform/display/virtual_display.h"
#include "platform/foundation/log.h"

namespace platform {

namespace {

// How long the guardian waits, after the pipe closed, for the process to be gone for good: its
// descriptors close a moment before it becomes a zombie, and the owner records count it alive
// until then.
constexpr int kMaxWaitMilliseconds = 5000;
// A server name longer than this is no X display name; its displays are not told (the next
// start still finds them through the owners property).
constexpr std::size_t kMaxServerName = 255;

// The write end of the pipe to the guardian; -1 without one.
std::atomic<int> guardianPipe{-1};

// What the process told its guardian it holds, by backend, server and monitor.
using HeldKey = std::tuple<int, std::string, std::uint32_t>;
using Held = std::map<HeldKey, MonitorOwnerRecord>;

void closeAllBut(int keep) {
  // 0, 1 and 2 stay open.
  if (keep > 3) syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u);
  syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u);
}

bool validServer(const std::string& server) {
  if (server.empty() || server.size() > kMaxServerName) return false;
  for (char c : server) {
    if (c == ' ' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// One line to the guardian, whole: a write of at most PIPE_BUF bytes to a pipe is never
// interleaved with another's.
void tellGuardian(const std::string& line) {
  const int fd = guardianPipe.load();
  if (fd < 0 || line.size() > PIPE_BUF) return;
  SigpipeGuard guard;  // a guardian that died must not end this process
  while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

template <class T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "H <kind> <server> <record>" or "R <kind> <server> <monitor>". The lines come from the
// process itself, but a line that does not parse is dropped all the same.
void heard(std::string_view line, Held& held) {
  if (line.size() < 2 || line[1] != ' ') return;
  const char what = line[0];
  line.remove_prefix(2);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return;
  int kind = 0;
  if (!parseNumber(line.substr(0, space), kind)) return;
  line.remove_prefix(space + 1);
  const auto serverEnd = line.find(' ');
  if (serverEnd == std::string_view::npos) return;
  std::string server(line.substr(0, serverEnd));
  line.remove_prefix(serverEnd + 1);
  if (what == 'H') {
    auto records = parseMonitorOwners(line);
    if (records.size() != 1) return;
    held[{kind, server, records.front().monitor}] = records.front();
  } else if (what == 'R') {
    std::uint32_t monitor = 0;
    if (parseNumber(line, monitor)) held.erase({kind, server, monitor});
  }
}

// Takes back what the ended process held, from the guardian's own account, server by server.
void reclaimHeld(const Held& held) {
  std::map<std::pair<int, std::string>, std::vector<MonitorOwnerRecord>> byServer;
  for (const auto& [key, record] : held) {
    byServer[{std::get<0>(key), std::get<1>(key)}].push_back(record);
  }
  for (const auto& [where, records] : byServer) {
    const auto kind = static_cast<VirtualDisplayBackendKind>(where.first);
    if (const VirtualDisplayBackend* backend = virtualDisplayBackend(kind)) {
      backend->reclaimHeld(where.second, records);
    }
  }
}

[[noreturn]] void guard(int readEnd, pid_t parent, std::uint64_t parentStart) {
  closeAllBut(readEnd);
  // Its output goes where the application's went; it reads nothing.
  if (const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC); nothing >= 0) {
    dup2(nothing, 0);
    close(nothing);
  }
  // Out of the application's session and process group: the Ctrl-C or hang-up that ends the
  // application must not end its guardian first.
  setsid();
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_NAME, "tovarine-guard", 0, 0, 0);
  Held held;
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(readEnd, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
    if (got < 0) continue;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      heard(std::string_view(pending).substr(start, end - start), held);
      start = end + 1;
    }
    pending.erase(0, start);
    // Only whole lines are ever written; a longer remainder is no line of ours.
    if (pending.size() > PIPE_BUF) pending.clear();
  }
  close(readEnd);
  const timespec step{0, 5'000'000};
  for (int waited = 0; waited < kMaxWaitMilliseconds; waited += 5) {
    const auto start = processStartTime(parent);
    if (!start || *start != parentStart) break;
    nanosleep(&step, nullptr);
  }
  // A process that ended normally gave everything back already; this then finds nothing.
  reclaimHeld(held);
  reclaimAbandonedVirtualDisplays();
  _exit(0);
}

}  // namespace

void startDisplayGuardian() {
  const pid_t parent = getpid();
  const auto parentStart = processStartTime(parent);
  if (!parentStart) {
    log("Cannot start the display guardian: this process's start time is unknown");
    return;
  }
  int ends[2];
  // Close-on-exec: only this process holds the write end, so the programs it starts (an X
  // server per display) never keep the guardian waiting.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    log(std::string("Cannot start the display guardian: ") + std::strerror(errno));
    return;
  }
  const pid_t child = fork();
  if (child < 0) {
    log(std::string("Cannot start the display guardian: ") + std::strerror(errno));
    close(ends[0]);
    close(ends[1]);
    return;
  }
  if (child == 0) {
    close(ends[1]);
    guard(ends[0], parent, *parentStart);
  }
  close(ends[0]);
  // The write end stays open for the life of the process, on purpose: its closing is the news.
  guardianPipe.store(ends[1]);
}

void guardianHolds(VirtualDisplayBackendKind kind, const std::string& server,
                   const MonitorOwnerRecord& record) {
  if (!validServer(server)) return;
  std::string line = fmt::format("H {} {} ", static_cast<int>(kind), server);
  line += formatMonitorOwners({record});
  tellGuardian(line);
}

void guardianReleased(VirtualDisplayBackendKind kind, const std::string& server,
                      std::uint32_t monitor) {
  if (!validServer(server)) return;
  tellGuardian(fmt::format("R {} {} {}\n", static_cast<int>(kind), server, monitor));
}

}  // namespace platform
