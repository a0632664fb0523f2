// Web sockets against an in-process echo server (Boost.Beast): 100,000 echoed 64-byte texts,
// then 256 MiB in 1 MiB binary messages. The platform's web-socket task against a Beast client
// in the same run, one message in flight at a time for both; prints both times and the ratio,
// and per message the process's context switches (each a thread that slept and was woken, the
// in-process server's included) and CPU time, which wander less than seconds on a shared
// machine. Rows named on the command line ("small", "large") run in that order instead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/dispatch/operation_queue.h"
#include "platform/net/url_session.h"
#include "process_usage.h"
#include "support/beast_web_socket_peer.h"

namespace {

using platform::URLSessionWebSocketTask;
using Message = URLSessionWebSocketTask::Message;

struct Opened : platform::URLSessionDelegate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void didOpenWithProtocol(const SessionPtr&, const WebSocketTaskPtr&,
                           std::optional<std::string>) override {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// The seconds `count` echoes of `size` bytes took through the platform task, or -1.
double platformRun(int port, std::size_t count, std::size_t size, bool binary) {
  auto delegate = std::make_shared<Opened>();
  auto session =
      platform::URLSession::make(platform::URLSessionConfiguration::ephemeral(), delegate);
  auto task = session->webSocketTask(platform::URLRequest(
      *platform::URL::fromString("ws://127.0.0.1:" + std::to_string(port) + "/")));
  task->resume();
  {
    std::unique_lock lock(delegate->mutex);
    delegate->changed.wait(lock, [&] { return delegate->open; });
  }
  const Message message =
      binary ? Message(platform::Bytes(size, 'a')) : Message(std::string(size, 'a'));
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t done = 0;
  std::atomic<bool> failed{false};
  // Each echo asks for the next from the delegate queue.
  std::function<void()> next = [&] {
    task->send(message, [&](platform::ErrorPtr error) {
      if (error) failed = true;
    });
    task->receive([&](std::expected<Message, platform::ErrorPtr> result) {
      std::lock_guard lock(mutex);
      if (!result) failed = true;
      if (++done < count && !failed) {
        next();
      } else {
        changed.notify_all();
      }
    });
  };
  const auto start = std::chrono::steady_clock::now();
  next();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done == count || failed; });
  }
  const auto end = std::chrono::steady_clock::now();
  task->cancel(platform::URLSessionWebSocketCloseCode::normalClosure, std::nullopt);
  return failed ? -1 : std::chrono::duration<double>(end - start).count();
}

void row(const char* name, int port, std::size_t count, std::size_t size, bool binary) {
  const bench::ProcessUsage before = bench::ProcessUsage::now();
  const double beast = testing_support::beastEchoRun(port, count, size, binary);
  const bench::ProcessUsage between = bench::ProcessUsage::now();
  const double task = platformRun(port, count, size, binary);
  const bench::ProcessUsage after = bench::ProcessUsage::now();
  const double n = double(count);
  std::printf("%-36s Beast client %8.3f s   platform task %8.3f s   ratio %.2f\n", name, beast,
              task, beast > 0 && task > 0 ? task / beast : 0.0);
  std::printf(
      "%-36s per message: Beast %6.1f switches %8.1f us CPU   platform %6.1f switches "
      "%8.1f us CPU\n",
      "", (between.switches - before.switches) / n, (between.cpu - before.cpu) * 1e6 / n,
      (after.switches - between.switches) / n, (after.cpu - between.cpu) * 1e6 / n);
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::BeastEchoServer server({});
  const auto small = [&] { row("100,000 echoed 64-byte texts", server.port(), 100000, 64, false); };
  const auto large = [&] {
    row("256 MiB in 1 MiB binary messages", server.port(), 256, 1 << 20, true);
  };
  if (argc == 1) {
    small();
    large();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "small") small();
    if (name == "large") large();
  }
  return 0;
}
