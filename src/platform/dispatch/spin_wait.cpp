#include "platform/dispatch/spin_wait.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

namespace platform {
namespace spin_detail {
namespace {

// How long spinning stays off once the machine was found overloaded.
constexpr std::int64_t kOffWhenOverloadedNanos = 20'000'000;
// How long spinning stays off after a spinner lost its core on a machine not overloaded as a
// whole.
constexpr std::int64_t kOffWhenCoreLostNanos = 5'000'000;
// A beat older than this no longer vouches for its spinner.
constexpr std::int64_t kFreshNanos = 8'000;

// How often a spinner looks at the machine's load.
constexpr std::int64_t kLookAtLoadEveryNanos = 10'000'000;

std::atomic<std::int64_t> offUntil{0};
std::atomic<std::int64_t> nextLoadLook{0};

// The cores this process may run on: a process held to a few cores (taskset, a container's
// cpuset) competes for those alone.
int usableCores() {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

bool enoughCores() {
  return usableCores() >= 4;
}

struct Load {
  double lastMinute = 0;
  int runnable = 0;  // right now, the reader included
};

std::optional<Load> readLoad() {
  static const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  char text[128];
  const ssize_t length = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
  if (length <= 0) return std::nullopt;
  text[length] = '\0';
  Load load;
  double ignored[2];
  if (std::sscanf(text, "%lf %lf %lf %d/", &load.lastMinute, &ignored[0], &ignored[1],
                  &load.runnable) != 4) {
    return std::nullopt;
  }
  return load;
}

void switchOffUntil(std::int64_t wanted) {
  std::int64_t until = offUntil.load(std::memory_order_relaxed);
  while (until < wanted &&
         !offUntil.compare_exchange_weak(until, wanted, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::int64_t nowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool allowed(std::int64_t now) {
  if (!enoughCores() || now < offUntil.load(std::memory_order_relaxed)) return false;
  // A machine whose last minute kept more threads runnable than this process has cores is
  // busy: a spinner there takes a core from a thread that wants it (often the one it waits
  // for), and the spins measured on such machines cost more time than the wake-ups they save.
  // Whichever spinner finds the last look stale looks again.
  std::int64_t next = nextLoadLook.load(std::memory_order_relaxed);
  if (now < next || !nextLoadLook.compare_exchange_strong(next, now + kLookAtLoadEveryNanos,
                                                          std::memory_order_relaxed)) {
    return true;
  }
  const auto load = readLoad();
  if (load && load->lastMinute > usableCores()) {
    switchOffUntil(now + kOffWhenOverloadedNanos);
    return false;
  }
  return true;
}

bool overloaded(std::int64_t now) {
  const auto load = readLoad();
  if (!load || load->runnable <= usableCores()) return false;
  switchOffUntil(now + kOffWhenOverloadedNanos);
  return true;
}

void lostCore(std::int64_t now) {
  if (overloaded(now)) return;
  // Someone else ran on this core: even with cores to spare elsewhere (a process held to a few
  // cores, other processes on the same ones), the next spin would take time from a thread that
  // wants it. A short pause turns every waiter into a sleeper until the core is likely free.
  switchOffUntil(now + kOffWhenCoreLostNanos);
}

void offerCore() {
  sched_yield();
}

}  // namespace spin_detail

bool SpinBeacon::fresh() const {
  return spin_detail::nowNanos() - lastBeat_.load(std::memory_order_seq_cst) <
         spin_detail::kFreshNanos;
}

}  // namespace platform
