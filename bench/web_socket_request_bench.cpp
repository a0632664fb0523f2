// Web-socket requests against an in-process echo server (Boost.Beast): 100,000 echoed 64-byte
// texts, then 256 MiB in 1 MiB binary messages. A `WebSocketRequest` against a Beast client in
// the same run, one message in flight at a time for both; prints both times and the ratio, and per
// message the process's context switches and CPU time (as web_socket_bench does for the platform
// task alone).
//
// With `--flood [seconds]` (20 by default) it measures instead a server that sends one-byte texts
// as fast as the socket takes them against a handler that spends 50 µs on each: the messages
// handled and the process's peak resident memory.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halyard/core/session.h"
#include "halyard/core/web_socket_request.h"
#include "process_usage.h"
#include "support/beast_web_socket_peer.h"
#include "support/scripted_web_socket_server.h"

namespace {

using halyard::WebSocketRequest;
using Message = WebSocketRequest::Message;

// The seconds `count` echoes of `size` bytes took through a web-socket request, or -1.
double requestRun(const std::shared_ptr<halyard::Session>& session, int port, std::size_t count,
                  std::size_t size, bool binary) {
  auto request = session->makeWebSocketRequestWithoutParameters(
      "ws://127.0.0.1:" + std::to_string(port) + "/");
  const Message message =
      binary ? Message(platform::Bytes(size, 'a')) : Message(std::string(size, 'a'));
  const auto queue = platform::DispatchQueue::serial("bench.echo");
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false, finished = false;
  std::size_t done = 0;
  std::atomic<bool> failed{false};
  // Each echo sends the next, from the handler queue.
  request->streamMessageEvents(
      queue, [&](const WebSocketRequest::Event<Message, WebSocketRequest::Never>& event) {
        std::lock_guard lock(mutex);
        if (std::holds_alternative<WebSocketRequest::Connected>(event.kind)) open = true;
        if (std::holds_alternative<WebSocketRequest::Completed>(event.kind)) finished = true;
        if (std::holds_alternative<WebSocketRequest::ReceivedMessage<Message>>(event.kind) &&
            ++done < count) {
          request->sendMessage(message, queue, [&](const WebSocketRequest::SendResult& result) {
            if (!result) failed = true;
          });
        }
        changed.notify_all();
      });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open || finished; });
  }
  const auto start = std::chrono::steady_clock::now();
  request->sendMessage(message, queue, [&](const WebSocketRequest::SendResult& result) {
    if (!result) failed = true;
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done == count || failed || finished; });
  }
  const auto end = std::chrono::steady_clock::now();
  request->close(WebSocketRequest::CloseCode::normalClosure);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished; });
  }
  return failed || done != count ? -1 : std::chrono::duration<double>(end - start).count();
}

void row(const std::shared_ptr<halyard::Session>& session, const char* name, int port,
         std::size_t count, std::size_t size, bool binary) {
  const bench::ProcessUsage before = bench::ProcessUsage::now();
  const double beast = testing_support::beastEchoRun(port, count, size, binary);
  const bench::ProcessUsage between = bench::ProcessUsage::now();
  const double request = requestRun(session, port, count, size, binary);
  const bench::ProcessUsage after = bench::ProcessUsage::now();
  const double n = double(count);
  std::printf("%-36s Beast client %8.3f s   WebSocketRequest %8.3f s   ratio %.2f\n", name, beast,
              request, beast > 0 && request > 0 ? request / beast : 0.0);
  std::printf(
      "%-36s per message: Beast %6.1f switches %8.1f us CPU   request %6.1f switches "
      "%8.1f us CPU\n",
      "", (between.switches - before.switches) / n, (between.cpu - before.cpu) * 1e6 / n,
      (after.switches - between.switches) / n, (after.cpu - between.cpu) * 1e6 / n);
}

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int flood(double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long long> sentMessages{0};
  testing_support::ScriptedWebSocketServer server([&](testing_support::ScriptedPeer& peer) {
    peer.readRequest();
    peer.write(peer.acceptance());
    std::vector<std::uint8_t> frames;
    for (int i = 0; i < 16384; ++i)
      frames.insert(frames.end(), {0x81, 0x01, 'x'});
    std::size_t at = 0;
    while (!stop) {
      const ssize_t n =
          ::send(peer.fd(), frames.data() + at, frames.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += std::size_t(n);
        sentMessages += n / 3;
        if (at == frames.size()) at = 0;
        continue;
      }
      pollfd wait{peer.fd(), POLLOUT, 0};
      ::poll(&wait, 1, 100);
    }
    // Ends on a whole frame, then closes.
    while (at % 3 != 0) {
      const ssize_t n = ::send(peer.fd(), frames.data() + at, 3 - at % 3, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += std::size_t(n);
    }
    peer.close();
  });
  auto session = halyard::Session::initWithConfiguration();
  auto request = session->makeWebSocketRequestWithoutParameters(server.url());
  const auto queue = platform::DispatchQueue::serial("bench.slowHandler");
  std::atomic<long long> handled{0};
  std::atomic<bool> finished{false};
  request->streamMessageEvents(
      queue, [&](const WebSocketRequest::Event<Message, WebSocketRequest::Never>& event) {
        if (std::holds_alternative<WebSocketRequest::Completed>(event.kind)) finished = true;
        if (!std::holds_alternative<WebSocketRequest::ReceivedMessage<Message>>(event.kind)) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        ++handled;
      });
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long peak = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = peakResidentKiB();
    std::printf("%5.1f s  handled %10lld  sent %10lld  peak RSS %8.1f MiB\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                handled.load(), sentMessages.load(), peak / 1024.0);
    std::fflush(stdout);
  }
  const long long handledInTime = handled.load();
  stop = true;
  request->cancel();
  std::printf("flood for %.0f s: %lld messages handled, peak RSS %.1f MiB\n", seconds,
              handledInTime, peak / 1024.0);
  std::fflush(stdout);
  // The handler's queue may still hold the flood: ends here rather than wait for it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--flood") == 0) {
    return flood(argc > 2 ? std::atof(argv[2]) : 20.0);
  }
  testing_support::BeastEchoServer server({});
  auto session = halyard::Session::initWithConfiguration();
  row(session, "100,000 echoed 64-byte texts", server.port(), 100000, 64, false);
  row(session, "256 MiB in 1 MiB binary messages", server.port(), 256, 1 << 20, true);
  return 0;
}
