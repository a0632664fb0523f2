// URL sessions against real HTTP servers on 127.0.0.1.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/main_queue.h"
#include "platform/net/support/recording_delegate.h"
#include "platform/net/support/self_signed_certificate.h"
#include "platform/net/support/test_server.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "support/test_files.h"

namespace {

using nettest::Flag;
using nettest::Gate;
using nettest::RecordingDelegate;
using nettest::TestServer;
using nettest::urlError;
using platform::HTTPHeaderFields;
using platform::URL;
using platform::URLError;
using platform::URLRequest;
using platform::URLSession;
using platform::URLSessionConfiguration;
using platform::URLSessionTask;
using State = platform::URLSessionTask::State;
using Disposition = platform::URLSessionDelegate::ResponseDisposition;
using Answer = RecordingDelegate::Answer;

// Bytes the /gzip route serves under Content-Encoding gzip. The test expects the session to decode
// them to exactly expectedDecodedBody(), so changing either one breaks the gzip check.
const std::vector<std::uint8_t> kGzipBody = {31,  139, 8,   0,   0,   0,   0,   0,  2,  3,  203, 72,
                                             205, 201, 201, 87,  72,  175, 202, 44, 80, 40, 207, 47,
                                             202, 73,  209, 83,  200, 24,  21,  25, 21, 25, 178, 34,
                                             0,   195, 79,  250, 22,  208, 2,   0,  0};
// Bytes the /deflate route serves under Content-Encoding deflate. Like the gzip bytes, they must
// decode to expectedDecodedBody(), which is the only thing the test compares them with.
const std::vector<std::uint8_t> kDeflateBody = {
    120, 156, 203, 72,  205, 201, 201, 87, 72, 175, 202, 44, 80,  40,  207, 47, 202,
    73,  209, 83,  200, 24,  21,  25,  21, 25, 178, 34,  0,  164, 209, 4,   176};
// Builds the plain text both compressed bodies must decode to. The phrase is 18 characters,
// repeated 40 times, so the result is 720 characters long.
std::string expectedDecodedBody() {
  std::string s;
  for (int i = 0; i < 40; ++i)
    s += "hello gzip world. ";
  return s;
}

// Spins the main queue until the predicate holds or the timeout in seconds passes. Every caller
// wraps the result in ASSERT_TRUE or EXPECT_TRUE, so a false result counts as a wait that failed.
bool runUntil(const std::function<bool()>& predicate, double timeout = 10.0) {
  return platform::runMainUntil(predicate, timeout);
}

// Dereferences the parsed URL with no check, so callers pass only well-formed URLs. Every test
// builds its URL from base_ or a fixed scheme and host.
URLRequest requestFor(const std::string& url) {
  return URLRequest(*URL::fromString(url));
}

// Gives each test a running local server with /hello, a recording delegate and at most one current
// session. Tests add routes, make sessions through makeSession and run tasks through run. TearDown
// unblocks any held server handler before it tears the session down.
class URLSessionTest : public ::testing::Test {
 protected:
  // /hello answers with the 12-byte "hello, world" that several tests check by length. start()
  // returns the base URL every request is built on.
  void SetUp() override {
    server_.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello, world", "text/plain; charset=utf-8");
    });
    base_ = server_.start();
  }
  // Every gate is opened first, so any server handler blocked in gate.wait() can return. Otherwise
  // server_.stop() could wait on a handler that never finishes.
  void TearDown() override {
    for (auto& gate : gates_)
      gate->open();
    if (session_) session_->invalidateAndCancel();
    if (session_) {
      // A copy of the pointer is waited on, so the lambda holds the delegate whose invalidation is
      // expected even if delegate_ is replaced later.
      auto delegate = delegate_;
      // Waits until the session has reported invalidation. Only after that are the session and
      // server released, so no delegate call arrives after teardown.
      runUntil([&] { return delegate->invalidated(); });
    }
    session_.reset();
    server_.stop();
    // Runs whatever delegate operations are still queued now that the server has stopped, so none
    // leaks into the next test.
    platform::drainMainQueue();
  }

  // Replaces the current session, invalidating the old one first. The first session of a test
  // reuses the fixture's initial delegate, so a test may set delegate_->answer before calling
  // makeSession().
  std::shared_ptr<URLSession> makeSession(
      URLSessionConfiguration configuration = URLSessionConfiguration::ephemeral()) {
    if (session_) {
      // Task identifiers start again at 1 in a new session: it gets a delegate of its own.
      session_->invalidateAndCancel();
      delegate_ = std::make_shared<RecordingDelegate>();
    }
    // Every session gets the main delegate queue, which is the queue runUntil and drainMainQueue
    // pump on this thread.
    session_ = URLSession::make(std::move(configuration), delegate_, nettest::mainDelegateQueue());
    return session_;
  }

  // Gates are held through unique_ptr, so the reference returned stays valid when gates_ grows.
  // Handlers capture that reference, and TearDown opens every gate listed here.
  Gate& newGate() {
    gates_.push_back(std::make_unique<Gate>());
    return *gates_.back();
  }

  // Serves `body` at /slow only once the returned gate opens; `slowEntered_` is set as soon as
  // a request is held there.
  Gate& serveSlowly(std::string body) {
    Gate& gate = newGate();
    // The lambda captures the gate by reference, which is valid because gates_ owns it for the
    // whole test. It runs on a server thread, sets slowEntered_ first, and then blocks until the
    // test or TearDown opens the gate.
    server_.server().Get("/slow", [this, &gate, body = std::move(body)](const httplib::Request&,
                                                                        httplib::Response& res) {
      slowEntered_.set();
      gate.wait();
      res.set_content(body, "text/plain");
    });
    return gate;
  }

  // Starts a data task on /slow in a fresh session and waits until the server holds it.
  std::shared_ptr<URLSessionTask> startHeldTask() {
    // Always starts a fresh session. This keeps the held task's identifier at 1, counted under a
    // delegate of its own.
    makeSession();
    auto task = session_->dataTask(requestFor(base_ + "/slow"));
    task->resume();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Callers then check slowEntered_ themselves.
    EXPECT_TRUE(runUntil([&] { return slowEntered_.isSet(); }));
    return task;
  }

  // Runs `request` to completion and returns its record.
  nettest::TaskRecord run(const URLRequest& request) {
    // Reuses the current session if there is one. A test can therefore set up configuration with
    // makeSession and then issue several requests that share cookies and task numbering.
    if (!session_) makeSession();
    auto task = session_->dataTask(request);
    task->resume();
    EXPECT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
    // The record is keyed by task identifier in the current delegate. That is why a new session
    // gets a new delegate: identifiers restart at 1 and would otherwise collide.
    return delegate_->record(task->taskIdentifier());
  }

  // Owns the local server. Routes are added before or during a test and are served from the
  // server's own threads.
  TestServer server_;
  std::string base_;
  // Records delegate callbacks per task identifier. Replaced with each new session after the
  // first.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<URLSession> session_;
  std::vector<std::unique_ptr<Gate>> gates_;
  // Set from a server thread when /slow is entered and polled from the test thread.
  Flag slowEntered_;
};

TEST_F(URLSessionTest, GetDeliversResponseDataMetricsAndCompletionInOrder) {
  makeSession();
  // Asking for no encoding keeps the server from compressing, so the length is the body's.
  auto request = requestFor(base_ + "/hello");
  // The value comes before the field name in setValueForHTTPHeaderField, as in every call here.
  // Asking for identity encoding keeps the response length equal to the 12 bytes of "hello,
  // world".
  request.setValueForHTTPHeaderField("identity", "Accept-Encoding");
  auto task = session_->dataTask(request);
  // A new task starts suspended and gets identifier 1, the first in this delegate's numbering. It
  // does nothing until resume().
  EXPECT_EQ(task->state(), State::suspended);
  EXPECT_EQ(task->taskIdentifier(), 1u);
  task->resume();
  EXPECT_EQ(task->state(), State::running);
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));

  auto record = delegate_->record(task->taskIdentifier());
  // The order of a plain successful GET is response, data, metrics and complete, with "created"
  // recorded first.
  EXPECT_EQ(record.events,
            (std::vector<std::string>{"created", "response", "data", "metrics", "complete"}));
  EXPECT_EQ(record.body_text(), "hello, world");
  EXPECT_EQ(record.error, nullptr);
  EXPECT_EQ(record.metricsCount, 1);
  auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(record.response);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->statusCode(), 200);
  EXPECT_EQ(http->mimeType(), "text/plain");
  EXPECT_EQ(http->textEncodingName(), "utf-8");
  // The 12 is the length of "hello, world", matching Content-Length because nothing was
  // compressed.
  EXPECT_EQ(http->expectedContentLength(), 12);
  EXPECT_EQ(http->url().absoluteString(), base_ + "/hello");
  EXPECT_EQ(task->state(), State::completed);
  EXPECT_EQ(task->response(), record.response);
  EXPECT_EQ(task->countOfBytesReceived(), 12);
  EXPECT_EQ(record.metrics.redirectCount, 0);
  ASSERT_EQ(record.metrics.transactionMetrics.size(), 1u);
  // A single transaction, since no redirect happened, carried over HTTP/1.1 to the local server.
  EXPECT_EQ(record.metrics.transactionMetrics[0].networkProtocolName, "http/1.1");
  EXPECT_GE(record.metrics.taskInterval.duration, 0.0);
}

TEST_F(URLSessionTest, PostSendsBodyMethodAndHeaders) {
  // Echoes method, Content-Type, X-Custom, X-Default and body joined by '|'. The expected string
  // shows which list each header came from.
  server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                        req.get_header_value("X-Custom") + "|" + req.get_header_value("X-Default") +
                        "|" + req.body,
                    "text/plain");
  });
  server_.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.body, "text/plain");
  });
  auto configuration = URLSessionConfiguration::ephemeral();
  // The session sets X-Default and X-Custom. The request later sets its own x-custom in lower
  // case, which should win over the session's value.
  configuration.httpAdditionalHeaders =
      platform::HTTPHeaderFields{{"X-Default", "from-session"}, {"X-Custom", "overridden"}};
  makeSession(configuration);

  auto request = requestFor(base_ + "/echo");
  request.httpMethod = "POST";
  request.setValueForHTTPHeaderField("application/json", "Content-Type");
  request.setValueForHTTPHeaderField("mine", "x-custom");
  request.httpBody = platform::Bytes{'{', '}'};
  // "mine" shows the request's x-custom replaced the session's X-Custom although the case differs.
  // "from-session" shows a field the request lacks still came from the session.
  EXPECT_EQ(run(request).body_text(), "POST|application/json|mine|from-session|{}");

  auto put = requestFor(base_ + "/echo");
  put.httpMethod = "PUT";
  put.httpBody = platform::Bytes{'a', 'b', 'c'};
  // A second request on the same session. The PUT route echoes only method and body, so it checks
  // that method and body are not kept from the POST.
  EXPECT_EQ(run(put).body_text(), "PUT|abc");
}

TEST_F(URLSessionTest, RepeatedResponseHeadersAreJoined) {
  server_.server().Get("/multi", [](const httplib::Request&, httplib::Response& res) {
    // Two values set for the same header name. The session should join them into one value.
    res.set_header("X-Twice", "one");
    res.set_header("X-Twice", "two");
    res.set_content("", "text/plain");
  });
  auto record = run(requestFor(base_ + "/multi"));
  auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(record.response);
  ASSERT_NE(http, nullptr);
  // Looked up in lower case, so the lookup ignores case. The values are joined in order with ", ".
  EXPECT_EQ(http->valueForHTTPHeaderField("x-twice"), "one, two");
}

TEST_F(URLSessionTest, GzipAndDeflateBodiesAreDecodedAndTheAcceptEncodingGoesOutAsSet) {
  std::string seenEncoding;
  std::mutex seenMutex;
  // Runs on a server thread. The mutex guards seenEncoding against the test thread that reads it
  // after run() returns.
  server_.server().Get("/gzip", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(seenMutex);
      seenEncoding = req.get_header_value("Accept-Encoding");
    }
    res.set_header("Content-Encoding", "gzip");
    res.set_content(std::string(kGzipBody.begin(), kGzipBody.end()), "text/plain");
  });
  server_.server().Get("/deflate", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "deflate");
    res.set_content(std::string(kDeflateBody.begin(), kDeflateBody.end()), "text/plain");
  });
  auto request = requestFor(base_ + "/gzip");
  // An Accept-Encoding the request sets itself must go out exactly as written, including the br
  // entry and the q-values.
  request.setValueForHTTPHeaderField("br;q=1.0, gzip;q=0.9, deflate;q=0.8", "Accept-Encoding");
  auto record = run(request);
  EXPECT_EQ(record.error, nullptr);
  EXPECT_EQ(record.body_text(), expectedDecodedBody());
  {
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seenEncoding, "br;q=1.0, gzip;q=0.9, deflate;q=0.8");
  }
  // The announced length is that of the encoded body, which is not what arrives.
  EXPECT_EQ(record.response->expectedContentLength(), -1);

  // Without an explicit Accept-Encoding, decoding is on all the same.
  EXPECT_EQ(run(requestFor(base_ + "/deflate")).body_text(), expectedDecodedBody());
}

// /old answers 302 to /hello. The session follows it inside one task and shows the delegate only
// the final response.
TEST_F(URLSessionTest, RedirectsAreFollowedAndReportedOnce) {
  server_.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/hello", 302);
  });
  makeSession();
  auto task = session_->dataTask(requestFor(base_ + "/old"));
  task->resume();
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
  auto record = delegate_->record(task->taskIdentifier());
  EXPECT_EQ(record.events,
            (std::vector<std::string>{"created", "response", "data", "metrics", "complete"}));
  EXPECT_EQ(record.body_text(), "hello, world");
  EXPECT_EQ(record.response->url().absoluteString(), base_ + "/hello");
  // currentRequest moves to the redirect target, while originalRequest keeps the URL the task was
  // made with.
  EXPECT_EQ(task->currentRequest()->url->absoluteString(), base_ + "/hello");
  EXPECT_EQ(task->originalRequest()->url->absoluteString(), base_ + "/old");
  EXPECT_EQ(record.metrics.redirectCount, 1);
  // One transaction for each hop: first the 302 from /old, then the 200 from /hello.
  ASSERT_EQ(record.metrics.transactionMetrics.size(), 2u);
  auto first = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(
      record.metrics.transactionMetrics[0].response);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->statusCode(), 302);
}

TEST_F(URLSessionTest, EndlessRedirectsFailWithTooManyRedirects) {
  // Redirects to itself forever. The session must give up with httpTooManyRedirects rather than
  // loop.
  server_.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  auto record = run(requestFor(base_ + "/loop"));
  ASSERT_NE(urlError(record.error), nullptr);
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::httpTooManyRedirects);
  // Metrics are still reported exactly once, however many hops came before the failure.
  EXPECT_EQ(record.metricsCount, 1);
}

TEST_F(URLSessionTest, NotFoundIsAResponseNotAnError) {
  auto record = run(requestFor(base_ + "/missing"));
  EXPECT_EQ(record.error, nullptr);
  auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(record.response);
  ASSERT_NE(http, nullptr);
  // A 404 arrives as a normal HTTP response with no error. Status codes are left to the caller.
  EXPECT_EQ(http->statusCode(), 404);
}

TEST_F(URLSessionTest, BodilessResponsesStillPassThroughTheDisposition) {
  // 204 No Content carries no body, so no "data" event is expected. The response still goes
  // through the delegate's disposition.
  server_.server().Get("/empty",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto record = run(requestFor(base_ + "/empty"));
  EXPECT_EQ(record.events,
            (std::vector<std::string>{"created", "response", "metrics", "complete"}));
  EXPECT_EQ(record.error, nullptr);

  auto head = requestFor(base_ + "/hello");
  // HEAD to /hello gets the GET's headers but no body bytes. Its events match the 204 case.
  head.httpMethod = "HEAD";
  auto headRecord = run(head);
  EXPECT_EQ(headRecord.events,
            (std::vector<std::string>{"created", "response", "metrics", "complete"}));
  EXPECT_TRUE(headRecord.body.empty());
}

TEST_F(URLSessionTest, CancellingARunningTaskCompletesWithCancelledAfterMetrics) {
  serveSlowly("late");
  auto task = startHeldTask();
  ASSERT_TRUE(slowEntered_.isSet());
  // The task is held inside the server's /slow handler, so the cancel arrives while the transfer
  // is in flight.
  task->cancel();
  // Canceling at once; completed as soon as the transport has let go.
  EXPECT_TRUE(task->state() == State::canceling || task->state() == State::completed);
  // Both calls must be ignored. The record below must still show a single completion.
  task->cancel();  // a second cancel changes nothing
  task->resume();  // nor does a resume while canceling
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
  auto record = delegate_->record(task->taskIdentifier());
  // No "response" event, because the server never answered before the cancel.
  EXPECT_EQ(record.events, (std::vector<std::string>{"created", "metrics", "complete"}));
  ASSERT_NE(urlError(record.error), nullptr);
  // Checks the raw numeric code carried by the error, alongside the enum value the task reports
  // below.
  EXPECT_EQ(urlError(record.error)->errorCode(), -999);
  EXPECT_EQ(task->state(), State::completed);
  EXPECT_EQ(urlError(task->error())->code(), URLError::Code::cancelled);
}

TEST_F(URLSessionTest, CancellingATaskThatNeverStartedStillReportsMetricsAndCompletion) {
  makeSession();
  auto task = session_->dataTask(requestFor(base_ + "/hello"));
  // The task was never resumed. Cancelling it still produces metrics and a completion through the
  // delegate queue.
  task->cancel();
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
  auto record = delegate_->record(task->taskIdentifier());
  EXPECT_EQ(record.events, (std::vector<std::string>{"created", "metrics", "complete"}));
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::cancelled);
  // A resume after completion changes nothing. The task stays completed.
  task->resume();
  EXPECT_EQ(task->state(), State::completed);
}

TEST_F(URLSessionTest, TheBodyWaitsForTheDispositionAnswer) {
  Flag served;
  // served is set from the server thread once the handler has produced the whole response.
  server_.server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("payload", "text/plain");
    served.set();
  });
  // With hold, the recording delegate keeps the disposition handler unanswered until release() is
  // called for the task.
  delegate_->answer = Answer::hold;
  makeSession();
  auto task = session_->dataTask(requestFor(base_ + "/body"));
  task->resume();
  ASSERT_TRUE(
      runUntil([&] { return delegate_->isHolding(task->taskIdentifier()) && served.isSet(); }));
  // Runs any delegate operations already queued. The events checked next are then final up to this
  // point, not merely not yet delivered.
  platform::drainMainQueue();
  // The whole answer is on its way, but nothing passes before the delegate allows it.
  auto before = delegate_->record(task->taskIdentifier());
  EXPECT_EQ(before.events, (std::vector<std::string>{"created", "response"}));
  EXPECT_EQ(task->state(), State::running);

  // Answers from another thread and joins it before going on. This checks that a disposition
  // answered off the delegate queue's thread is accepted.
  std::thread([&] { delegate_->release(task->taskIdentifier(), Disposition::allow); }).join();
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
  auto after = delegate_->record(task->taskIdentifier());
  EXPECT_EQ(after.events,
            (std::vector<std::string>{"created", "response", "data", "metrics", "complete"}));
  EXPECT_EQ(after.body_text(), "payload");
}

// A body of many reads, held back while the answer is awaited, still arrives complete and in
// order once allowed, and nothing is counted before.
TEST_F(URLSessionTest, ALargeBodyHeldForTheAnswerArrivesWholeAfterIt) {
  std::string large;
  // Appends "0,1,2,..." until the string reaches 1 MiB, giving a body that needs many reads and
  // whose order can be checked.
  for (int i = 0; large.size() < 1024 * 1024; ++i)
    large += std::to_string(i) + ",";
  // Not a text type: the server would compress a text body whole before it sent the head, at
  // the top Brotli quality, seconds of its work on a loaded machine before any answer is asked.
  server_.server().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(large, "application/octet-stream");
  });
  delegate_->answer = Answer::hold;
  makeSession();
  auto task = session_->dataTask(requestFor(base_ + "/large"));
  task->resume();
  ASSERT_TRUE(runUntil([&] { return delegate_->isHolding(task->taskIdentifier()); }));
  platform::drainMainQueue();
  EXPECT_EQ(delegate_->record(task->taskIdentifier()).events,
            (std::vector<std::string>{"created", "response"}));
  // Nothing counts as received while the answer is pending, even if the I/O side has already taken
  // bytes.
  EXPECT_EQ(task->countOfBytesReceived(), 0);

  delegate_->release(task->taskIdentifier(), Disposition::allow);
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
  auto record = delegate_->record(task->taskIdentifier());
  EXPECT_EQ(record.error, nullptr);
  ASSERT_GE(record.events.size(), 5u);
  EXPECT_EQ(record.events[1], "response");
  EXPECT_EQ(record.events[2], "data");
  EXPECT_EQ(record.events[record.events.size() - 2], "metrics");
  EXPECT_EQ(record.events.back(), "complete");
  // EXPECT_TRUE on a comparison rather than EXPECT_EQ, so a failure does not print two 1 MiB
  // strings.
  EXPECT_TRUE(record.body_text() == large);
  EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(large.size()));
}

// Part of a body may be taken while the answer is awaited (up to a bound); whatever the
// size, however late the answer and whether the task is suspended when it comes, the delegate
// sees no byte before `allow`, all of them in order after it, and none after `cancel`. A
// transfer cut short fails after the bytes that came, as it would have had the body waited on
// the connection.
TEST_F(URLSessionTest, TheDispositionDecidesOnBodiesBelowAndAboveTheHeldBound) {
  // One case per row. Sizes of 7 bytes and 60 KiB are named under the held bound, 300 KiB above
  // it. Some rows suspend the task before answering, and some have the server break off partway.
  struct Row {
    const char* name;
    std::size_t size;
    Disposition disposition;
    bool suspendedAtAnswer;
    std::size_t cutAfter;  // the server breaks off after so many bytes; 0: it does not
  };
  const Row rows[] = {
      {"small, allowed", 7, Disposition::allow, false, 0},
      {"small, cancelled", 7, Disposition::cancel, false, 0},
      {"small, allowed while suspended", 7, Disposition::allow, true, 0},
      {"just under the bound, allowed", 60 * 1024, Disposition::allow, false, 0},
      {"above the bound, allowed", 300 * 1024, Disposition::allow, false, 0},
      {"above the bound, cancelled", 300 * 1024, Disposition::cancel, false, 0},
      {"above the bound, allowed while suspended", 300 * 1024, Disposition::allow, true, 0},
      {"cut short, allowed", 5000, Disposition::allow, false, 1000},
      {"cut short, cancelled", 5000, Disposition::cancel, false, 1000},
  };
  // The path carries the body size and the cut point, for example /sized/5000/1000 for a 5000-byte
  // body the server stops sending after 1000 bytes.
  server_.server().Get(
      R"(/sized/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const auto size = std::stoul(req.matches[1]);
        const auto cut = std::stoul(req.matches[2]);
        // Shared pointer so the content provider, which the server may call after this handler
        // returns, keeps the body alive.
        auto body = std::make_shared<std::string>(testsupport::patternedText(size));
        res.set_content_provider(
            size, "application/octet-stream",
            [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              // For the row with size 5000 and cut 1000, the first call writes min(length, 16384)
              // bytes, limited to 1000 - 0, so 1000 bytes. The next call sees offset 1000 ≥ cut
              // and returns false, which ends the transfer short of the announced 5000.
              if (cut > 0 && offset >= cut) return false;
              std::size_t piece = std::min<std::size_t>(length, 16384);
              if (cut > 0) piece = std::min(piece, cut - offset);
              return sink.write(body->data() + offset, piece);
            });
      });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh session and delegate, so the held task is identifier 1 again and
    // earlier rows leave no records behind.
    makeSession();
    delegate_->answer = Answer::hold;
    auto task = session_->dataTask(requestFor(base_ + "/sized/" + std::to_string(row.size) + "/" +
                                              std::to_string(row.cutAfter)));
    task->resume();
    ASSERT_TRUE(runUntil([&] { return delegate_->isHolding(task->taskIdentifier()); }));
    // A second task run to its end: the I/O thread took what it could of the first meanwhile.
    delegate_->answer = Answer::allow;
    run(requestFor(base_ + "/hello"));
    EXPECT_EQ(delegate_->record(task->taskIdentifier()).events,
              (std::vector<std::string>{"created", "response"}));
    EXPECT_EQ(task->countOfBytesReceived(), 0);

    // Suspends before the answer. In the suspended rows, release() must not let any byte through
    // until resume().
    if (row.suspendedAtAnswer) task->suspend();
    delegate_->release(task->taskIdentifier(), row.disposition);
    if (row.suspendedAtAnswer) {
      // A full extra request gives the I/O side time to act on the allow. The held task must still
      // show nothing more while suspended.
      run(requestFor(base_ + "/hello"));
      EXPECT_EQ(delegate_->record(task->taskIdentifier()).events,
                (std::vector<std::string>{"created", "response"}));
      task->resume();
    }
    ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
    const auto record = delegate_->record(task->taskIdentifier());
    // A cancel answer produces no data events and a cancelled error, whatever the size or cut.
    if (row.disposition == Disposition::cancel) {
      EXPECT_EQ(record.events,
                (std::vector<std::string>{"created", "response", "metrics", "complete"}));
      ASSERT_NE(urlError(record.error), nullptr);
      EXPECT_EQ(urlError(record.error)->code(), URLError::Code::cancelled);
      continue;
    }
    // A cut row expects only the bytes sent before the cut, for example 1000 of 5000. Other rows
    // expect the whole size.
    const std::size_t expected = row.cutAfter > 0 ? row.cutAfter : row.size;
    EXPECT_TRUE(testsupport::sameBody(record.body_text(),
                                      testsupport::patternedText(row.size).substr(0, expected)));
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(expected));
    ASSERT_GE(record.events.size(), 5u);
    EXPECT_EQ(record.events[2], "data");
    EXPECT_EQ(record.events[record.events.size() - 2], "metrics");
    // A cut row fails with networkConnectionLost, and that failure comes after the 1000 bytes were
    // delivered as data.
    if (row.cutAfter > 0) {
      ASSERT_NE(urlError(record.error), nullptr);
      EXPECT_EQ(urlError(record.error)->code(), URLError::Code::networkConnectionLost);
    } else {
      EXPECT_EQ(record.error, nullptr);
    }
  }
}

TEST_F(URLSessionTest, ADispositionOfCancelEndsTheTaskWithoutBody) {
  delegate_->answer = Answer::cancel;
  auto record = run(requestFor(base_ + "/hello"));
  EXPECT_EQ(record.events,
            (std::vector<std::string>{"created", "response", "metrics", "complete"}));
  ASSERT_NE(urlError(record.error), nullptr);
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::cancelled);
  EXPECT_TRUE(record.body.empty());
}

TEST_F(URLSessionTest, ADispositionHandlerDroppedUnansweredCancelsInsteadOfStalling) {
  delegate_->answer = Answer::drop;
  auto record = run(requestFor(base_ + "/hello"));
  ASSERT_NE(urlError(record.error), nullptr);
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::cancelled);
}

// Answers each connection's one request with the whole response in a single write, then closes
// it. `respond` maps the request's path to the response's bytes.
class OneWriteServer {
 public:
  explicit OneWriteServer(std::function<std::string(const std::string&)> respond)
      : respond_(std::move(respond)) {
    // Close-on-exec listener on loopback. Port 0 in the zeroed address lets the system pick a free
    // port, which getsockname reads back.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // On failure the constructor returns without starting the thread, so port_ stays 0.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    // The port the system chose, in host byte order, used by base().
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown makes the blocked accept4 in serve() fail, so the loop returns and join can finish.
  // The listener is closed only after the thread has stopped using it.
  ~OneWriteServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      // A negative result, which the destructor's shutdown also causes, ends the serving loop.
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the request head. Any request body is ignored, which
      // suits the GET requests sent to this server.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // Takes the target between the first two spaces of the request line. For example, "GET
      // /whole/12 HTTP/1.1" gives "/whole/12".
      const auto start = request.find(' ') + 1;
      const std::string response =
          respond_(request.substr(start, request.find(' ', start) - start));
      // MSG_NOSIGNAL makes a peer that already closed produce an error result instead of SIGPIPE.
      // The single send is what makes the whole response arrive at once.
      EXPECT_EQ(send(connection, response.data(), response.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(response.size()));
      ::close(connection);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A response that has arrived whole and is allowed during the delegate's own call ends the task
// in that same delegate-queue operation: what the delegate queued meanwhile comes after the
// completion. Anything else (a later answer, a cancel, a suspension, cancel or receive hold
// taken during the call, a body still arriving) goes through the I/O thread, after it, in the
// order it always had.
TEST_F(URLSessionTest, AWholeResponseAllowedDuringTheCallEndsTheTaskRightAfterIt) {
  // What the delegate does inside its response callback. Each case decides whether the task may
  // end within that same delegate-queue operation.
  enum class InCall {
    allow,
    answerLater,
    cancel,
    suspendThenAllow,
    cancelThenAllow,
    holdThenAllow
  };
  struct Row {
    const char* name;
    InCall inCall;
    std::size_t bodySize;
    bool cache;  // the session has a URL cache, and the response may be stored
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"allowed", InCall::allow, 12, false, {"response", "data", "metrics", "complete", "marker"}},
      {"allowed, stored in the cache",
       InCall::allow,
       12,
       true,
       {"response", "data", "cache", "metrics", "complete", "marker"}},
      {"answered after the call",
       InCall::answerLater,
       12,
       true,
       {"response", "marker", "data", "cache", "metrics", "complete"}},
      {"cancelled", InCall::cancel, 12, false, {"response", "marker", "metrics", "cancelled"}},
      {"suspended, then allowed",
       InCall::suspendThenAllow,
       12,
       false,
       {"response", "marker", "data", "metrics", "complete"}},
      {"cancelled, then allowed",
       InCall::cancelThenAllow,
       12,
       false,
       {"response", "marker", "metrics", "cancelled"}},
      {"held, then allowed",
       InCall::holdThenAllow,
       12,
       false,
       {"response", "marker", "data", "metrics", "complete"}},
      {"a body past what is taken before the answer",
       InCall::allow,
       300 * 1024,
       false,
       {"response", "marker", "data", "metrics", "complete"}},
  };
  // The whole response goes out in one write, so the session reads it in one turn, as it does a
  // small answer of a nearby server: whether the task may end in place depends on the row alone.
  OneWriteServer server([](const std::string& path) {
    // Reads the size after the last '/', so "/whole/307200" gives a 300 KiB body.
    const std::string body =
        testsupport::patternedText(std::stoul(path.substr(path.rfind('/') + 1)));
    // Cache-Control max-age lets the response be stored when the row's session has a cache.
    // Content-Length and Connection: close make the body end where the server closes the
    // connection.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=600\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });

  // Records events of one task in order; the delegate queue runs on this thread.
  class Delegate : public platform::URLSessionDelegate {
   public:
    // Plain members without locks, because every callback and the polling loop both run on the
    // test thread.
    InCall inCall = InCall::allow;
    std::vector<std::string> events;
    std::string body;
    bool done = false;

    void didReceiveResponse(const SessionPtr& session, const DataTaskPtr& task,
                            const platform::URLResponsePtr&,
                            std::function<void(Disposition)> handler) override {
      events.push_back("response");
      // Queued behind this call: it runs before the task ends unless the task ends in this
      // very operation.
      session->delegateQueue()->addOperation([this, task, handler] {
        events.push_back("marker");
        if (inCall == InCall::answerLater) handler(Disposition::allow);
        if (inCall == InCall::suspendThenAllow) task->resume();
        if (inCall == InCall::holdThenAllow) task->releaseReceiving();
      });
      // Every case answers or defers the single disposition handler. answerLater defers it to the
      // queued operation above.
      switch (inCall) {
        case InCall::allow:
          return handler(Disposition::allow);
        case InCall::answerLater:
          return;
        case InCall::cancel:
          return handler(Disposition::cancel);
        case InCall::suspendThenAllow:
          task->suspend();
          return handler(Disposition::allow);
        case InCall::cancelThenAllow:
          task->cancel();
          return handler(Disposition::allow);
        case InCall::holdThenAllow:
          // Holding receiving before allowing means the body stays back until the queued operation
          // calls releaseReceiving().
          task->holdReceiving();
          return handler(Disposition::allow);
      }
    }
    void didReceiveData(const SessionPtr&, const DataTaskPtr&,
                        const platform::Bytes& data) override {
      // Repeated chunks are recorded as one "data" event, so row events do not depend on how many
      // reads the body took. The bytes are still appended in full.
      if (events.back() != "data") events.push_back("data");
      body.append(data.begin(), data.end());
    }
    void willCacheResponse(const SessionPtr& session, const DataTaskPtr& task,
                           const platform::CachedURLResponsePtr& proposed,
                           std::function<void(platform::CachedURLResponsePtr)> handler) override {
      events.push_back("cache");
      // Records the call and then leaves the caching decision to the base class.
      URLSessionDelegate::willCacheResponse(session, task, proposed, std::move(handler));
    }
    void didFinishCollectingMetrics(const SessionPtr&, const TaskPtr&,
                                    const platform::URLSessionTaskMetrics&) override {
      events.push_back("metrics");
    }
    void didCompleteWithError(const SessionPtr&, const TaskPtr&,
                              platform::ErrorPtr error) override {
      // Any error is recorded as "cancelled", which is the only failure these rows expect.
      events.push_back(error ? "cancelled" : "complete");
      done = true;
    }
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto delegate = std::make_shared<Delegate>();
    delegate->inCall = row.inCall;
    auto configuration = URLSessionConfiguration::ephemeral();
    // Rows without a cache remove the configuration's URL cache, so cache stays null and the cache
    // check below is skipped.
    if (!row.cache) configuration.urlCache = nullptr;
    auto cache = configuration.urlCache;
    auto session = URLSession::make(configuration, delegate, nettest::mainDelegateQueue());
    const auto request = requestFor(server.base() + "/whole/" + std::to_string(row.bodySize));
    auto task = session->dataTask(request);
    task->resume();
    // The delegate's done flag, set on completion, is the wait condition because this delegate
    // keeps no per-task records.
    ASSERT_TRUE(runUntil([&] { return delegate->done; }));
    // Lets the queued marker run if the task ended before it did, so the events compared next are
    // complete.
    platform::drainMainQueue();
    EXPECT_EQ(delegate->events, row.events);
    const bool allowed = row.events.back() != "cancelled";
    EXPECT_EQ(task->state(), State::completed);
    // A cancelled row must count no bytes. An allowed row counts the full body size, for example
    // 307200 for the largest row.
    EXPECT_EQ(task->countOfBytesReceived(), allowed ? std::int64_t(row.bodySize) : 0);
    if (allowed) {
      EXPECT_TRUE(testsupport::sameBody(delegate->body, testsupport::patternedText(row.bodySize)));
    }
    if (cache) {
      // The response is stored only when the body was allowed. A cancelled row leaves the cache
      // empty.
      EXPECT_EQ(cache->cachedResponse(request) != nullptr, allowed);
    }
    // Ends the row's session once its one task is done. The session and delegate are local to the
    // loop pass.
    session->finishTasksAndInvalidate();
  }
}

TEST_F(URLSessionTest, ASuspendedTaskMovesNoBytesUntilResumed) {
  Flag served;
  server_.server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("resumed payload", "text/plain");
    served.set();
  });
  makeSession();
  auto task = session_->dataTask(requestFor(base_ + "/body"));
  // Suspending a task that was never resumed is a no-op. It stays suspended until the resume
  // below.
  task->suspend();  // not running yet: nothing happens
  EXPECT_EQ(task->state(), State::suspended);
  // Suspended while the response is being answered: the suspension is in place before the
  // answer lets the body through.
  delegate_->onResponse = [](const platform::URLSessionDelegate::TaskPtr& t) { t->suspend(); };
  task->resume();
  ASSERT_TRUE(runUntil([&] {
    // Waits for both the server to finish and the response callback to be recorded. The checks
    // below then see a task with its whole answer available but none delivered.
    return served.isSet() && delegate_->record(task->taskIdentifier()).response != nullptr;
  }));
  platform::drainMainQueue();
  EXPECT_EQ(task->state(), State::suspended);
  EXPECT_EQ(delegate_->record(task->taskIdentifier()).events,
            (std::vector<std::string>{"created", "response"}));

  // Cleared so the resume below does not meet another suspension.
  delegate_->onResponse = nullptr;
  task->resume();
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
  auto record = delegate_->record(task->taskIdentifier());
  EXPECT_EQ(record.body_text(), "resumed payload");
  EXPECT_EQ(record.error, nullptr);
}

TEST_F(URLSessionTest, AnIdleTransferTimesOutAfterTheRequestInterval) {
  Gate& gate = newGate();
  server_.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("too late", "text/plain");
  });
  auto request = requestFor(base_ + "/stall");
  // A 0.3 s timeout against a server that never answers until TearDown opens the gate, so the idle
  // timer decides the outcome.
  request.timeoutInterval = 0.3;
  auto record = run(request);
  ASSERT_NE(urlError(record.error), nullptr);
  EXPECT_EQ(urlError(record.error)->errorCode(), -1001);
  // No "response" event: the timeout came before any head arrived.
  EXPECT_EQ(record.events, (std::vector<std::string>{"created", "metrics", "complete"}));
  // The error names the URL that failed.
  EXPECT_EQ(urlError(record.error)->failingURL()->absoluteString(), base_ + "/stall");
}

TEST_F(URLSessionTest, TheConfigurationTimeoutAppliesWhenItIsShorter) {
  Gate& gate = newGate();
  server_.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("too late", "text/plain");
  });
  auto configuration = URLSessionConfiguration::ephemeral();
  // The session allows 0.3 s. The shorter of the two limits applies to the request.
  configuration.timeoutIntervalForRequest = 0.3;
  makeSession(configuration);
  auto record = run(requestFor(base_ + "/stall"));  // the request itself allows 60 s
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::timedOut);
}

TEST_F(URLSessionTest, BodiesAreBoundedAsTheyArriveAndSlowTransfersFail) {
  server_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'a'), "text/plain");
  });
  server_.server().Get("/fits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'a'), "text/plain");
  });
  // One byte every 50 ms, until the client goes away (or ten seconds passed).
  server_.server().Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    // Writes one byte every 50 ms and ends after 200 bytes. 200 bytes at 50 ms each is about ten
    // seconds, far slower than the 1024 bytes per second the drip row demands.
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 200) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write("x", 1);
    });
  });
  struct Row {
    const char* path;
    const char* acceptEncoding;  // "identity": the server sends the body as it is
    std::int64_t maximum;
    std::int64_t minimumRate;
    std::optional<URLError::Code> failure;
  };
  // maximumBodyBytes 0 applies no limit, as the /big row with 0 expects success. The drip row's
  // minimum rate of 1024 bytes per second fails within the one-second low-speed window.
  const Row rows[] = {
      {"/big", "identity", 1000, 0, URLError::Code::dataLengthExceedsMaximum},
      // Compressed to a few bytes on the wire, 5000 once decoded.
      {"/big", "gzip", 1000, 0, URLError::Code::dataLengthExceedsMaximum},
      {"/fits", "gzip", 1000, 0, std::nullopt},
      {"/big", "identity", 0, 0, std::nullopt},
      {"/drip", "identity", 0, 1024, URLError::Code::timedOut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.acceptEncoding);
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.maximumBodyBytes = row.maximum;
    configuration.minimumBytesPerSecond = row.minimumRate;
    // One second of low speed is enough to fail a transfer, which keeps the drip row short.
    configuration.lowSpeedSeconds = 1;
    makeSession(configuration);
    auto request = requestFor(base_ + row.path);
    request.setValueForHTTPHeaderField(row.acceptEncoding, "Accept-Encoding");
    const auto record = run(request);
    if (row.failure) {
      ASSERT_NE(urlError(record.error), nullptr);
      EXPECT_EQ(urlError(record.error)->code(), *row.failure);
      // On failure, no more than the maximum is delivered. Without a maximum, the bound is the 200
      // bytes the drip route sends at most.
      EXPECT_LE(std::int64_t(record.body.size()), row.maximum > 0 ? row.maximum : 200);
    } else {
      EXPECT_EQ(record.error, nullptr);
    }
  }
}

TEST_F(URLSessionTest, OnlyTheRequestsOwnAcceptFieldIsSent) {
  server_.server().Get("/accept", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the Accept value in brackets, or "none" if the request carried no Accept at all.
    res.set_content(req.has_header("Accept") ? "[" + req.get_header_value("Accept") + "]" : "none",
                    "text/plain");
  });
  makeSession();
  // Without a value of its own, the request sends no Accept field.
  EXPECT_EQ(run(requestFor(base_ + "/accept")).body_text(), "none");
  auto typed = requestFor(base_ + "/accept");
  typed.setValueForHTTPHeaderField("application/json", "Accept");
  EXPECT_EQ(run(typed).body_text(), "[application/json]");
}

TEST_F(URLSessionTest, ARefusedConnectionFailsWithCannotConnectToHost) {
  // Binds to port 0 to obtain a free port and then closes the socket without listening. A
  // connection to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);  // bound but never listening: nobody answers on that port now

  auto record = run(requestFor("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_NE(urlError(record.error), nullptr);
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::cannotConnectToHost);
  // The failed connection still produces metrics exactly once.
  EXPECT_EQ(record.metricsCount, 1);

  // Waiting for connectivity tells the delegate once and keeps trying until the resource
  // time-out.
  auto configuration = URLSessionConfiguration::ephemeral();
  // Waiting for connectivity means the refusal does not fail at once. The task keeps retrying
  // until the 1.5 s resource timeout ends it.
  configuration.waitsForConnectivity = true;
  configuration.timeoutIntervalForResource = 1.5;
  makeSession(configuration);
  auto waited = run(requestFor("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_TRUE(waited.waiting);
  // The waiting notice is delivered once, however many attempts are made.
  EXPECT_EQ(std::count(waited.events.begin(), waited.events.end(), "waiting"), 1);
  EXPECT_EQ(urlError(waited.error)->code(), URLError::Code::timedOut);
}

TEST_F(URLSessionTest, UnsupportedSchemesAndMissingURLsFailWithoutTouchingTheNetwork) {
  auto record = run(requestFor("ftp://127.0.0.1/file"));
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::unsupportedURL);
  EXPECT_EQ(record.events, (std::vector<std::string>{"created", "metrics", "complete"}));
  // A request with no URL fails as badURL.
  EXPECT_EQ(urlError(run(URLRequest()).error)->code(), URLError::Code::badURL);
  auto cacheOnly = requestFor(base_ + "/hello");
  // Only the cache may answer. Nothing has been loaded in this session, so the task fails as
  // resourceUnavailable.
  cacheOnly.cachePolicy = URLRequest::CachePolicy::returnCacheDataDontLoad;
  EXPECT_EQ(urlError(run(cacheOnly).error)->code(), URLError::Code::resourceUnavailable);
}

// What goes out: the request's fields, then the session's where the request has none of that
// name (in any case). A name that is no token, or a value with a line break, refuses the
// task, from either list.
TEST_F(URLSessionTest, HeaderFieldsGoOutFromRequestAndSessionOrAreRefused) {
  server_.server().Get("/fields", [](const httplib::Request& req, httplib::Response& res) {
    std::string seen;
    // Reports each name as "count:value|", so "1:a|0:|0:|" means one X-Value field with value a,
    // and no X~Value or Accept field.
    for (const char* name : {"X-Value", "X~Value", "Accept"}) {
      seen +=
          std::to_string(req.get_header_value_count(name)) + ":" + req.get_header_value(name) + "|";
    }
    res.set_content(seen, "text/plain");
  });
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    Fields own;                       // the request's
    Fields additional;                // the session's
    std::optional<std::string> seen;  // none: refused
  };
  // Rows with no expected value must be refused as badURL. The last row shows that a bad session
  // field replaced by the request's own field does not refuse the task.
  const Row rows[] = {
      {"nothing", {}, {}, "0:|0:|0:|"},
      {"the request's own", {{"X-Value", "a"}}, {}, "1:a|0:|0:|"},
      {"a token character", {{"X~Value", "t"}}, {}, "0:|1:t|0:|"},
      {"the session's", {}, {{"X-Value", "s"}, {"Accept", "text/x"}}, "1:s|0:|1:text/x|"},
      {"the request's first, in any case",
       {{"x-value", "own"}, {"accept", "a/b"}},
       {{"X-Value", "session"}, {"Accept", "text/x"}},
       "1:own|0:|1:a/b|"},
      {"a line break in a value", {{"X-Value", "a\r\nX-Injected: yes"}}, {}, std::nullopt},
      {"a space in a name", {{"X Value", "a"}}, {}, std::nullopt},
      {"a separator in a name", {{"X@Value", "a"}}, {}, std::nullopt},
      {"a brace in a name", {{"X{", "a"}}, {}, std::nullopt},
      {"a control in a name", {{"X\x01", "a"}}, {}, std::nullopt},
      {"a byte outside ASCII in a name", {{"X-V\xC3\xA4lue", "a"}}, {}, std::nullopt},
      {"a bad name from the session", {}, {{"X Bad", "a"}}, std::nullopt},
      {"a bad value from the session", {}, {{"X-Value", "a\nb"}}, std::nullopt},
      {"a bad session field the request's own replaces",
       {{"x-value", "own"}},
       {{"X-Value", "a\nb"}},
       "1:own|0:|0:|"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto configuration = URLSessionConfiguration::ephemeral();
    if (!row.additional.empty()) {
      // Only rows that list session fields set httpAdditionalHeaders. The other rows leave the
      // configuration's default in place.
      configuration.httpAdditionalHeaders = HTTPHeaderFields(row.additional);
    }
    makeSession(configuration);
    auto request = requestFor(base_ + "/fields");
    for (const auto& [name, value] : row.own)
      request.setValueForHTTPHeaderField(value, name);
    // The second request finds the session's fields as the first one left them.
    for (const char* turn : {"first", "second"}) {
      SCOPED_TRACE(turn);
      auto record = run(request);
      if (!row.seen) {
        ASSERT_NE(urlError(record.error), nullptr);
        EXPECT_EQ(urlError(record.error)->code(), URLError::Code::badURL);
        // A refused task never reaches the server, so no response is recorded.
        EXPECT_EQ(record.response, nullptr);
        continue;
      }
      ASSERT_EQ(record.error, nullptr);
      EXPECT_EQ(record.body_text(), *row.seen);
    }
  }
}

// Requests that send the session's fields alone send one head the session makes once; the
// others, whatever they add of their own (fields, an upload's type), must leave it as it was for
// the requests after them.
TEST_F(URLSessionTest, EachRequestOfASessionSendsItsOwnHeadWhateverTheOthersAdded) {
  // Reports count and value for each name, in the same "count:value|" form as the previous test.
  auto seenOf = [](const httplib::Request& req, httplib::Response& res) {
    std::string seen;
    for (const char* name : {"X-Value", "X-Other", "Accept", "Content-Type", "Transfer-Encoding",
                             "Expect", "Accept-Encoding"}) {
      seen +=
          std::to_string(req.get_header_value_count(name)) + ":" + req.get_header_value(name) + "|";
    }
    res.set_content(seen, "text/plain");
  };
  server_.server().Get("/head", seenOf);
  server_.server().Post("/head", seenOf);
  auto configuration = URLSessionConfiguration::ephemeral();
  configuration.httpAdditionalHeaders =
      HTTPHeaderFields{{"X-Value", "s"}, {"Accept", "text/x"}, {"Accept-Encoding", "gzip"}};
  makeSession(configuration);
  auto upload = [&](URLRequest request) {
    request.httpMethod = "POST";
    // Upload tasks take the body separately, here the two bytes "up". Without a Content-Type of
    // its own, the upload sends none, and it sends no Transfer-Encoding or Expect.
    auto task = session_->uploadTask(request, platform::Bytes{'u', 'p'});
    task->resume();
    EXPECT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
    return delegate_->record(task->taskIdentifier()).body_text();
  };
  // The head that requests carrying only the session's fields must send: X-Value s, Accept text/x
  // and Accept-Encoding gzip, nothing else.
  const std::string plain = "1:s|0:|1:text/x|0:|0:|0:|1:gzip|";
  auto withOther = requestFor(base_ + "/head");
  withOther.setValueForHTTPHeaderField("o", "X-Other");
  auto typed = requestFor(base_ + "/head");
  typed.setValueForHTTPHeaderField("text/plain", "Content-Type");
  auto encoded = requestFor(base_ + "/head");
  encoded.setValueForHTTPHeaderField("identity", "Accept-Encoding");
  struct Row {
    const char* name;
    std::function<std::string()> send;
    std::string seen;
  };
  // Plain rows follow rows that added fields, changed the encoding or uploaded. They catch any
  // change left in the session's shared head.
  const Row rows[] = {
      {"the session's alone", [&] { return run(requestFor(base_ + "/head")).body_text(); }, plain},
      {"a field of its own", [&] { return run(withOther).body_text(); },
       "1:s|1:o|1:text/x|0:|0:|0:|1:gzip|"},
      {"the session's alone after one with its own",
       [&] { return run(requestFor(base_ + "/head")).body_text(); }, plain},
      {"an encoding of its own", [&] { return run(encoded).body_text(); },
       "1:s|0:|1:text/x|0:|0:|0:|1:identity|"},
      {"the session's alone after one with its own encoding",
       [&] { return run(requestFor(base_ + "/head")).body_text(); }, plain},
      {"an upload", [&] { return upload(requestFor(base_ + "/head")); },
       "1:s|0:|1:text/x|0:|0:|0:|1:gzip|"},
      {"a typed upload", [&] { return upload(typed); },
       "1:s|0:|1:text/x|1:text/plain|0:|0:|1:gzip|"},
      {"the session's alone after the uploads",
       [&] { return run(requestFor(base_ + "/head")).body_text(); }, plain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.send(), row.seen);
  }
}

TEST_F(URLSessionTest, ManyConcurrentTasksEachSeeTheirCallbacksInOrderAndMetricsOnce) {
  // Each /n/i answers 1000 + i bytes, so a body landing on the wrong task shows as a wrong length.
  server_.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(1000 + std::stoi(req.matches[1]), 'x'), "text/plain");
  });
  auto configuration = URLSessionConfiguration::ephemeral();
  // Eight connections for forty tasks, so many tasks run at once and others queue.
  configuration.httpMaximumConnectionsPerHost = 8;
  makeSession(configuration);
  std::vector<std::shared_ptr<platform::URLSessionDataTask>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(session_->dataTask(requestFor(base_ + "/n/" + std::to_string(i))));
  }
  for (auto& task : tasks)
    task->resume();
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(tasks.begin(), tasks.end(),
                       [&](auto& t) { return delegate_->isComplete(t->taskIdentifier()); });
  }));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto record = delegate_->record(tasks[i]->taskIdentifier());
    EXPECT_EQ(record.events,
              (std::vector<std::string>{"created", "response", "data", "metrics", "complete"}))
        << "task " << i;
    // Task i must get exactly 1000 + i bytes, for example 1007 for task 7.
    EXPECT_EQ(record.body.size(), 1000 + i);
    EXPECT_EQ(record.metricsCount, 1);
  }
}

// Many tasks at once may run on more than one I/O thread: the host's connection bound holds
// for the session as a whole and is reached, cookies one response set go with every later
// request, and the invalidation still comes after every task's completion.
TEST_F(URLSessionTest, ABusySessionKeepsItsHostBoundCookiesAndInvalidationOrder) {
  server_.server().Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "flavour=oat; Path=/");
    res.set_content("set", "text/plain");
  });
  // Each request waits until the batch it arrived in is full (or a few seconds pass), so the
  // most the server holds at once is what the session lets run together.
  std::mutex mutex;
  std::condition_variable arrivedMore;
  // All guarded by mutex. batch is the bound of the current pass, arrived counts requests this
  // pass, inFlight counts requests inside the handler and most keeps the highest inFlight seen.
  int batch = 0, arrived = 0, inFlight = 0, most = 0;
  server_.server().Get("/together", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // The arrival count that completes this request's batch. With batch 4, arrivals 0 to 3 wait
    // for 4 and arrival 5 waits for 8, so each request returns only when its batch is full.
    const int target = (arrived / batch + 1) * batch;
    ++arrived;
    most = std::max(most, ++inFlight);
    arrivedMore.notify_all();
    // Waits with the predicate so spurious wakeups are ignored. The five-second cap keeps the
    // server from hanging if the session runs fewer requests than the batch.
    arrivedMore.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= target; });
    --inFlight;
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  // Each bound gets 3 × bound tasks, so the server sees three full batches and most reaches
  // exactly the bound if the session lets it.
  for (int bound : {2, 4, 5, 6}) {
    SCOPED_TRACE(bound);
    {
      std::lock_guard lock(mutex);
      batch = bound;
      arrived = inFlight = most = 0;
    }
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.httpMaximumConnectionsPerHost = bound;
    makeSession(configuration);
    // Run alone and to completion first, so the cookie is stored before any /together request is
    // made.
    ASSERT_EQ(run(requestFor(base_ + "/set")).body_text(), "set");
    std::vector<std::shared_ptr<platform::URLSessionDataTask>> tasks;
    for (int i = 0; i < 3 * bound; ++i)
      tasks.push_back(session_->dataTask(requestFor(base_ + "/together")));
    for (auto& task : tasks)
      task->resume();
    // Called right after resume. Invalidation must wait for every task to finish and then come
    // last.
    session_->finishTasksAndInvalidate();
    // Allows 30 s, since up to eighteen requests each wait in the server for their batch.
    ASSERT_TRUE(runUntil([&] { return delegate_->invalidated(); }, 30));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(most, bound);
    }
    for (auto& task : tasks) {
      auto record = delegate_->record(task->taskIdentifier());
      EXPECT_EQ(record.error, nullptr);
      EXPECT_EQ(record.body_text(), "flavour=oat");
    }
    auto events = delegate_->sessionEvents();
    // One completion from /set, 3 × bound from the batch, plus "invalid". For bound 4 that is 14
    // session events, 13 of them "complete".
    ASSERT_EQ(events.size(), tasks.size() + 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 3 * bound + 1);
    EXPECT_EQ(events.back(), "invalid");
  }
}

TEST_F(URLSessionTest, CookiesAreKeptPerSessionUnlessTheRequestOptsOut) {
  server_.server().Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "flavour=oat; Path=/");
    res.set_content("set", "text/plain");
  });
  server_.server().Get("/get", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  // Runs in the fixture's default session, which stores the cookie for the /get requests that
  // follow.
  run(requestFor(base_ + "/set"));
  EXPECT_EQ(run(requestFor(base_ + "/get")).body_text(), "flavour=oat");
  auto optOut = requestFor(base_ + "/get");
  // Opting out sends no Cookie field, and the route echoes an empty value for a missing header.
  optOut.httpShouldHandleCookies = false;
  EXPECT_EQ(run(optOut).body_text(), "");

  auto configuration = URLSessionConfiguration::ephemeral();
  // A fresh session that never accepts cookies. The /set below stores nothing, and the cookie from
  // the first session is not shared.
  configuration.httpCookieAcceptPolicy = platform::HTTPCookieAcceptPolicy::never;
  makeSession(configuration);
  run(requestFor(base_ + "/set"));
  EXPECT_EQ(run(requestFor(base_ + "/get")).body_text(), "");
}

TEST_F(URLSessionTest, InvalidateAndCancelEndsEveryTaskThenReportsInvalidationLast) {
  serveSlowly("late");
  makeSession();
  auto running = session_->dataTask(requestFor(base_ + "/slow"));
  auto idle = session_->dataTask(requestFor(base_ + "/hello"));
  running->resume();
  ASSERT_TRUE(runUntil([&] { return slowEntered_.isSet(); }));

  std::vector<std::shared_ptr<URLSessionTask>> listed;
  bool listedDone = false;
  // The tasks arrive through a callback on the delegate queue, so the test spins until it has run.
  session_->getAllTasks([&](std::vector<std::shared_ptr<URLSessionTask>> tasks) {
    listed = std::move(tasks);
    listedDone = true;
  });
  ASSERT_TRUE(runUntil([&] { return listedDone; }));
  ASSERT_EQ(listed.size(), 2u);
  // The running task, created first, is listed first. The never-resumed idle task is also listed.
  EXPECT_EQ(listed[0], running);

  // Cancels both the held task and the one never resumed. The gate stays closed until TearDown.
  session_->invalidateAndCancel();
  ASSERT_TRUE(runUntil([&] { return delegate_->invalidated(); }));
  EXPECT_EQ(delegate_->sessionEvents(),
            (std::vector<std::string>{"complete", "complete", "invalid"}));
  EXPECT_EQ(urlError(delegate_->record(running->taskIdentifier()).error)->code(),
            URLError::Code::cancelled);
  EXPECT_EQ(urlError(delegate_->record(idle->taskIdentifier()).error)->code(),
            URLError::Code::cancelled);
  // The session has let go of its delegate after invalidation.
  EXPECT_EQ(session_->delegate(), nullptr);

  // An invalidated session makes tasks that never reach the network.
  auto late = session_->dataTask(requestFor(base_ + "/hello"));
  late->resume();
  // A task made by an invalidated session is completed as soon as it is resumed, with no network
  // access.
  EXPECT_EQ(late->state(), State::completed);
  EXPECT_EQ(urlError(late->error())->code(), URLError::Code::cancelled);
}

TEST_F(URLSessionTest, FinishTasksAndInvalidateLetsRunningTasksFinish) {
  Gate& gate = serveSlowly("finished");
  auto task = startHeldTask();
  ASSERT_TRUE(slowEntered_.isSet());
  // Invalidation is requested while the task is held in the server. Opening the gate afterwards
  // checks the task still runs to a normal end.
  session_->finishTasksAndInvalidate();
  gate.open();
  ASSERT_TRUE(runUntil([&] { return delegate_->invalidated(); }));
  auto record = delegate_->record(task->taskIdentifier());
  EXPECT_EQ(record.error, nullptr);
  EXPECT_EQ(record.body_text(), "finished");
}

TEST_F(URLSessionTest, ARunningTaskKeepsItsSessionAliveUntilItCompletes) {
  Gate& gate = serveSlowly("kept");
  // Made outside the fixture so the test holds the only outside reference, then drops it.
  auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_,
                                  nettest::mainDelegateQueue());
  std::weak_ptr<URLSession> weak = session;
  auto task = session->dataTask(requestFor(base_ + "/slow"));
  task->resume();
  session.reset();
  ASSERT_TRUE(runUntil([&] { return slowEntered_.isSet(); }));
  // The session is still alive although its last outside reference was reset, because the running
  // task keeps it.
  EXPECT_FALSE(weak.expired());
  gate.open();
  ASSERT_TRUE(runUntil([&] { return delegate_->isComplete(task->taskIdentifier()); }));
  EXPECT_EQ(delegate_->record(task->taskIdentifier()).body_text(), "kept");
  // Once the task completes, the session is released. The wait allows time for that to happen.
  ASSERT_TRUE(runUntil([&] { return weak.expired(); }));
}

TEST_F(URLSessionTest, HTTPSServersMustBeTrustedByTheSystemStore) {
  nettest::SelfSignedCertificate certificate;
  // Served with a certificate no system store knows, so the handshake must fail before any request
  // is sent.
  httplib::SSLServer tls(certificate.certificatePath.c_str(), certificate.keyPath.c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/secret", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("must not arrive", "text/plain");
  });
  // Binds to a free loopback port and listens on a separate thread. The loop yields until the
  // server reports it is running, so the request cannot arrive too early.
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { tls.listen_after_bind(); });
  while (!tls.is_running())
    std::this_thread::yield();

  auto record = run(requestFor("https://127.0.0.1:" + std::to_string(port) + "/secret"));
  // Stopped and joined before the assertions, so a failed ASSERT does not leave the server thread
  // running.
  tls.stop();
  thread.join();
  ASSERT_NE(urlError(record.error), nullptr);
  // On failure, the error's debug description is printed to show which certificate check refused
  // the connection.
  EXPECT_EQ(urlError(record.error)->code(), URLError::Code::serverCertificateHasUnknownRoot)
      << urlError(record.error)->debugDescription();
  EXPECT_EQ(record.response, nullptr);
  EXPECT_TRUE(record.body.empty());
}

TEST_F(URLSessionTest, WithoutADelegateTasksStillRunAndRecordTheirOutcome) {
  // No delegate and no queue. The task's state, error and byte count are the only record of the
  // outcome.
  auto session = URLSession::make(URLSessionConfiguration::ephemeral());
  auto task = session->dataTask(requestFor(base_ + "/hello"));
  task->resume();
  ASSERT_TRUE(runUntil([&] { return task->state() == State::completed; }));
  EXPECT_EQ(task->error(), nullptr);
  EXPECT_EQ(task->countOfBytesReceived(), 12);
  // Invalidates the local session at the end. TearDown only handles the fixture's own session_.
  session->invalidateAndCancel();
}

}  // namespace
