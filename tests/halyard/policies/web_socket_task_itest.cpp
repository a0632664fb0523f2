/*
 * Integration tests of WebSocketTask against a local WebSocketTestServer: its message loops end
 * when the server closes, a send returns or throws the error it was answered with, and closing
 * stops the automatic ping. Each case makes a request, wraps it in a WebSocketTask and drives the
 * reading through the collect and nextOf coroutines, which the test thread blocks on with
 * platform::waitFor. Meanwhile, a streamMessageEvents handler on the main queue sets atomics that
 * waitUntil polls, so the server is only told to write after the client has connected. The server
 * addresses its connections by index in the order they arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halyard/core/session.h"
#include "halyard/core/web_socket_request.h"
#include "halyard/policies/web_socket_task.h"
#include "halyard/support/wait.h"
#include "halyard/support/web_socket_test_server.h"
#include "platform/concurrency/wait_for.h"
#include "platform/dispatch/main_queue.h"
#include "platform/foundation/stream_state.h"
#include "platform/net/url_error.h"

namespace {

using halyard::HalyardError;
using halyard::Session;
using halyard::StreamOf;
using halyard::WebSocketRequest;
using halyard::WebSocketTask;
using halyardtest::waitUntil;
using halyardtest::WebSocketTestServer;
using Message = WebSocketRequest::Message;
using CloseCode = WebSocketRequest::CloseCode;
using URLCode = platform::URLError::Code;
using MessageEvent = WebSocketRequest::Event<Message, WebSocketRequest::Never>;

// Binary messages are not shown by content; they all describe as "bytes".
std::string describe(const Message& message) {
  return message.isText() ? message.text() : "bytes";
}

// Turns each event alternative into a short string that rows can compare, with the close code
// printed as its number, so a normal close reads "disconnected 1000". A completion with an error
// reads "failed: " followed by its description, and any other alternative falls to
// "serializerFailed".
std::string describe(const MessageEvent& event) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, WebSocketRequest::Connected>) {
          return "connected";
        } else if constexpr (std::is_same_v<K, WebSocketRequest::ReceivedMessage<Message>>) {
          return "message " + describe(kind.value);
        } else if constexpr (std::is_same_v<K, WebSocketRequest::Disconnected>) {
          return "disconnected " + std::to_string(static_cast<int>(kind.closeCode));
        } else if constexpr (std::is_same_v<K, WebSocketRequest::Completed>) {
          const auto& error = kind.completion.error;
          return error ? "failed: " + error->localizedDescription() : "completed";
        } else {
          return "serializerFailed";
        }
      },
      event.kind);
}

// Drains the iterator until `next` yields nothing, describing each element with the overload
// chosen by E. It only returns once the stream finishes, so the socket has to end or be cancelled
// first.
template <class E>
platform::Task<std::vector<std::string>> collect(typename StreamOf<E>::Iterator it) {
  std::vector<std::string> seen;
  while (auto element = co_await it.next())
    seen.push_back(describe(*element));
  co_return seen;
}

// Reads a single element; "end" means the stream had already finished.
platform::Task<std::string> nextOf(StreamOf<MessageEvent>::Iterator it) {
  auto element = co_await it.next();
  co_return element ? describe(*element) : std::string("end");
}

// "sent", or what the send threw.
platform::Task<std::string> sendOne(WebSocketTask task, std::string text) {
  try {
    auto send = task.send(Message(std::move(text)));
    co_await send;
    co_return std::string("sent");
  } catch (...) {
    // The caught exception is turned back into an ErrorPtr and tested in order: cancellation
    // first, then task failure, then a URLError code, then a StreamError code. Because of that
    // order, a cancelled request reads "threw cancelled" even if it is also a task failure.
    const platform::ErrorPtr error = halyard::currentError();
    if (const auto* halyardError = dynamic_cast<const HalyardError*>(error.get())) {
      if (halyardError->isExplicitlyCancelled()) co_return std::string("threw cancelled");
      co_return std::string(halyardError->isSessionTaskFailed() ? "threw task failure"
                                                                : "threw other");
    }
    if (const auto* url = dynamic_cast<const platform::URLError*>(error.get())) {
      co_return "threw URL error " + std::to_string(static_cast<int>(url->code()));
    }
    if (const auto* stream = dynamic_cast<const platform::StreamError*>(error.get())) {
      co_return "threw stream error " + std::to_string(stream->code());
    }
    co_return std::string("threw other");
  }
}

class WebSocketTaskITest : public ::testing::Test {
 protected:
  WebSocketTestServer server;
  std::shared_ptr<Session> session = Session::initWithConfiguration();
};

TEST_F(WebSocketTaskITest, ASocketThatSendsTwoMessagesAndClosesEndsItsLoops) {
  struct Row {
    const char* name;
    std::function<platform::Task<std::vector<std::string>>(const WebSocketTask&)> iterate;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"messages",
       [](const WebSocketTask& t) {
         return collect<Message>(t.streamingMessages().makeAsyncIterator());
       },
       {"one", "two"}},
      {"message events",
       [](const WebSocketTask& t) {
         return collect<MessageEvent>(t.streamingMessageEvents().makeAsyncIterator());
       },
       {"connected", "message one", "message two", "disconnected 1000", "completed"}},
  };
  // All rows share the fixture's server, and each iteration opens one new connection, so the row
  // index `i` is also that connection's index on the server.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    auto request = session->makeWebSocketRequestWithoutParameters(server.url());
    // The server may write only once the client has taken its answer to the upgrade.
    std::atomic<bool> connected = false;
    // Counts only events that carry a message, so the test can wait for both before closing.
    std::atomic<int> messages = 0;
    request->streamMessageEvents(platform::DispatchQueue::main(), [&](const MessageEvent& e) {
      if (std::holds_alternative<WebSocketRequest::Connected>(e.kind)) connected = true;
      if (e.messageValue()) ++messages;
    });
    auto task = WebSocketTask(request);
    auto reading = row.iterate(task);
    ASSERT_TRUE(waitUntil([&] { return connected.load(); }));
    server.send(i, WebSocketTestServer::text, "one");
    server.send(i, WebSocketTestServer::text, "two");
    // A close is reported as it comes: it follows the messages once they have arrived.
    ASSERT_TRUE(waitUntil([&] { return messages.load() == 2; }));
    server.sendClose(i, 1000, "bye");
    // This equals the expected list only if the stream ended after the server's close and within
    // the 10 allowed.
    EXPECT_EQ(platform::waitFor(reading, 10), row.expected);
  }
}

TEST_F(WebSocketTaskITest, SendsReturnOrThrowAndNeverWaitForEver) {
  enum class Before { nothing, cancel, serverClose };
  struct Row {
    const char* name;
    Before before;
    std::string text;
    std::string expected;
  };
  // Builds the expected text for a send answered with a URLError of the given code. The "\xff" row
  // is text that is not valid UTF-8 and is expected to be refused with cannotDecodeRawData.
  auto urlError = [](platform::URLError::Code code) {
    return "threw URL error " + std::to_string(static_cast<int>(code));
  };
  // What a send throws is the error it was answered with, as it stands.
  const Row rows[] = {
      {"a running socket", Before::nothing, "hello", "sent"},
      {"text the task refuses", Before::nothing, "\xff", urlError(URLCode::cannotDecodeRawData)},
      {"a cancelled request", Before::cancel, "hello", "threw cancelled"},
      {"a socket the server closed", Before::serverClose, "hello",
       "threw stream error " + std::to_string(ENOTCONN)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row means every row's socket is connection 0.
    WebSocketTestServer fresh;
    auto request = session->makeWebSocketRequestWithoutParameters(fresh.url());
    std::atomic<bool> connected = false;
    request->streamMessageEvents(platform::DispatchQueue::main(), [&](const MessageEvent& e) {
      if (std::holds_alternative<WebSocketRequest::Connected>(e.kind)) connected = true;
    });
    auto task = WebSocketTask(request);
    // The loop keeps the request running and tells when it has ended.
    auto events = collect<MessageEvent>(task.streamingMessageEvents(false).makeAsyncIterator());
    ASSERT_TRUE(waitUntil([&] { return connected.load(); }));
    if (row.before == Before::cancel) task.cancel();
    if (row.before == Before::serverClose) fresh.sendClose(0, 1000, "bye");
    // After a cancel or a server close, this waits for the event loop to end, so the send meets a
    // request that has already ended.
    if (row.before != Before::nothing) platform::waitFor(events, 10);
    EXPECT_EQ(platform::waitFor(sendOne(task, row.text), 10), row.expected);
    if (row.before == Before::nothing) {
      // A successful send must reach the server as exactly one text frame, and a refused one as
      // none. Afterwards the task is cancelled so that the event loop can finish.
      const std::size_t written = row.expected == "sent" ? 1 : 0;
      ASSERT_TRUE(waitUntil([&] { return fresh.count(0, WebSocketTestServer::text) == written; }));
      task.cancel();
      platform::waitFor(events, 10);
    }
  }
}

// The automatic ping is stopped before the close goes out: no ping follows it.
TEST(WebSocketTaskPingITest, CloseStopsTheAutomaticPing) {
  // The ping timer follows this virtual clock, so `advance(10)` matches the interval of 10 set
  // below.
  platform::VirtualMainClock clock;
  WebSocketTestServer server;
  auto session = Session::initWithConfiguration(
      Session::defaultConfiguration(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()),
      platform::DispatchQueue::main());
  auto task = WebSocketTask(session->makeWebSocketRequestWithoutParameters(
      server.url(), WebSocketRequest::Configuration::withPingInterval(10)));
  auto it = task.streamingMessageEvents().makeAsyncIterator();
  // The first event has to be the connection before the clock is advanced.
  ASSERT_EQ(platform::waitFor(nextOf(it), 10), "connected");
  clock.advance(10);
  ASSERT_TRUE(waitUntil([&] { return server.count(0, WebSocketTestServer::ping) == 1; }));
  task.close(CloseCode::normalClosure, platform::Bytes{'o', 'k'});
  // Continues from the same iterator, so `rest` holds everything after "connected".
  const auto rest = platform::waitFor(collect<MessageEvent>(it), 10);
  ASSERT_FALSE(rest.empty());
  // The loop ends with the socket's completion (a close of our own ends the task cancelled).
  EXPECT_TRUE(rest.back() == "completed" || rest.back().starts_with("failed")) << rest.back();
  ASSERT_TRUE(waitUntil([&] { return server.count(0, WebSocketTestServer::close) == 1; }));
  // Thirty more units would make three more intervals, yet the server's ping count has to stay at
  // the one sent before the close.
  clock.advance(30);
  EXPECT_EQ(server.count(0, WebSocketTestServer::ping), 1u);
}

}  // namespace
