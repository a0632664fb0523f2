/*
 * A loopback WebSocket echo server for tests, plus a client loop that times round trips against
 * it. The constructor listens on a port the system picks and starts an accept thread. Each
 * accepted socket gets its own thread running State::serve, which reads the upgrade request,
 * accepts it and echoes messages until a read fails. The options, the recorded messages and close
 * reasons, and the native handles all live in State under one mutex. The destructor sets stopping,
 * wakes the blocked accept with its own connection, shuts every connection socket and joins all
 * threads.
 */
#include "support/beast_web_socket_peer.h"

#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace testing_support {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The threads hold a raw pointer to this, which stays valid because the destructor joins every
// thread before state_ is released.
struct BeastEchoServer::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex mutex;
  std::vector<std::thread> connections;
  std::vector<std::string> received;
  std::vector<std::string> closes;
  std::vector<int> sockets;  // of the connections, to end them when the server goes
  bool stopping = false;

  void serve(tcp::socket socket) {
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request);
      websocket::stream<tcp::socket> ws(std::move(socket));
      // Raises the message limit to 2^31 bytes so that large test payloads are not refused.
      ws.read_message_max(std::uint64_t{1} << 31);
      const std::string offered(request[http::field::sec_websocket_protocol]);
      // This is a substring match: an offered header "x, chat" with subprotocol "chat" gets "chat"
      // set on the handshake response.
      if (options.subprotocol && offered.find(*options.subprotocol) != std::string::npos) {
        ws.set_option(websocket::stream_base::decorator(
            [p = *options.subprotocol](websocket::response_type& response) {
              response.set(http::field::sec_websocket_protocol, p);
            }));
      }
      ws.accept(request);
      while (true) {
        beast::flat_buffer message;
        beast::error_code error;
        ws.read(message, error);
        if (error) {
          std::lock_guard lock(mutex);
          // A peer closing with code 1000 and reason "bye" is recorded as "closed:1000:bye".
          closes.push_back("closed:" + std::to_string(ws.reason().code) + ":" +
                           std::string(ws.reason().reason.c_str()));
          return;
        }
        const bool text = ws.got_text();
        const std::string payload = beast::buffers_to_string(message.data());
        if (options.record) {
          std::lock_guard lock(mutex);
          // Text is kept whole, while binary keeps only its size, so a 3-byte binary message is
          // recorded as "b:3".
          received.push_back(text ? "t:" + payload : "b:" + std::to_string(payload.size()));
        }
        if (text && payload.starts_with("close:")) {
          // The search starts at 6 to skip the prefix's own colon. For "close:4000:done", colon is
          // 10, the code is stoi("4000") and the reason is "done".
          const auto colon = payload.find(':', 6);
          const auto code =
              static_cast<websocket::close_code>(std::stoi(payload.substr(6, colon - 6)));
          ws.close(websocket::close_reason(code, payload.substr(colon + 1)));
          // The client's answer ends the read loop with "closed".
          continue;
        }
        // A silent server still records messages but never answers.
        if (options.silent) continue;
        ws.text(text);
        if (!options.fragmentWithPings || payload.empty()) {
          ws.write(message.data());
          continue;
        }
        // Each byte goes out as its own frame, with a ping between frames and the final flag only
        // on the last. "abc" is sent as a, ping, b, ping, c.
        for (std::size_t i = 0; i < payload.size(); ++i) {
          ws.write_some(i + 1 == payload.size(), asio::buffer(payload.data() + i, 1));
          if (i + 1 < payload.size()) ws.ping({});
        }
      }
    } catch (const std::exception&) {
      // The client went away; nothing to report.
    }
  }
};

BeastEchoServer::BeastEchoServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // Port 0 lets the system choose a free port, and port() reads it back from the acceptor.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->acceptThread = std::thread([state = state_.get()] {
    while (true) {
      beast::error_code error;
      tcp::socket socket(state->io);
      state->acceptor.accept(socket, error);
      // The lock is taken before stopping is read, so the destructor's wake-up connection returns
      // here and is never served.
      std::lock_guard lock(state->mutex);
      if (error || state->stopping) return;
      // Without Nagle's algorithm on either side, as our client goes: an echo held back
      // for the client's acknowledgement would measure the wait, not the peers.
      socket.set_option(tcp::no_delay(true), error);
      // The handle is saved before the socket moves into its thread, so the destructor can still
      // shut it down.
      state->sockets.push_back(socket.native_handle());
      state->connections.emplace_back(
          [state, s = std::move(socket)]() mutable { state->serve(std::move(s)); });
    }
  });
}

BeastEchoServer::~BeastEchoServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Wake the accept with a connection of our own.
  {
    beast::error_code ignored;
    tcp::socket poke(state_->io);
    poke.connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port())),
        ignored);
  }
  state_->acceptThread.join();
  // Shutting down makes the blocking reads in serve fail, so each connection thread ends and can
  // be joined.
  for (int socket : state_->sockets)
    ::shutdown(socket, SHUT_RDWR);
  for (auto& thread : state_->connections)
    thread.join();
}

int BeastEchoServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::vector<std::string> BeastEchoServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::string> BeastEchoServer::closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->closes;
}

// Returns the seconds spent on count write-and-read round trips of size bytes each, leaving out
// the handshake and close, or -1 if any step throws.
double beastEchoRun(int port, std::size_t count, std::size_t size, bool binary) {
  try {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/");
    ws.read_message_max(std::uint64_t{1} << 31);
    ws.binary(binary);
    const std::string payload(size, 'a');
    const auto start = std::chrono::steady_clock::now();
    beast::flat_buffer buffer;
    for (std::size_t i = 0; i < count; ++i) {
      ws.write(asio::buffer(payload));
      ws.read(buffer);
      // Emptying the buffer keeps it from growing with every echo.
      buffer.consume(buffer.size());
    }
    const auto end = std::chrono::steady_clock::now();
    ws.close(websocket::close_code::normal);
    return std::chrono::duration<double>(end - start).count();
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace testing_support
