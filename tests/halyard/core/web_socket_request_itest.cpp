/*
 * Drives WebSocketRequest end to end against local servers: the fixture's WebSocketTestServer, a
 * scripted server that floods frames, and a Beast echo server. A Recorder registered through
 * streamMessageEvents turns each event into a short name on the main queue, and the tests poll
 * these names, the server's recorded frames and a RecordingMonitor with waitUntil. The cases cover
 * the handshake headers, the message size limit, the order and queues of sends made before or
 * alongside the task, ping answers, what completion carries, closes from either side, holding back
 * received messages behind a slow handler, and automatic pings under a virtual clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "halyard/core/session.h"
#include "halyard/core/web_socket_request.h"
#include "halyard/encoding/json_parameter_encoder.h"
#include "halyard/encoding/url_encoded_form_parameter_encoder.h"
#include "halyard/support/recording_monitor.h"
#include "halyard/support/wait.h"
#include "halyard/support/web_socket_test_server.h"
#include "platform/dispatch/main_queue.h"
#include "platform/net/url_error.h"
#include "support/beast_web_socket_peer.h"
#include "support/scripted_web_socket_server.h"

namespace {

using halyard::HalyardError;
using halyard::Session;
using halyard::WebSocketRequest;
using halyardtest::waitUntil;
using halyardtest::WebSocketTestServer;
using platform::DispatchQueue;
using Message = WebSocketRequest::Message;
using CloseCode = WebSocketRequest::CloseCode;
using MessageEvent = WebSocketRequest::Event<Message, WebSocketRequest::Never>;

// A record without fields, decoded from any JSON object.
struct Fieldless {
  static Fieldless decode(platform::Decoder& decoder) {
    // Only opens a container and keeps nothing, so whether a message decodes depends only on
    // whether the decoder can open one; the typed-stream test expects "{}" to decode and "not
    // json" to fail.
    decoder.container();
    return {};
  }
};

// What one `streamMessageEvents` registration saw, on the main queue, as short texts.
struct Recorder {
  std::vector<std::string> events;
  std::vector<Message> messages;
  std::optional<WebSocketRequest::Completion> completion;
  std::optional<WebSocketRequest::Disconnected> disconnected;
  std::optional<std::string> protocol;
  // Set once any event arrives off the main queue, though it was registered for the main queue.
  bool offQueue = false;

  void attach(WebSocketRequest& request) {
    request.streamMessageEvents(DispatchQueue::main(), [this](const MessageEvent& event) {
      // Events are asked for on the main queue, so any other queue counts as a fault.
      if (!DispatchQueue::main()->isCurrent()) offQueue = true;
      std::visit(
          [this](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, WebSocketRequest::Connected>) {
              events.push_back("connected");
              protocol = kind.protocol;
            } else if constexpr (std::is_same_v<K, WebSocketRequest::ReceivedMessage<Message>>) {
              events.push_back("message");
              messages.push_back(kind.value);
            } else if constexpr (std::is_same_v<K, WebSocketRequest::Disconnected>) {
              events.push_back("disconnected");
              disconnected = kind;
            } else if constexpr (std::is_same_v<K, WebSocketRequest::Completed>) {
              events.push_back("completed");
              completion = kind.completion;
            } else {
              events.push_back("serializerFailed");
            }
          },
          event.kind);
    });
  }
  // Stays true after later events, since it checks only that the first event recorded was the
  // connection.
  bool connected() const { return !events.empty() && events.front() == "connected"; }
};

std::string closeCodeOf(const WebSocketTestServer::Frame& frame) {
  if (frame.payload.size() < 2) return "none";
  // The close code is the payload's first two bytes read big-endian, e.g. 0x03 and 0xF1 give 3 *
  // 256 + 241 = 1009; a payload shorter than two bytes has no code.
  return std::to_string((std::uint8_t(frame.payload[0]) << 8) | std::uint8_t(frame.payload[1]));
}

std::optional<platform::URLError::Code> urlErrorCode(const std::optional<HalyardError>& error) {
  // Only a SessionTaskFailed error that wraps a URLError gives a code; every other error, and no
  // error, gives nullopt.
  if (!error || !error->isSessionTaskFailed()) return std::nullopt;
  const auto* urlError = dynamic_cast<const platform::URLError*>(error->wrappedError().get());
  return urlError ? std::optional(urlError->code()) : std::nullopt;
}

// An adapter that holds each URL request until `gate` opens, so the task is made only then.
std::shared_ptr<halyard::Adapter> gatedAdapter(std::shared_ptr<halyardtest::Gate> gate) {
  return std::make_shared<halyard::Adapter>([gate](const platform::URLRequest& urlRequest,
                                                   const std::shared_ptr<Session>&,
                                                   halyard::AdaptCompletion completion) {
    // Each adaptation waits on its own detached thread, which holds the gate by shared_ptr so it
    // can outlive the test's scope; until the gate opens the request has no URL request and so no
    // task.
    std::thread([gate, urlRequest, completion] {
      gate->wait();
      // The URL request is passed on unchanged.
      completion(urlRequest);
    }).detach();
  });
}

class WebSocketRequestITest : public ::testing::Test {
 protected:
  // Sends a text and waits for its echo, so everything the client wrote before it has reached
  // the server and everything the server wrote before the echo has reached the handlers.
  void roundTrip(WebSocketRequest& request, Recorder& recorder) {
    // The count is taken first so that a message already received does not end the wait.
    const std::size_t before = recorder.messages.size();
    request.sendMessage(Message(std::string("probe")), DispatchQueue::main(), [](auto&&) {});
    ASSERT_TRUE(waitUntil([&] { return recorder.messages.size() > before; }));
  }

  WebSocketTestServer server;
  std::shared_ptr<halyardtest::RecordingMonitor> monitor =
      std::make_shared<halyardtest::RecordingMonitor>();
  // One session for the fixture's tests, with a SessionDelegate and the recording monitor.
  std::shared_ptr<Session> session = Session::initWithConfiguration(
      Session::defaultConfiguration(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {monitor});
};

TEST_F(WebSocketRequestITest, DefaultConfigurationAcceptsUpToOneMebibyteAndNeverPings) {
  struct Row {
    std::size_t size;
    bool accepted;
  };
  // The first size is exactly the limit and is accepted; one byte more must be refused.
  for (const Row& row : {Row{1'048'576, true}, Row{1'048'577, false}}) {
    SCOPED_TRACE(row.size);
    // Each row uses a server of its own, so its connection is always index 0.
    WebSocketTestServer fresh;
    auto request = session->makeWebSocketRequestWithoutParameters(fresh.url());
    Recorder recorder;
    recorder.attach(*request);
    ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
    // No subprotocol was configured, so the handshake carries none.
    EXPECT_TRUE(fresh.headerValues(0, "Sec-WebSocket-Protocol").empty());
    EXPECT_EQ(fresh.headerValues(0, "Upgrade"), std::vector<std::string>{"websocket"});
    auto task = std::dynamic_pointer_cast<WebSocketRequest::Task>(request->lastTask());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->maximumMessageSize(), 1'048'576);

    fresh.send(0, WebSocketTestServer::binary, std::string(row.size, 'm'));
    if (row.accepted) {
      ASSERT_TRUE(waitUntil([&] { return recorder.messages.size() == 1; }));
      EXPECT_EQ(recorder.messages[0].data().size(), row.size);
      // The accepted row closes itself so that its completion follows.
      request->close(CloseCode::normalClosure);
    } else {
      // The client refuses the message with "message too big" and ends.
      ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
      EXPECT_TRUE(recorder.messages.empty());
      ASSERT_TRUE(waitUntil([&] { return fresh.count(0, WebSocketTestServer::close) == 1; }));
      const auto frames = fresh.frames(0);
      // The client's last frame is its close, carrying 1009.
      EXPECT_EQ(closeCodeOf(frames.back()), "1009");
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
    // Neither row saw a ping, as the default configuration sends none.
    EXPECT_EQ(fresh.count(0, WebSocketTestServer::ping), 0u);
    EXPECT_FALSE(recorder.offQueue);
  }
}

TEST_F(WebSocketRequestITest, ProtocolReplacesTheRequestsHeaderOfAnyCase) {
  auto request = session->makeWebSocketRequestWithoutParameters(
      server.url(), WebSocketRequest::Configuration::withProtocol("chat"),
      halyard::HTTPHeaders{{"sec-websocket-protocol", "old"}});
  Recorder recorder;
  recorder.attach(*request);
  ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
  EXPECT_EQ(server.headerValues(0, "Sec-WebSocket-Protocol"), std::vector<std::string>{"chat"});
  EXPECT_EQ(recorder.protocol, std::optional<std::string>("chat"));
  // The upgrade request is a GET.
  EXPECT_EQ(server.requestHead(0).substr(0, 4), "GET ");
  request->close(CloseCode::normalClosure);
  ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
}

TEST_F(WebSocketRequestITest, SendsBeforeTheTaskKeepTheirOrderAndTheirQueues) {
  auto gate = std::make_shared<halyardtest::Gate>();
  // The gated adapter holds the task back, so every send below is made before a task exists.
  auto request = session->makeWebSocketRequestWithoutParameters(server.url(), {}, std::nullopt,
                                                                gatedAdapter(gate));
  const std::vector<platform::DispatchQueuePtr> queues = {DispatchQueue::serial("ws.a"),
                                                          DispatchQueue::serial("ws.b")};
  constexpr int kSends = 20;
  // Atomic since the answers arrive on the two serial queues.
  std::atomic<int> answered = 0, onOwnQueue = 0, failed = 0;
  request->resume();
  for (int i = 0; i < kSends; ++i) {
    // Sends alternate between the two queues, even indexes on the first.
    const auto& queue = queues[i % 2];
    request->sendMessage(Message(std::to_string(i)), queue,
                         [&, queue](const WebSocketRequest::SendResult& result) {
                           if (queue->isCurrent()) ++onOwnQueue;
                           if (!result) ++failed;
                           ++answered;
                         });
  }
  // The gate is still closed, so no task has been made yet.
  EXPECT_FALSE(request->lastTask());
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return answered == kSends; }));
  // The server must get every text, in the order of the calls.
  ASSERT_TRUE(waitUntil([&] { return server.count(0, WebSocketTestServer::text) == kSends; }));
  const auto frames = server.frames(0);
  for (int i = 0; i < kSends; ++i)
    EXPECT_EQ(frames[std::size_t(i)].payload, std::to_string(i));
  EXPECT_EQ(onOwnQueue, kSends);
  EXPECT_EQ(failed, 0);
  request->close(CloseCode::normalClosure);
}

// A request built from a URL and parameters is always a GET: a query is fine, a body makes it
// fail before any connection.
TEST_F(WebSocketRequestITest, RequestsFromEncodableParametersAreAlwaysAGet) {
  struct Query {
    void encode(platform::Encoder& encoder) const {
      // Encodes one value, "1", under the key "q".
      encoder.container()->encode(std::string("1"), "q");
    }
  };
  struct Row {
    const char* name;
    halyard::ParameterEncoderPtr encoder;
    // Holds the request line expected in the handshake, or nothing when the encoder would need a
    // body.
    std::optional<std::string> requestLine;  // none: no connection is made
  };
  const std::vector<Row> rows = {
      {"query", halyard::URLEncodedFormParameterEncoder::makeDefault(), "GET /socket?q=1 HTTP/1.1"},
      {"body", halyard::JSONParameterEncoder::defaultPreset(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WebSocketTestServer fresh;
    auto request = session->makeWebSocketRequestFromEncodable(
        fresh.url(), {}, std::optional<Query>(Query{}), row.encoder);
    Recorder recorder;
    recorder.attach(*request);
    if (row.requestLine) {
      ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
      const std::string head = fresh.requestHead(0);
      EXPECT_EQ(head.substr(0, head.find("\r\n")), *row.requestLine);
      // The server closes so that the request completes.
      fresh.sendClose(0, 1000, "");
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
    // Only the row that puts its parameters in a body ends with an error, and that row never
    // connects.
    EXPECT_EQ(recorder.completion->error.has_value(), !row.requestLine);
    EXPECT_EQ(fresh.connectionCount(), row.requestLine ? 1u : 0u);
  }
}

// Sends from another thread while the session records the task: none waits for ever, none is
// answered twice, and the server gets them in call order.
TEST_F(WebSocketRequestITest, SendsRacingTheTaskAreNeitherLostNorReordered) {
  constexpr int kRounds = 1000;
  constexpr int kSends = 6;
  // One serial queue for every answer, so a sync on it later waits for all answers queued before.
  const auto answers = DispatchQueue::serial("ws.answers");
  for (int round = 0; round < kRounds; ++round) {
    auto request = session->makeWebSocketRequestWithoutParameters(server.url());
    request->resume();
    // Shared pointers, since an answer that came after the round ended would otherwise write to a
    // counter that no longer exists.
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto failed = std::make_shared<std::atomic<int>>(0);
    // The sends come from another thread while the session is still making the task.
    std::thread sender([&] {
      for (int i = 0; i < kSends; ++i) {
        request->sendMessage(Message(std::to_string(i)), answers,
                             [answered, failed](const WebSocketRequest::SendResult& result) {
                               if (!result) ++*failed;
                               ++*answered;
                             });
      }
    });
    sender.join();
    ASSERT_TRUE(waitUntil([&] { return *answered == kSends; })) << "round " << round;
    // The server is shared across rounds, so round n's connection is index n.
    ASSERT_TRUE(waitUntil([&] {
      return server.connectionCount() == std::size_t(round + 1) &&
             server.count(std::size_t(round), WebSocketTestServer::text) == kSends;
    })) << "round "
        << round;
    const auto frames = server.frames(std::size_t(round));
    for (int i = 0; i < kSends; ++i)
      ASSERT_EQ(frames[std::size_t(i)].payload, std::to_string(i)) << "round " << round;
    ASSERT_EQ(*failed, 0);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The finish handler tells when the request has fully ended after the close.
    request->addFinishHandler([finished] { *finished = true; });
    request->close(CloseCode::normalClosure);
    ASSERT_TRUE(waitUntil([&] { return finished->load(); })) << "round " << round;
    // Nothing is answered a second time once the request has ended.
    answers->sync([] {});
    ASSERT_EQ(*answered, kSends) << "round " << round;
  }
}

// Every send is answered once, also when the request ended before or without a task.
TEST_F(WebSocketRequestITest, SendsOnAnEndedRequestAreAnsweredOnce) {
  enum class Ending { cancelledBeforeTask, invalidURL, closedByServer };
  struct Row {
    const char* name;
    Ending ending;
    // What the earlier send (made before the ending) and the later one get.
    std::function<bool(const platform::ErrorPtr&)> earlier, later;
  };
  auto halyardError = [](const platform::ErrorPtr& e) {
    return dynamic_cast<const HalyardError*>(e.get());
  };
  // Cancelled errors are HalyardErrors marked explicitlyCancelled; any other error type does not
  // match.
  auto cancelled = [=](const platform::ErrorPtr& e) {
    return halyardError(e) && halyardError(e)->isExplicitlyCancelled();
  };
  auto invalidURL = [=](const platform::ErrorPtr& e) {
    return halyardError(e) && halyardError(e)->isInvalidURL();
  };
  // A StreamError with ENOTCONN is what a send gets once the socket is gone.
  auto notConnected = [](const platform::ErrorPtr& e) {
    const auto* stream = dynamic_cast<const platform::StreamError*>(e.get());
    return stream && stream->code() == ENOTCONN;
  };
  // A null error stands for a send that succeeded.
  auto sent = [](const platform::ErrorPtr& e) { return e == nullptr; };
  const std::vector<Row> rows = {
      {"cancelled before its task", Ending::cancelledBeforeTask, cancelled, cancelled},
      {"URL request never made", Ending::invalidURL, invalidURL, invalidURL},
      {"closed by the server", Ending::closedByServer, sent, notConnected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The task is made only after the first send.
    auto gate = std::make_shared<halyardtest::Gate>();
    auto adapter = gatedAdapter(gate);
    WebSocketTestServer fresh;
    auto request = session->makeWebSocketRequestWithoutParameters(
        row.ending == Ending::invalidURL ? halyard::URLConvertible("http://[::1") : fresh.url(), {},
        std::nullopt, adapter);
    Recorder recorder;
    recorder.attach(*request);
    std::vector<platform::ErrorPtr> earlier, later;
    int earlierCount = 0, laterCount = 0;
    request->sendMessage(Message(std::string("first")), DispatchQueue::main(),
                         [&](const WebSocketRequest::SendResult& result) {
                           ++earlierCount;
                           // Success is stored as nullptr so the row's predicate can tell it apart
                           // from an error.
                           earlier.push_back(result ? nullptr : result.error());
                         });
    // Cancelling before the gate opens means the request ends without a task.
    if (row.ending == Ending::cancelledBeforeTask) request->cancel();
    gate->open();
    if (row.ending == Ending::closedByServer) {
      // The server's echo of "first" shows the send went through before the server closes.
      ASSERT_TRUE(waitUntil([&] { return recorder.messages.size() == 1; }));
      fresh.sendClose(0, 1000, "bye");
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
    // This send comes after the request completed.
    request->sendMessage(Message(std::string("late")), DispatchQueue::main(),
                         [&](const WebSocketRequest::SendResult& result) {
                           ++laterCount;
                           later.push_back(result ? nullptr : result.error());
                         });
    // At least one, so that a second answer would still show in the counts checked below.
    ASSERT_TRUE(waitUntil([&] { return earlierCount >= 1 && laterCount >= 1; }));
    // A second answer would already be on the main queue; drain it.
    waitUntil([] { return false; }, 0.05);
    ASSERT_EQ(earlierCount, 1);
    ASSERT_EQ(laterCount, 1);
    EXPECT_TRUE(row.earlier(earlier[0])) << (earlier[0] ? earlier[0]->debugDescription() : "");
    EXPECT_TRUE(row.later(later[0])) << (later[0] ? later[0]->debugDescription() : "");
  }
}

TEST_F(WebSocketRequestITest, PingAnswersUnsentUnlessThereIsASocketToPing) {
  // Each row decides whether a socket exists when the ping is sent: suspended, resumed with the
  // gate still shut, or connected.
  enum class Setup { suspended, resumedWithoutTask, connected };
  struct Row {
    const char* name;
    Setup setup;
    bool pong;
  };
  for (const Row& row : {Row{"suspended", Setup::suspended, false},
                         Row{"resumed, task not made yet", Setup::resumedWithoutTask, false},
                         Row{"connected", Setup::connected, true}}) {
    SCOPED_TRACE(row.name);
    auto gate = std::make_shared<halyardtest::Gate>();
    auto adapter = gatedAdapter(gate);
    WebSocketTestServer fresh;
    auto request =
        session->makeWebSocketRequestWithoutParameters(fresh.url(), {}, std::nullopt, adapter);
    Recorder recorder;
    recorder.attach(*request);
    if (row.setup == Setup::suspended) request->suspend();
    if (row.setup == Setup::resumedWithoutTask) {
      // Resumed while the gate holds the task back.
      ASSERT_TRUE(waitUntil([&] { return request->isResumed(); }));
    }
    if (row.setup == Setup::connected) {
      gate->open();
      ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
    }
    const auto queue = DispatchQueue::serial("ws.ping");
    std::optional<WebSocketRequest::PingResponse> response;
    bool onQueue = false;
    // The answer must come on the named queue, and is then handed to the main queue, where the
    // test reads it.
    request->sendPing(queue, [&](const WebSocketRequest::PingResponse& answer) {
      onQueue = queue->isCurrent();
      DispatchQueue::main()->async([&, answer] { response = answer; });
    });
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(response->isUnsent(), !row.pong);
    if (row.pong) {
      // Only a connected request gets a pong, with a non-negative latency and a start no later
      // than its end.
      ASSERT_TRUE(response->pong());
      EXPECT_GE(response->pong()->latency, 0.0);
      EXPECT_LE(response->pong()->start, response->pong()->end);
    }
    // The gate is opened in every row so the adapter's thread ends, and then the request is
    // cancelled.
    gate->open();
    request->cancel();
    ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
  }
}

TEST_F(WebSocketRequestITest, CompletionCarriesTheUpgradeAnswer) {
  struct Row {
    int status;
    std::optional<platform::URLError::Code> error;
  };
  for (const Row& row :
       {Row{101, std::nullopt}, Row{404, platform::URLError::Code::badServerResponse}}) {
    SCOPED_TRACE(row.status);
    WebSocketTestServer::Options options;
    options.status = row.status;
    WebSocketTestServer fresh(options);
    auto request = session->makeWebSocketRequestWithoutParameters(fresh.url());
    Recorder recorder;
    recorder.attach(*request);
    if (row.status == 101) {
      ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
      // The server ends the socket: the request completes without an error.
      fresh.sendClose(0, 1000, "");
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
    // Both rows carry the server's response, the request and metrics in their completion.
    ASSERT_TRUE(recorder.completion->response);
    EXPECT_EQ(recorder.completion->response->statusCode(), row.status);
    EXPECT_EQ(urlErrorCode(recorder.completion->error), row.error);
    // An error appears exactly when the row expects one.
    EXPECT_EQ(row.error.has_value(), recorder.completion->error.has_value());
    EXPECT_TRUE(recorder.completion->request.has_value());
    EXPECT_TRUE(recorder.completion->metrics);
    // Only the upgraded row ever reports a connection.
    EXPECT_EQ(recorder.connected(), row.status == 101);
  }
}

TEST_F(WebSocketRequestITest, CloseAfterTheTaskCompletedFinishesWithoutCancellingATask) {
  // A retrier that keeps its decision, so the request is still running with a finished task.
  auto decision = std::make_shared<std::optional<halyard::RetryCompletion>>();
  auto retrier = std::make_shared<halyard::Retrier>(
      [decision](const std::shared_ptr<halyard::Request>&, const std::shared_ptr<Session>&,
                 const platform::ErrorPtr&, halyard::RetryCompletion completion) {
        // The completion is kept, not called, so the request waits on the retrier with its task
        // already finished.
        DispatchQueue::main()->async([decision, completion] { *decision = completion; });
      });
  auto request =
      session->makeWebSocketRequestWithoutParameters(server.url(), {}, std::nullopt, retrier);
  Recorder recorder;
  recorder.attach(*request);
  ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
  // Dropping the connection ends the task with a lost connection, which reaches the retrier.
  server.drop(0);
  ASSERT_TRUE(waitUntil([&] { return decision->has_value(); }));
  // The request is still running while the retrier holds its decision.
  EXPECT_TRUE(request->isResumed());
  request->close(CloseCode::normalClosure, platform::Bytes{'o', 'k'});
  ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
  // A lost connection is what ended the socket; the close added no cancellation to it.
  EXPECT_EQ(urlErrorCode(recorder.completion->error),
            platform::URLError::Code::networkConnectionLost);
  // The close cancels the request but finds no task to cancel.
  ASSERT_TRUE(waitUntil([&] { return monitor->contains("requestDidCancel"); }));
  EXPECT_FALSE(monitor->contains("requestDidCancelTask"));
  // No close frame arrived, so no disconnection was reported.
  EXPECT_FALSE(recorder.disconnected);
  // The late decision changes nothing.
  (**decision)(halyard::RetryResult::retry());
  decision->reset();
  waitUntil([] { return false; }, 0.05);
  // The retry asked for after the close makes no new connection.
  EXPECT_EQ(server.connectionCount(), 1u);
}

// A close that comes while the session makes the task, after it found the request still
// running, finds no task: the task made then still completes, and the request finishes once.
TEST_F(WebSocketRequestITest, ACloseWhileTheTaskIsMadeFinishesTheRequestOnceAfterItsTask) {
  class ClosedWhileItsTaskIsMade : public WebSocketRequest {
   public:
    using WebSocketRequest::WebSocketRequest;
    halyard::URLSessionTaskPtr makeTask(const platform::URLRequest& request,
                                        const halyard::URLSessionPtr& urlSession) override {
      // The close comes from inside makeTask, after the session found the request still running
      // but before the task exists.
      close(CloseCode::normalClosure, std::nullopt);
      return WebSocketRequest::makeTask(request, urlSession);
    }
  };
  const platform::URLRequest urlRequest(*platform::URL::fromString(server.url()));
  // Built by hand with no interceptor and the session as weak delegate.
  auto request = std::make_shared<ClosedWhileItsTaskIsMade>(
      halyard::RequestContext{platform::UUID(), session->rootQueue(), session->serializationQueue(),
                              session->eventMonitor(), nullptr,
                              std::weak_ptr<halyard::RequestDelegate>(session)},
      halyard::makeURLRequestConvertible(urlRequest),
      WebSocketRequest::Configuration::makeDefault());
  Recorder recorder;
  recorder.attach(*request);
  // The request resumes itself once a handler is attached; only then is its task made.
  ASSERT_TRUE(waitUntil([&] { return request->isResumed(); }));
  // The session's own step, straight: it performs only the request kinds it knows by type.
  session->rootQueue()->async([session = session, request, urlRequest] {
    session->startTaskForURLRequest(urlRequest, request);
  });

  ASSERT_TRUE(waitUntil([&] {
    return monitor->contains("requestDidCompleteTaskWithError") &&
           monitor->contains("requestDidFinish") && recorder.completion.has_value();
  }));
  // The task's completion and whatever it finishes have been reported once these queues idle.
  session->rootQueue()->sync([] {});
  session->serializationQueue()->sync([] {});
  session->eventMonitor()->queue()->sync([] {});
  // A flag posted to the main queue runs after everything queued there before it, so the recorder
  // has seen every event once it is set.
  bool drained = false;
  DispatchQueue::main()->async([&] { drained = true; });
  ASSERT_TRUE(waitUntil([&] { return drained; }));
  std::vector<std::string> told;
  for (const auto& event : monitor->events()) {
    if (event == "requestDidCancel" || event == "requestDidCompleteTaskWithError" ||
        event == "requestDidFinish") {
      told.push_back(event);
    }
  }
  // The cancellation comes first, then the task's completion, then the finish, each once.
  EXPECT_EQ(told, (std::vector<std::string>{"requestDidCancel", "requestDidCompleteTaskWithError",
                                            "requestDidFinish"}));
  EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "completed"), 1);
  EXPECT_TRUE(request->isCancelled());
}

TEST_F(WebSocketRequestITest, TypedStreamsDecodeMapAndDropAsAsked) {
  auto request = session->makeWebSocketRequestWithoutParameters(server.url());
  using DecodedEvent = WebSocketRequest::Event<Fieldless, platform::ErrorPtr>;
  std::vector<std::string> decodedKinds;
  std::optional<DecodedEvent> firstEvent;
  int decodedValues = 0, bareMessages = 0;
  const auto queue = DispatchQueue::main();
  request->streamDecodableEvents<Fieldless>(
      queue, platform::JSONDecoder(), [&](const DecodedEvent& event) {
        // The first event is kept to check, after the request is gone, what acting through it
        // still does.
        if (!firstEvent) firstEvent = event;
        decodedKinds.push_back(std::visit(
            [](const auto& kind) -> std::string {
              using K = std::decay_t<decltype(kind)>;
              using W = WebSocketRequest;
              if (std::is_same_v<K, W::Connected>) return "connected";
              if (std::is_same_v<K, W::Disconnected>) return "disconnected";
              if (std::is_same_v<K, W::Completed>) return "completed";
              if (std::is_same_v<K, W::SerializerFailed<platform::ErrorPtr>>) return "failed";
              return "value";
            },
            event.kind));
      });
  // A value stream gets only what decoded, a message stream every message, and the Recorder every
  // event.
  request->streamDecodable<Fieldless>(queue, platform::JSONDecoder(),
                                      [&](const Fieldless&) { ++decodedValues; });
  request->streamMessages(queue, [&](const Message&) { ++bareMessages; });
  Recorder recorder;
  recorder.attach(*request);
  ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));

  // Bytes and text of the same content decode alike; text that is not JSON fails to decode
  // without ending the stream.
  server.send(0, WebSocketTestServer::text, "{}");
  server.send(0, WebSocketTestServer::binary, "{}");
  server.send(0, WebSocketTestServer::text, "not json");
  server.send(0, WebSocketTestServer::text, "{}");
  // The close is reported as it comes, so it follows the messages once they have arrived.
  ASSERT_TRUE(waitUntil([&] { return recorder.events.size() == 5; }));
  server.sendClose(0, 1000, "bye");
  ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
  // Seven: the connection, four decode outcomes, the disconnection and the completion.
  ASSERT_TRUE(waitUntil([&] { return decodedKinds.size() == 7; }));
  EXPECT_EQ(decodedKinds, (std::vector<std::string>{"connected", "value", "value", "failed",
                                                    "value", "disconnected", "completed"}));
  // Three of the four messages decode, binary "{}" among them.
  EXPECT_EQ(decodedValues, 3);
  EXPECT_EQ(bareMessages, 4);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"connected", "message", "message", "message",
                                                       "message", "disconnected", "completed"}));
  ASSERT_TRUE(recorder.disconnected);
  EXPECT_EQ(recorder.disconnected->closeCode, CloseCode::normalClosure);
  EXPECT_EQ(recorder.disconnected->reason, (platform::Bytes{'b', 'y', 'e'}));
  EXPECT_FALSE(recorder.completion->error);

  // A handler registered after the request finished gets only its completion.
  Recorder late;
  late.attach(*request);
  ASSERT_TRUE(waitUntil([&] { return late.completion.has_value(); }));
  EXPECT_EQ(late.events, std::vector<std::string>{"completed"});

  // An event outlives its request, and closing through it then does nothing.
  ASSERT_TRUE(firstEvent);
  // The first event is the connection, so it carries no message value.
  EXPECT_FALSE(firstEvent->messageValue());
  std::weak_ptr<WebSocketRequest> weak = request;
  // The last strong reference here is dropped; the weak pointer expires once the session lets go
  // as well.
  request.reset();
  ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(firstEvent->socket.expired());
  firstEvent->close(CloseCode::goingAway);
  firstEvent->cancel();
  bool answered = false;
  firstEvent->sendPing(queue, [&](const WebSocketRequest::PingResponse&) { answered = true; });
  waitUntil([] { return false; }, 0.05);
  EXPECT_FALSE(answered);
}

// A burst right behind the connection, then a close, reach a message stream and a raw handler in
// order, each on its own queue, with the completion last.
TEST_F(WebSocketRequestITest, BurstsKeepTheirOrderOnEveryHandlersQueueWithTheCompletionLast) {
  constexpr int kMessages = 100;
  // The disconnection is delivered as the task reports it, so it may come before messages the
  // receive loop has not handed on yet; the completion waits for them all.
  auto inOrder = [](std::vector<std::string> events) {
    const auto disconnected = std::find(events.begin(), events.end(), "disconnected");
    EXPECT_NE(disconnected, events.end());
    if (disconnected != events.end()) events.erase(disconnected);
    return events;
  };
  // The expected order is the connection, 100 messages and then the completion, 102 names in all.
  std::vector<std::string> expected = {"connected"};
  for (int i = 0; i < kMessages; ++i)
    expected.push_back("message");
  expected.push_back("completed");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    WebSocketTestServer fresh;
    auto request = session->makeWebSocketRequestWithoutParameters(fresh.url());
    Recorder recorder;
    recorder.attach(*request);
    std::mutex mutex;
    std::vector<std::string> raw;
    bool rawOffQueue = false;
    // The raw handler is named with the main queue, yet the test expects it to run on the
    // session's serialization queue.
    request->addEventHandler(DispatchQueue::main(), [&](const WebSocketRequest::IncomingEvent& e) {
      std::lock_guard lock(mutex);
      if (!session->serializationQueue()->isCurrent()) rawOffQueue = true;
      raw.push_back(std::visit(
          [](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, WebSocketRequest::Connected>) return "connected";
            if constexpr (std::is_same_v<K, WebSocketRequest::ReceivedMessage<Message>>) {
              return "message:" + kind.value.text();
            }
            if constexpr (std::is_same_v<K, WebSocketRequest::Disconnected>) return "disconnected";
            return "completed";
          },
          e));
    });
    // The server's frames may only follow its acceptance, which the first raw event follows.
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return !raw.empty();
    }));
    // The whole burst is written at once, right after the first event.
    for (int i = 0; i < kMessages; ++i)
      fresh.send(0, WebSocketTestServer::text, std::to_string(i));
    fresh.sendClose(0, 1000, "");
    ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
    EXPECT_EQ(inOrder(recorder.events), expected);
    EXPECT_FALSE(recorder.offQueue);
    // Each message must arrive as the text of its index, 0 to 99.
    for (int i = 0; i < int(recorder.messages.size()); ++i)
      EXPECT_EQ(recorder.messages[i].text(), std::to_string(i));
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return !raw.empty() && raw.back() == "completed";
    }));
    std::lock_guard lock(mutex);
    raw = inOrder(raw);
    // Once the disconnection is removed, the raw handler saw as many events as the stream.
    ASSERT_EQ(raw.size(), expected.size());
    for (int i = 0; i < kMessages; ++i)
      EXPECT_EQ(raw[i + 1], "message:" + std::to_string(i));
    EXPECT_EQ(raw.front(), "connected");
    EXPECT_FALSE(rawOffQueue);
  }
}

// Every stream's events pass through the serialization queue: while it is busy, a received
// message waits there even for a stream that has nothing to decode.
TEST_F(WebSocketRequestITest, EventsWaitWhileTheSerializationQueueIsBusy) {
  // A serialization queue of its own, so that holding it holds nothing else of the session.
  auto own = Session::initWithConfiguration(
      Session::defaultConfiguration(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, DispatchQueue::serial("ws.serialize"));
  // Its queue is a serial queue of its own, passed in the position the session takes its
  // serialization queue.
  auto request = own->makeWebSocketRequestWithoutParameters(server.url());
  Recorder recorder;
  recorder.attach(*request);
  ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
  // The bound only ends a run that never releases the queue.
  auto release = std::make_shared<std::binary_semaphore>(0);
  // Holds the serialization queue until released, or for at most 30 seconds.
  request->serializationQueue()->async(
      [release] { release->try_acquire_for(std::chrono::seconds(30)); });
  server.send(0, WebSocketTestServer::text, "held");
  // The pong follows the message on the wire: once it is answered, the message has arrived.
  std::optional<WebSocketRequest::PingResponse> ping;
  request->sendPing(DispatchQueue::main(),
                    [&](const WebSocketRequest::PingResponse& response) { ping = response; });
  ASSERT_TRUE(waitUntil([&] { return ping.has_value(); }));
  EXPECT_TRUE(ping->pong());
  // The message has arrived, yet it waits behind the held queue.
  EXPECT_TRUE(recorder.messages.empty());
  release->release();
  ASSERT_TRUE(waitUntil([&] { return recorder.messages.size() == 1; }));
  EXPECT_EQ(recorder.messages[0].text(), "held");
  request->close(CloseCode::normalClosure);
  ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
}

// A server that sends faster than the handler takes its messages: while the handler's queue is
// held, what waits for it stops at the mark and the loop stops asking the task; the server's
// close is reported as it comes, before the messages still waiting in the task. Once the queue
// moves, every message arrives in order and the completion comes last.
TEST_F(WebSocketRequestITest, AFloodAgainstAHeldHandlerStopsAtTheMark) {
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the server closes after the flood" : "a flood past what the task keeps");
    // More than the mark, and more than the task keeps while nobody asks.
    const int kMessages = closes ? int(WebSocketRequest::kHoldAboveMessages) + 100 : 20000;
    std::atomic<bool> stop{false};
    // The scripted peer answers the handshake, writes every text frame (opcode 1) in one go, adds
    // a close frame (opcode 8) in the close row, and then reads until the client's close.
    testing_support::ScriptedWebSocketServer flood([&](testing_support::ScriptedPeer& peer) {
      peer.readRequest();
      peer.write(peer.acceptance());
      std::vector<std::uint8_t> frames;
      for (int i = 0; i < kMessages; ++i) {
        const auto frame = testing_support::serverFrame(1, std::to_string(i));
        frames.insert(frames.end(), frame.begin(), frame.end());
      }
      if (closes) {
        const auto close = testing_support::serverFrame(8, std::string("\x03\xe8", 2));
        frames.insert(frames.end(), close.begin(), close.end());
      }
      peer.write(frames);
      // Until the client's close (a read may also end for want of bytes in time).
      while (!stop) {
        auto frame = peer.readFrame();
        if (frame && frame->opcode == 8) {
          // In the row where the server did not close first, it answers the client's close with
          // one of its own.
          if (!closes) peer.write(testing_support::serverFrame(8, std::string("\x03\xe8", 2)));
          break;
        }
      }
      peer.close();
    });
    auto request = session->makeWebSocketRequestWithoutParameters(flood.url());
    const auto held = DispatchQueue::serial("ws.heldHandler");
    auto release = std::make_shared<std::binary_semaphore>(0);
    // The handler's queue is held until released, or for at most 60 seconds.
    held->async([release] { release->try_acquire_for(std::chrono::seconds(60)); });
    std::mutex mutex;
    std::vector<std::string> handled, raw;  // under `mutex`
    request->streamMessages(held, [&](const Message& message) {
      std::lock_guard lock(mutex);
      handled.push_back(message.text());
    });
    request->addEventHandler(DispatchQueue::main(), [&](const WebSocketRequest::IncomingEvent& e) {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<WebSocketRequest::Disconnected>(e)) raw.push_back("disconnected");
      if (const auto* m = std::get_if<WebSocketRequest::ReceivedMessage<Message>>(&e)) {
        raw.push_back(m->value.text());
      }
      if (std::holds_alternative<WebSocketRequest::Completed>(e)) raw.push_back("completed");
    });
    // Each call takes a fresh snapshot of what waits for the handlers.
    auto backlog = [&] { return request->receivedBacklog(); };
    auto disconnected = [&] {
      std::lock_guard lock(mutex);
      return std::find(raw.begin(), raw.end(), "disconnected") != raw.end();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
          // The wait also ends once the whole flood is counted as waiting, so a backlog that never
          // held fails the checks below quickly instead of running out the time limit.
          return (backlog().receivingHeld && (!closes || disconnected())) ||
                 backlog().messages >= std::size_t(kMessages);
        },
        60));
    EXPECT_TRUE(backlog().receivingHeld);
    // One message over the mark is allowed before receiving stops.
    EXPECT_LE(backlog().messages, WebSocketRequest::kHoldAboveMessages + 1);
    EXPECT_LE(backlog().bytes, WebSocketRequest::kHoldAboveBytes);
    release->release();
    ASSERT_TRUE(waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return handled.size() == std::size_t(kMessages);
        },
        60));
    // Only the flood without a close needs the client to close.
    if (!closes) request->close(CloseCode::normalClosure);
    ASSERT_TRUE(waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return !raw.empty() && raw.back() == "completed";
        },
        60));
    // Lets the scripted peer's read loop end.
    stop = true;
    std::lock_guard lock(mutex);
    for (int i = 0; i < kMessages; ++i)
      ASSERT_EQ(handled[std::size_t(i)], std::to_string(i));
    // Every held message was handed on, so nothing waits any more.
    EXPECT_EQ(backlog().messages, 0u);
    if (closes) {
      const auto at = std::find(raw.begin(), raw.end(), "disconnected");
      const auto last = std::find(raw.begin(), raw.end(), std::to_string(kMessages - 1));
      // The server's close came after the last message on the wire, yet it was reported before
      // that message reached the handlers.
      EXPECT_LT(at, last) << "the close waited for the messages behind it";
    }
  }
}

TEST_F(WebSocketRequestITest, ServerCloseReachesHandlersWithReasonOrNone) {
  struct Row {
    std::optional<std::uint16_t> code;
    std::string reason;
    CloseCode expectedCode;
    std::optional<platform::Bytes> expectedReason;
  };
  // A close with an empty reason gives no reason, and a close frame with no payload gives
  // noStatusReceived.
  const std::vector<Row> rows = {
      {1000, "bye", CloseCode::normalClosure, platform::Bytes{'b', 'y', 'e'}},
      {1000, "", CloseCode::normalClosure, std::nullopt},
      {4999, "x", CloseCode(4999), platform::Bytes{'x'}},
      {std::nullopt, "", CloseCode::noStatusReceived, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.expectedCode));
    WebSocketTestServer fresh;
    auto request = session->makeWebSocketRequestWithoutParameters(fresh.url());
    Recorder recorder;
    recorder.attach(*request);
    ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
    if (row.code) {
      fresh.sendClose(0, *row.code, row.reason);
    } else {
      // A bare close frame, with no code and no reason.
      fresh.send(0, WebSocketTestServer::close, "");
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
    ASSERT_TRUE(recorder.disconnected);
    EXPECT_EQ(recorder.disconnected->closeCode, row.expectedCode);
    EXPECT_EQ(recorder.disconnected->reason, row.expectedReason);
    // A close from the server ends the request without an error.
    EXPECT_FALSE(recorder.completion->error);
    // The delegate reports nothing about the socket's opening or closing to the monitor.
    for (const auto& event : monitor->events())
      EXPECT_EQ(event.find("Socket"), std::string::npos) << event;
  }
}

// Automatic pings on a session whose queues are the main queue, under virtual time. A lost
// connection that the retrier tries again starts a new chain instead of adding one.
TEST(WebSocketRequestPingITest, AutomaticPingsFollowTheIntervalAfterEachPong) {
  // Time under the clock moves only when advance is called, so pings are counted at exact virtual
  // times.
  platform::VirtualMainClock clock;
  WebSocketTestServer server;
  auto retried = std::make_shared<std::atomic<int>>(0);
  auto retrier = std::make_shared<halyard::Retrier>(
      [retried](const std::shared_ptr<halyard::Request>&, const std::shared_ptr<Session>&,
                const platform::ErrorPtr&, halyard::RetryCompletion completion) {
        // Only the first failure is retried.
        completion(++*retried == 1 ? halyard::RetryResult::retry()
                                   : halyard::RetryResult::doNotRetry());
      });
  auto session = Session::initWithConfiguration(
      Session::defaultConfiguration(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()),
      DispatchQueue::main());
  auto request = session->makeWebSocketRequestWithoutParameters(
      server.url(), WebSocketRequest::Configuration::withPingInterval(10), std::nullopt, retrier);
  Recorder recorder;
  recorder.attach(*request);
  auto connections = [&] {
    return std::count(recorder.events.begin(), recorder.events.end(), "connected");
  };
  auto pingsOn = [&](std::size_t connection) {
    // A probe's echo shows that any ping sent before it has reached the server, so the count that
    // follows is complete.
    std::size_t before = recorder.messages.size();
    request->sendMessage(Message(std::string("probe")), DispatchQueue::main(), [](auto&&) {});
    EXPECT_TRUE(waitUntil([&] { return recorder.messages.size() > before; }));
    return server.count(connection, WebSocketTestServer::ping);
  };
  ASSERT_TRUE(waitUntil([&] { return connections() == 1; }));
  // Ten seconds after opening: 9.9 gives no ping and 0.1 more gives the first.
  clock.advance(9.9);
  EXPECT_EQ(pingsOn(0), 0u);
  clock.advance(0.1);
  EXPECT_EQ(pingsOn(0), 1u);  // 10 s after opening
  // The next ping is timed from the first pong, not from the first ping.
  clock.advance(9.9);
  EXPECT_EQ(pingsOn(0), 1u);
  clock.advance(0.1);
  EXPECT_EQ(pingsOn(0), 2u);  // 10 s after the first pong

  // Lost half-way to the next ping; the retry connects again at once.
  clock.advance(5);
  server.drop(0);
  // The retrier asks for a retry, so the request connects again as a second connection.
  ASSERT_TRUE(waitUntil([&] { return connections() == 2; }));
  clock.advance(5);
  // Ten seconds after the last pong, but only five after reconnecting, the new connection has no
  // ping yet.
  EXPECT_EQ(pingsOn(1), 0u);  // the earlier chain's ping is gone with it
  clock.advance(5);
  EXPECT_EQ(pingsOn(1), 1u);  // 10 s after opening again
  clock.advance(10);
  // Pings go on every 10 seconds on the new connection.
  EXPECT_EQ(pingsOn(1), 2u);

  // After a close from the server, no further ping is armed.
  server.sendClose(1, 1000, "");
  ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
  // Thirty virtual seconds after the close, the count on the second connection stays at two.
  clock.advance(30);
  EXPECT_EQ(server.count(1, WebSocketTestServer::ping), 2u);
  EXPECT_EQ(recorder.events.back(), "completed");
  // The lost connection ended in a retry, not a disconnection, so only the server's close reports
  // one.
  EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "disconnected"), 1);
}

}  // namespace

// An independent server: the request opens with a subprotocol, echoes, pings and closes.
TEST(WebSocketRequestBeastITest, OpensEchoesPingsAndClosesAgainstAnIndependentServer) {
  testing_support::BeastEchoServer beast({false, "chat", true, false});
  auto session = Session::initWithConfiguration();
  auto request = session->makeWebSocketRequestWithoutParameters(
      "ws://127.0.0.1:" + std::to_string(beast.port()) + "/",
      WebSocketRequest::Configuration::withProtocol("chat"));
  Recorder recorder;
  recorder.attach(*request);
  ASSERT_TRUE(waitUntil([&] { return recorder.connected(); }));
  EXPECT_EQ(recorder.protocol, std::optional<std::string>("chat"));

  // An empty text, a 125-byte payload, the largest that fits the frame's 7-bit length, and
  // payloads of 65536 and 70000 bytes, which need the 64-bit length, exercise each length form of
  // a frame.
  const std::vector<Message> messages = {
      Message(std::string("hello")), Message(std::string()), Message(platform::Bytes(125, 1)),
      Message(platform::Bytes(65'536, 2)), Message(std::string(70'000, 'x'))};
  for (const Message& message : messages)
    request->sendMessage(message, DispatchQueue::main(), [](auto&&) {});
  ASSERT_TRUE(waitUntil([&] { return recorder.messages.size() == messages.size(); }));
  // The echoes come back as the same messages, in order.
  EXPECT_EQ(recorder.messages, messages);

  std::optional<WebSocketRequest::PingResponse> pong;
  request->sendPing(DispatchQueue::main(),
                    [&](const WebSocketRequest::PingResponse& answer) { pong = answer; });
  ASSERT_TRUE(waitUntil([&] { return pong.has_value(); }));
  EXPECT_TRUE(pong->pong());

  request->close(CloseCode(4000), platform::Bytes{'d', 'o', 'n', 'e'});
  ASSERT_TRUE(waitUntil([&] { return recorder.completion.has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return !beast.closes().empty(); }));
  // The server saw code 4000 with the reason "done".
  EXPECT_EQ(beast.closes(), std::vector<std::string>{"closed:4000:done"});
  EXPECT_EQ(recorder.events.back(), "completed");
  // Our own close is no cancellation: the request completes without an error.
  EXPECT_FALSE(recorder.completion->error)
      << (recorder.completion->error ? recorder.completion->error->debugDescription() : "");
  EXPECT_FALSE(request->error());
}
