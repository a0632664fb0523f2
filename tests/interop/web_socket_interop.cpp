// Web-socket requests against the python3-websockets server from the system, over ws and wss.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "halyard/core/session.h"
#include "interop/support/interop_servers.h"
#include "interop/support/session_fixture.h"
#include "platform/dispatch/main_queue.h"

namespace {

using halyard::Session;
using halyard::WebSocketRequest;
using interop::Servers;
using Message = WebSocketRequest::Message;
using CloseCode = WebSocketRequest::CloseCode;

// Every raw event of one request, on the main queue.
// Shared with its handler: events may still come once the test has moved on.
struct Recorder : std::enable_shared_from_this<Recorder> {
  // Holds "connected", "disconnected:<code>" and "completed" in arrival order; message payloads go
  // to messages instead, so this vector never holds them.
  std::vector<std::string> events;
  std::vector<Message> messages;
  std::optional<WebSocketRequest::Disconnected> disconnected;
  std::optional<WebSocketRequest::Completion> completion;

  // shared_from_this requires the recorder to already be owned by a shared_ptr, which is why every
  // test uses make_shared. The copy in keep holds the recorder alive for as long as the handler
  // lives, so late events never touch freed memory. The handler runs on the main queue, which
  // runMainUntil drives, so the fields are written and read on that one queue.
  void attach(WebSocketRequest& request) {
    request.addEventHandler(
        platform::DispatchQueue::main(),
        [this, keep = shared_from_this()](const WebSocketRequest::IncomingEvent& event) {
          // if constexpr picks the branch per variant alternative at compile time; every
          // alternative not named earlier falls into the last branch and must carry a completion
          // member.
          std::visit(
              [this](const auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, WebSocketRequest::Connected>) {
                  events.push_back("connected");
                } else if constexpr (std::is_same_v<K,
                                                    WebSocketRequest::ReceivedMessage<Message>>) {
                  messages.push_back(kind.value);
                } else if constexpr (std::is_same_v<K, WebSocketRequest::Disconnected>) {
                  // The close code is printed as its integer, e.g. normalClosure with value 1000
                  // records "disconnected:1000".
                  events.push_back("disconnected:" + std::to_string(int(kind.closeCode)));
                  disconnected = kind;
                } else {
                  events.push_back("completed");
                  completion = kind.completion;
                }
              },
              event);
        });
  }
  // True only if the first recorded event is "connected"; a request that disconnects or completes
  // before connecting leaves this false.
  bool connected() const { return !events.empty() && events.front() == "connected"; }
};

// Used only to build failure messages; an empty optional reads as "no error".
std::string describe(const std::optional<halyard::HalyardError>& error) {
  return error ? error->errorDescription() : "no error";
}

class WebSocketInteropTest : public interop::SessionsTest {
 protected:
  // 32 << 20 is 33,554,432 bytes (32 MiB), above the largest 16 MiB message the tests send. The
  // recorder is attached before the request is handed back, so the test never waits on an event
  // with no handler installed.
  std::shared_ptr<WebSocketRequest> open(const std::string& url, Recorder& recorder) {
    auto request = session->makeWebSocketRequestWithoutParameters(
        url, WebSocketRequest::Configuration::withMaximumMessageSize(32 << 20));
    recorder.attach(*request);
    return request;
  }
  // The session is created when the fixture is constructed, before SetUp hands it to the base
  // fixture's sessions_ list.
  void SetUp() override { sessions_.push_back(session); }
  std::shared_ptr<Session> session = Session::initWithConfiguration();
};

// Byte i is (i * 131 + seed) mod 256; e.g. seed 3 gives 3, 134, 9. A different seed per message
// means a reordered or swapped echo fails the comparison.
platform::Bytes pattern(std::size_t size, int seed) {
  platform::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + std::size_t(seed));
  return bytes;
}

// The sizes 125/126 and 65535/65536 sit on either side of the points where a WebSocket frame
// header changes how it encodes the payload length.
TEST_F(WebSocketInteropTest, EchoesFromOneByteToSixteenMebibytesOverWsAndWss) {
  INTEROP_REQUIRE(python);
  for (const std::string& origin : {servers.wsOrigin(), servers.wssOrigin()}) {
    SCOPED_TRACE(origin);
    auto recorder = std::make_shared<Recorder>();
    auto request = open(origin + "/echo", *recorder);
    std::vector<Message> sent;
    // Each size sends a binary pattern seeded with size % 7 and a text of min(size, 70000) 't'
    // characters, so the 8 sizes yield 16 messages; e.g. 1 << 20 uses seed 4 and a
    // 70,000-character text.
    for (std::size_t size : {1u, 125u, 126u, 65535u, 65536u, 1u << 20, 4u << 20, 16u << 20}) {
      sent.emplace_back(pattern(size, int(size % 7)));
      sent.emplace_back(std::string(std::min<std::size_t>(size, 70000), 't'));
    }
    for (const auto& message : sent)
      request->sendMessage(message, platform::DispatchQueue::main(), [](auto&&) {});
    // Stopping on completion as well as on a full count keeps an early close from waiting out the
    // whole 90 seconds; the streamed count shows how far the echo got.
    ASSERT_TRUE(platform::runMainUntil(
        [&] { return recorder->messages.size() == sent.size() || recorder->completion; }, 90))
        << recorder->messages.size();
    // Compares in order, so the echoes must come back in the order the messages were sent.
    EXPECT_TRUE(recorder->messages == sent)
        << recorder->messages.size() << " of " << sent.size() << "; "
        << (recorder->completion ? describe(recorder->completion->error) : "still open");
    request->close(CloseCode::normalClosure);
    ASSERT_TRUE(platform::runMainUntil([&] { return recorder->completion.has_value(); }, 30));
    EXPECT_FALSE(recorder->completion->error) << describe(recorder->completion->error);
  }
}

// Large messages one after the other over TLS, to a server that only acknowledges them.
TEST_F(WebSocketInteropTest, LargeMessagesBackToBackOverWss) {
  INTEROP_REQUIRE(python);
  const std::vector<std::pair<std::size_t, int>> rows = {
      {8u << 20, 2}, {4u << 20, 3}, {16u << 20, 2}};
  for (const auto& [size, count] : rows) {
    SCOPED_TRACE(std::to_string(size) + " x " + std::to_string(count));
    auto recorder = std::make_shared<Recorder>();
    auto request = open(servers.wssOrigin() + "/ack", *recorder);
    std::vector<std::string> results;
    // Each send is started only from the previous send's completion handler, so at most one
    // message is in flight. A failed send records "failed" and ends the chain. The callbacks
    // capture sendFrom and results by reference, which stays valid because the loop body waits
    // before leaving scope.
    std::function<void(int)> sendFrom = [&](int i) {
      if (i == count) return;
      request->sendMessage(Message(pattern(size, i)), platform::DispatchQueue::main(),
                           [&, i](const WebSocketRequest::SendResult& result) {
                             results.push_back(result ? "sent" : "failed");
                             if (result) sendFrom(i + 1);
                           });
    };
    sendFrom(0);
    ASSERT_TRUE(platform::runMainUntil(
        [&] { return recorder->messages.size() == std::size_t(count) || recorder->completion; },
        60));
    EXPECT_EQ(results, std::vector<std::string>(std::size_t(count), "sent"));
    // The server answers each message with "ack:" and its size, e.g. "ack:8388608" for an 8 << 20
    // message.
    EXPECT_EQ(recorder->messages,
              std::vector<Message>(std::size_t(count), Message("ack:" + std::to_string(size))));
    request->close(CloseCode::normalClosure);
    ASSERT_TRUE(platform::runMainUntil([&] { return recorder->completion.has_value(); }, 30));
    EXPECT_FALSE(recorder->completion->error) << describe(recorder->completion->error);
  }
}

// Built once on first call and shared by both close-code tests.
const std::vector<int>& legalCloseCodes() {
  static const std::vector<int> codes = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010,
                                         1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999};
  return codes;
}

TEST_F(WebSocketInteropTest, EveryLegalCloseCodeFromTheServer) {
  INTEROP_REQUIRE(python);
  for (int code : legalCloseCodes()) {
    SCOPED_TRACE(code);
    auto recorder = std::make_shared<Recorder>();
    // The path carries the code the server is to close with; its reason is expected to be "bye "
    // plus the code, e.g. "bye 1000".
    auto request = open(servers.wsOrigin() + "/close/" + std::to_string(code), *recorder);
    ASSERT_TRUE(platform::runMainUntil([&] { return recorder->completion.has_value(); }, 30));
    ASSERT_TRUE(recorder->disconnected) << describe(recorder->completion->error);
    EXPECT_EQ(int(recorder->disconnected->closeCode), code);
    const std::string reason = "bye " + std::to_string(code);
    // The reason is compared as raw bytes, not as a string.
    EXPECT_EQ(recorder->disconnected->reason, platform::Bytes(reason.begin(), reason.end()));
    EXPECT_FALSE(recorder->completion->error) << describe(recorder->completion->error);
  }
}

// Our close goes out with each code; the server answers with the code it received.
TEST_F(WebSocketInteropTest, EveryLegalCloseCodeFromTheClient) {
  INTEROP_REQUIRE(python);
  for (int code : legalCloseCodes()) {
    SCOPED_TRACE(code);
    auto recorder = std::make_shared<Recorder>();
    auto request = open(servers.wssOrigin() + "/echo", *recorder);
    // Waiting for the connection first makes the close below go out on an open connection rather
    // than racing the handshake.
    ASSERT_TRUE(platform::runMainUntil([&] { return recorder->connected(); }, 30))
        << recorder->events.size() << " events; "
        << (recorder->completion ? describe(recorder->completion->error) : "not completed");
    request->close(CloseCode(code), platform::Bytes{'o', 'k'});
    ASSERT_TRUE(platform::runMainUntil([&] { return recorder->completion.has_value(); }, 30));
    // Our own close is no cancellation.
    EXPECT_FALSE(recorder->completion->error) << describe(recorder->completion->error);
    // The code the server sent back is read from the underlying task; the cast yields null,
    // failing the assert, if lastTask is of another type.
    auto task = std::dynamic_pointer_cast<platform::URLSessionWebSocketTask>(request->lastTask());
    ASSERT_TRUE(task);
    EXPECT_EQ(int(task->closeCode()), code);
  }
}

TEST_F(WebSocketInteropTest, AServersPingIsAnswered) {
  INTEROP_REQUIRE(python);
  for (const std::string& origin : {servers.wsOrigin(), servers.wssOrigin()}) {
    SCOPED_TRACE(origin);
    auto recorder = std::make_shared<Recorder>();
    auto request = open(origin + "/ping", *recorder);
    // Only the first message is checked; it must be the text "pong".
    ASSERT_TRUE(platform::runMainUntil([&] { return !recorder->messages.empty(); }, 30));
    EXPECT_EQ(recorder->messages.front(), Message(std::string("pong")));
    request->close(CloseCode::normalClosure);
    // Completion is awaited without checking its error, unlike the other tests.
    ASSERT_TRUE(platform::runMainUntil([&] { return recorder->completion.has_value(); }, 30));
  }
}

}  // namespace
