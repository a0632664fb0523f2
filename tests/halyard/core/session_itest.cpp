/*
 * Runs sessions against a local test server whose fixture routes fail once and then succeed, echo
 * a header or a POST body, block until a gate opens, or answer plainly. The tests follow a request
 * through the interceptor (adapters and retriers), response validation and serialization,
 * cancellation, response-disposition handlers and session release. They also cover subclassed
 * sessions and delegates, and how the queues are built from the root queue. Results arrive
 * asynchronously, so each test stores them in a captured optional and polls with waitUntil. Where
 * the session's internal state is read, the test first syncs on the root queue so queued work has
 * finished. TaskBookkeepingTest uses sessions that do not start requests, so a task stays mapped
 * while the test drives metrics, completion, retry and invalidation events by hand. Death tests
 * confirm that misuse aborts, with or without a message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>

#include "halyard/core/data_request.h"
#include "halyard/core/halyard_info.h"
#include "halyard/core/session.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "platform/dispatch/operation_queue.h"

namespace {

using halyard::AdaptationResult;
using halyard::DataResponse;
using halyard::HalyardError;
using halyard::RetryResult;
using halyard::Session;
using halyardtest::Gate;
using halyardtest::TestServer;
using halyardtest::waitUntil;

// Builds an adapter that appends value to the X-Chain header of a copy of the request. It
// completes from a global queue rather than the calling thread, so the session must cope with
// answers arriving on another thread.
std::shared_ptr<halyard::Adapter> addingChainValue(std::string value) {
  return halyard::adapterUsing([value](const platform::URLRequest& request,
                                       const std::shared_ptr<Session>&,
                                       halyard::AdaptCompletion completion) {
    auto adapted = request;
    adapted.addValueForHTTPHeaderField(value, "X-Chain");
    // Adapters may answer on any thread.
    platform::DispatchQueue::global()->async(
        [completion, adapted] { completion(AdaptationResult(adapted)); });
  });
}

// The server and its routes live in the fixture, so every test gets fresh counters and a closed
// gate.
class SessionITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    s.Get("/flaky", [this](const httplib::Request&, httplib::Response& response) {
      // fetch_add returns the earlier count, so only the very first call gets 500 "busy" and every
      // later call gets "fine". A retried request therefore succeeds on its second attempt.
      if (flakyCalls.fetch_add(1) == 0) {
        response.status = 500;
        response.set_content("busy", "text/plain");
      } else {
        response.set_content("fine", "text/plain");
      }
    });
    // Echoes the X-Chain header, which lets a test read the order in which adapters added their
    // values.
    s.Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("X-Chain"), "text/plain");
    });
    // slowStarted is set before blocking, so a test waiting on it knows the request reached the
    // server. The handler then holds the connection open until the gate opens.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
      slowStarted = true;
      gate.wait();
      response.set_content("late", "text/plain");
    });
    s.Get("/ok", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("ok", "text/plain");
    });
    s.Post("/echoBody", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    base = server.start();
  }
  // Opening the gate releases any handler still blocked on /slow, so the server thread can finish
  // when the fixture is destroyed.
  void TearDown() override { gate.open(); }

  // Passes the interceptor as the last argument and starts requests immediately. The arguments in
  // between are null, so the session picks its own defaults for them.
  std::shared_ptr<Session> sessionWith(std::shared_ptr<halyard::RequestInterceptor> interceptor) {
    return Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr, true,
                                          nullptr, nullptr, std::move(interceptor));
  }

  Gate gate;
  std::atomic<bool> slowStarted{false};
  TestServer server;
  std::string base;
  std::atomic<int> flakyCalls{0};
};

// The retrier retries only a 500 on the first attempt, after 0.01 s. Trace: attempt one gets 500,
// validation fails, the retrier is asked at retryCount 0 and retries; attempt two gets "fine" and
// succeeds without asking again. That gives one question, one retry, two tasks, two metrics
// records and a single delivery.
TEST_F(SessionITest, ARetrierCanRetryAFailedRequestWhichThenDeliversOnce) {
  std::atomic<int> asked = 0;
  auto session = sessionWith(halyard::retrierUsing(
      [&](const halyard::RequestPtr& request, const std::shared_ptr<Session>&,
          const platform::ErrorPtr& error, halyard::RetryCompletion completion) {
        ++asked;
        const auto halyardError = halyard::toHalyardError(error);
        const bool serverError = halyardError && halyardError->rejectedStatusCode() == 500;
        completion(serverError && request->retryCount() == 0 ? RetryResult::retryWithDelay(0.01)
                                                             : RetryResult::doNotRetry());
      }));
  int deliveries = 0;
  std::optional<DataResponse<std::string>> received;
  auto request = session->makeDataRequestFromParameters(base + "/flaky");
  request->validateStatusAndContentType().responseAsString([&](const auto& r) {
    ++deliveries;
    received = r;
  });
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_TRUE(received->result) << received->debugDescription();
  EXPECT_EQ(*received->result, "fine");
  EXPECT_EQ(deliveries, 1);
  EXPECT_EQ(request->retryCount(), 1);
  EXPECT_EQ(request->tasks().size(), 2u);
  EXPECT_EQ(request->gatheredMetrics().size(), 2u);
  // An interceptor is in force, so each attempt records its initial and its adapted request.
  EXPECT_EQ(request->requests().size(), 4u);
  EXPECT_EQ(asked, 1);
}

// The retrier always refuses with its own error, answering from a global queue.
TEST_F(SessionITest, ARetriersOwnErrorArrivesWrappedWithTheOriginal) {
  class Refusal : public platform::Error {
   public:
    std::string localizedDescription() const override { return "refused"; }
  };
  std::atomic<int> asked = 0;
  auto session = sessionWith(halyard::retrierUsing(
      [&](const auto&, const auto&, const auto&, halyard::RetryCompletion completion) {
        ++asked;
        platform::DispatchQueue::global()->async([completion] {
          completion(RetryResult::doNotRetryWithError(std::make_shared<const Refusal>()));
        });
      }));
  std::optional<DataResponse<std::string>> received;
  session->makeDataRequestFromParameters(base + "/flaky")
      ->validateStatusAndContentType()
      .responseAsString([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_FALSE(received->result);
  const auto& error = received->result.error();
  ASSERT_TRUE(error.isRequestRetryFailed());
  EXPECT_EQ(error.wrappedError()->localizedDescription(), "refused");
  // The failed validation is put to the retrier when the task completes, and the refusal the
  // serializer passes on is put to it again; the second refusal wraps the first.
  EXPECT_EQ(asked, 2);
  // The nesting shows the order of events: the status failure is wrapped by the first refusal, and
  // that whole error is wrapped again by the second refusal.
  EXPECT_EQ(error.errorDescription(),
            "Request retry failed with retry error: refused, original error: Request retry failed "
            "with retry error: refused, original error: Response status code was unacceptable: "
            "500.");
}

// The request's own adapter runs first and the session's second. addValueForHTTPHeaderField joins
// repeated values with ", ", so the server echoes "request, session".
TEST_F(SessionITest, TheRequestsAdapterRunsBeforeTheSessions) {
  auto session = sessionWith(addingChainValue("session"));
  std::optional<DataResponse<std::string>> received;
  auto request =
      session->makeDataRequestFromParameters(base + "/echo", halyard::HTTPMethod::GET, std::nullopt,
                                             nullptr, std::nullopt, addingChainValue("request"));
  request->responseAsString([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_TRUE(received->result);
  EXPECT_EQ(*received->result, "request, session");
  // The initial and the adapted URL request are both kept.
  EXPECT_EQ(request->requests().size(), 2u);
  // The first recorded request is the one before adaptation, so it has no X-Chain header.
  EXPECT_FALSE(request->firstRequest()->valueForHTTPHeaderField("X-Chain"));
}

// Even an adapter error that is already a HalyardError becomes requestAdaptationFailed, with the
// original kept as the wrapped error. No task is ever created for the request.
TEST_F(SessionITest, AnAdaptationFailureIsWrappedEvenWhenItIsAnHalyardError) {
  auto session = sessionWith(halyard::adapterUsing(
      [](const platform::URLRequest&, const auto&, halyard::AdaptCompletion completion) {
        completion(std::unexpected(halyard::makeErrorPtr(HalyardError::explicitlyCancelled())));
      }));
  std::optional<DataResponse<std::string>> received;
  auto request = session->makeDataRequestFromParameters(base + "/ok");
  request->responseAsString([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_FALSE(received->result);
  const auto& error = received->result.error();
  ASSERT_TRUE(error.isRequestAdaptationFailed());
  EXPECT_TRUE(halyard::toHalyardError(error.wrappedError())->isExplicitlyCancelled());
  EXPECT_TRUE(request->tasks().empty());
}

// A GET carrying a body fails URL request validation, which comes before adaptation, so the
// adapter count stays at zero.
TEST_F(SessionITest, AGETWithABodyFailsBeforeAnyAdapterRuns) {
  std::atomic<int> adapted = 0;
  auto session = sessionWith(halyard::adapterUsing(
      [&](const platform::URLRequest& request, const auto&, halyard::AdaptCompletion completion) {
        ++adapted;
        completion(AdaptationResult(request));
      }));
  platform::URLRequest urlRequest(*platform::URL::fromString(base + "/ok"));
  urlRequest.httpBody = platform::Bytes{'x'};
  std::optional<DataResponse<std::string>> received;
  session->makeDataRequest(halyard::makeURLRequestConvertible(urlRequest))
      ->responseAsString([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_FALSE(received->result);
  EXPECT_NE(received->result.error().as<HalyardError::URLRequestValidationFailed>(), nullptr);
  EXPECT_EQ(adapted, 0);
}

// Cancelling only after the server has received the request ensures a running task is cancelled,
// not one still waiting to start.
TEST_F(SessionITest, CancellingARunningRequestEndsItAsExplicitlyCancelled) {
  auto session = Session::initWithConfiguration();
  std::optional<DataResponse<std::string>> received;
  auto request = session->makeDataRequestFromParameters(base + "/slow");
  request->responseAsString([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return slowStarted.load(); }));
  request->cancel();
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_FALSE(received->result);
  EXPECT_TRUE(received->result.error().isExplicitlyCancelled());
  EXPECT_EQ(request->state(), halyard::Request::State::cancelled);
}

// A disposition of cancel ends the request before the body is read. The outcome is the same as an
// explicit cancel, and the handler is asked exactly once.
TEST_F(SessionITest, AResponseHandlerCanRefuseTheBody) {
  auto session = Session::initWithConfiguration();
  std::optional<DataResponse<std::optional<platform::Bytes>>> received;
  int asked = 0;
  auto request = session->makeDataRequestFromParameters(base + "/ok");
  request
      ->setResponseDispositionHandler(
          platform::DispatchQueue::main(),
          [&](const platform::HTTPURLResponsePtr& response, auto answer) {
            ++asked;
            EXPECT_EQ(response->statusCode(), 200);
            answer(halyard::Request::ResponseDisposition::cancel);
          })
      .responseUnserialized([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(received->result);
  EXPECT_TRUE(received->result.error().isExplicitlyCancelled());
  EXPECT_EQ(request->state(), halyard::Request::State::cancelled);

  // A plain response handler only observes the response; the body is still delivered and
  // serialized.
  std::optional<DataResponse<std::string>> observed;
  int seen = 0;
  session->makeDataRequestFromParameters(base + "/ok")
      ->setResponseHandler(platform::DispatchQueue::main(),
                           [&](const platform::HTTPURLResponsePtr&) { ++seen; })
      .responseAsString([&](const auto& r) { observed = r; });
  ASSERT_TRUE(waitUntil([&] { return observed.has_value(); }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(*observed->result, "ok");
}

// With the session released while /slow is still held open, the pending request must still
// complete, with sessionDeinitialized.
TEST_F(SessionITest, ReleasingTheSessionCompletesRequestsInFlight) {
  auto session = Session::initWithConfiguration();
  std::optional<DataResponse<std::string>> received;
  auto request = session->makeDataRequestFromParameters(base + "/slow");
  request->responseAsString([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return slowStarted.load(); }));
  // Everything the session queued for itself has run; now it is only referenced here.
  session->rootQueue()->sync([] {});
  // After the root-queue sync above, this pointer is the last owner, so reset actually destroys
  // the session.
  session.reset();
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_FALSE(received->result);
  EXPECT_TRUE(received->result.error().isSessionDeinitialized());
  // The request does not keep its session alive, so once the session is gone it no longer has a
  // delegate.
  EXPECT_FALSE(request->delegate());
}

// A session and a delegate of the application's own, each overriding members of its class.
class CountingDelegate : public halyard::SessionDelegate {
 public:
  CountingDelegate() : SessionDelegate(platform::FileManager::defaultManager()) {}
  // typedRequest is const, which is why the counters are mutable. The flags set by the two
  // callbacks below tell which callback caused this lookup.
  halyard::RequestPtr typedRequest(const halyard::URLSessionTaskPtr& task,
                                   RequestKindTest isWanted) const override {
    ++lookups;
    if (inBody) ++bodyLookups;
    if (inCompletion) ++completionLookups;
    return SessionDelegate::typedRequest(task, isWanted);
  }
  // Callbacks arrive one at a time on the delegate queue, so a flag tells which one looks up.
  void didReceiveOwnedData(const SessionPtr& session, const DataTaskPtr& task,
                           platform::Bytes&& data) override {
    inBody = true;
    SessionDelegate::didReceiveOwnedData(session, task, std::move(data));
    inBody = false;
  }
  void didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                            platform::ErrorPtr error) override {
    inCompletion = true;
    SessionDelegate::didCompleteWithError(session, task, std::move(error));
    inCompletion = false;
  }
  mutable std::atomic<int> lookups{0}, bodyLookups{0}, completionLookups{0};
  std::atomic<bool> inBody{false}, inCompletion{false};
};

// Only make can build one, because the constructor is private. make gives the URL session a
// delegate queue running on the serial root queue, the same layout the default session uses.
class CountingSession : public Session {
 public:
  static std::shared_ptr<CountingSession> make(std::shared_ptr<CountingDelegate> delegate) {
    auto root = platform::DispatchQueue::serial("test.countingSession");
    auto urlSession = platform::URLSession::make(
        Session::defaultConfiguration(), delegate,
        std::make_shared<platform::OperationQueue>("test.countingSession.sessionDelegate", root));
    return adopt(new CountingSession(std::move(urlSession), std::move(delegate), root));
  }
  using Session::makeDataRequest;
  std::shared_ptr<halyard::DataRequest> makeDataRequest(
      halyard::URLRequestConvertiblePtr convertible,
      std::shared_ptr<halyard::RequestInterceptor> interceptor) override {
    ++made;
    return Session::makeDataRequest(std::move(convertible), std::move(interceptor));
  }
  std::atomic<int> made{0};
  // Outlives the session, which is gone when its finishing step has been seen.
  std::shared_ptr<std::atomic<int>> finishings = std::make_shared<std::atomic<int>>(0);

 protected:
  // Counted before delegating, so the base still finishes the requests that are in flight.
  void finishRequestsOnDeinit() override {
    ++*finishings;
    Session::finishRequestsOnDeinit();
  }

 private:
  // Passes true and leaves every other optional piece null or empty, so only the URL session,
  // delegate and root queue given by make are used.
  CountingSession(std::shared_ptr<platform::URLSession> session,
                  std::shared_ptr<CountingDelegate> delegate, platform::DispatchQueuePtr root)
      : Session(std::move(session), std::move(delegate), std::move(root), true, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, {}) {}
};

// Both overrides must be reached through ordinary base-class entry points: the derived factory
// from makeDataRequestFromParameters, and the delegate's lookup from within data receipt and
// completion.
TEST_F(SessionITest, DerivedSessionAndDelegateOverridesRunTheirMembers) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto session = CountingSession::make(delegate);
  const auto finishings = session->finishings;
  std::optional<DataResponse<std::string>> answered;
  // The plain overload reaches the creating factory through the table.
  session->makeDataRequestFromParameters(base + "/ok")->responseAsString([&](const auto& r) {
    answered = r;
  });
  ASSERT_TRUE(waitUntil([&] { return answered.has_value(); }));
  EXPECT_TRUE(answered->result);
  EXPECT_GT(delegate->lookups, 0);
  EXPECT_GT(delegate->bodyLookups, 0);
  EXPECT_GT(delegate->completionLookups, 0);
  std::optional<DataResponse<std::string>> received;
  session->makeDataRequestFromParameters(base + "/slow")->responseAsString([&](const auto& r) {
    received = r;
  });
  ASSERT_TRUE(waitUntil([&] { return slowStarted.load(); }));
  // The sync lets the second request's creation finish before made is read and before the session
  // is released.
  session->rootQueue()->sync([] {});
  EXPECT_EQ(session->made, 2);
  // Destroying the session calls the overridden finishing step exactly once. finishings is read
  // through the copy taken earlier, because the session holding it is gone by then.
  session.reset();
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  EXPECT_EQ(*finishings, 1);
  ASSERT_FALSE(received->result);
  EXPECT_TRUE(received->result.error().isSessionDeinitialized());
}

// The upload is built by hand from a RequestContext whose delegate is a weak reference to the
// session. The server echoes the POST body, so a matching result proves the derived request's body
// was sent.
TEST_F(SessionITest, ADerivedUploadKeepsItsBody) {
  class DerivedUpload : public halyard::UploadRequest {
    using UploadRequest::UploadRequest;
  };
  auto session = Session::initWithConfiguration();
  platform::URLRequest urlRequest(*platform::URL::fromString(base + "/echoBody"));
  urlRequest.httpMethod = "POST";
  const std::string text = "the body";
  auto upload = std::make_shared<const Session::Upload>(
      halyard::makeURLRequestConvertible(urlRequest),
      std::make_shared<const halyard::Uploadable>(
          halyard::Uploadable::data(platform::Bytes(text.begin(), text.end()))));
  auto request = std::make_shared<DerivedUpload>(
      halyard::RequestContext{platform::UUID(), session->rootQueue(), session->serializationQueue(),
                              session->eventMonitor(), nullptr,
                              std::weak_ptr<halyard::RequestDelegate>(session)},
      upload, nullptr);
  std::optional<DataResponse<std::string>> received;
  // The response handler is attached before performRequest, so the result cannot be missed however
  // fast the server answers.
  request->responseAsString([&](const auto& r) { received = r; });
  session->performRequest(request);
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_TRUE(received->result) << received->debugDescription();
  EXPECT_EQ(*received->result, text);
}

// cancelActiveRequests still calls its completion when there is nothing to cancel.
TEST_F(SessionITest, ActiveRequestsAreVisitedAndCancelled) {
  auto session = Session::initWithConfiguration();
  bool emptyDone = false;
  session->cancelActiveRequests(platform::DispatchQueue::main(), [&] { emptyDone = true; });
  ASSERT_TRUE(waitUntil([&] { return emptyDone; }));

  std::optional<DataResponse<std::string>> received;
  auto request = session->makeDataRequestFromParameters(base + "/slow");
  request->responseAsString([&](const auto& r) { received = r; });
  ASSERT_TRUE(waitUntil([&] { return slowStarted.load(); }));
  std::size_t active = 0;
  // visitActiveRequests runs on the root queue, so the sync that follows makes sure active has
  // been set before it is read.
  session->visitActiveRequests(
      [&](const Session::RequestSet& requests) { active = requests.size(); });
  session->rootQueue()->sync([] {});
  EXPECT_EQ(active, 1u);
  bool cancelled = false;
  session->cancelActiveRequests(platform::DispatchQueue::main(), [&] { cancelled = true; });
  ASSERT_TRUE(waitUntil([&] { return cancelled && received.has_value(); }));
  EXPECT_TRUE(received->result.error().isExplicitlyCancelled());
  // Once finished, the request is forgotten.
  session->visitActiveRequests(
      [&](const Session::RequestSet& requests) { active = requests.size(); });
  session->rootQueue()->sync([] {});
  EXPECT_EQ(active, 0u);
}

// A given root queue is not used directly. The session wraps it in a queue with the same label
// that targets it. The request and serialization queues take the root label plus a suffix, and the
// delegate queue is a serial, running operation queue on the session's root queue.
TEST_F(SessionITest, QueuesAreDerivedFromTheRootQueue) {
  auto given = platform::DispatchQueue::serial("org.tovarine.test.root");
  auto session = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, given);
  EXPECT_NE(session->rootQueue(), given);
  EXPECT_EQ(session->rootQueue()->label(), "org.tovarine.test.root");
  EXPECT_EQ(session->rootQueue()->target(), given);
  EXPECT_EQ(session->requestQueue()->label(), "org.tovarine.test.root.requestQueue");
  EXPECT_EQ(session->serializationQueue()->label(), "org.tovarine.test.root.serializationQueue");
  EXPECT_EQ(session->requestQueue()->target(), session->rootQueue());
  const auto& delegateQueue = session->session()->delegateQueue();
  EXPECT_EQ(delegateQueue->name(), "org.tovarine.test.root.sessionDelegate");
  EXPECT_EQ(delegateQueue->underlyingQueue(), session->rootQueue());
  EXPECT_EQ(delegateQueue->maxConcurrentOperationCount(), 1);
  EXPECT_FALSE(delegateQueue->isSuspended());

  // The main queue is used as the root queue as-is, without being wrapped.
  auto onMain = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr,
                                               platform::DispatchQueue::main());
  EXPECT_EQ(onMain->rootQueue(), platform::DispatchQueue::main());
  EXPECT_EQ(Session::initWithConfiguration()->rootQueue()->label(),
            "org.tovarine.halyard.session.rootQueue");
  EXPECT_EQ(halyard::sharedSession(), Session::defaultSession());
  EXPECT_EQ(halyard::HalyardInfo::libraryVersion, "1.0.0");
}

// The default root queue also wraps a queue, one with the same label, which has no target of its
// own.
TEST_F(SessionITest, TheDefaultSessionsRootQueueWrapsAQueueOfItsLabel) {
  for (const auto& session : {Session::defaultSession(), Session::initWithConfiguration()}) {
    const auto& root = session->rootQueue();
    EXPECT_EQ(root->label(), "org.tovarine.halyard.session.rootQueue");
    ASSERT_NE(root->target(), nullptr);
    EXPECT_EQ(root->target()->label(), "org.tovarine.halyard.session.rootQueue");
    EXPECT_EQ(root->target()->target(), nullptr);
    EXPECT_EQ(session->session()->delegateQueue()->underlyingQueue(), root);
  }
}

// Each of these steps is called from the test thread instead of the root queue. The process aborts
// and prints nothing, which is what the "^$" pattern checks.
TEST(SessionDeathTest, AStepOffItsQueueStopsWithoutAWord) {
  auto session = Session::initWithConfiguration();
  const platform::URLRequest urlRequest(*platform::URL::fromString("http://127.0.0.1:9/"));
  auto data = session->makeDataRequest(halyard::makeURLRequestConvertible(urlRequest));
  auto download = session->makeDownloadRequest(halyard::makeURLRequestConvertible(urlRequest));
  const std::function<void()> rows[] = {
      [&] { session->startTaskForURLRequest(urlRequest, data); },
      [&] { session->performDownloadRequest(download); },
      [&] { data->recordFinalURLRequest(urlRequest); },
  };
  for (const auto& step : rows) {
    EXPECT_EXIT(step(), ::testing::KilledBySignal(SIGABRT), "^$");
  }
}

// With requests not started immediately and the request suspended, the task is created but left
// suspended until resume is called.
TEST_F(SessionITest, ASuspendedRequestGetsItsTaskSuspendedAndRunsWhenResumed) {
  auto session = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr,
                                                /*startRequestsImmediately=*/false);
  auto request = session->makeDataRequestFromParameters(base + "/ok");
  request->suspend();
  std::optional<DataResponse<std::string>> received;
  request->responseAsString([&](const auto& r) { received = r; });
  // The task appears asynchronously, and the sync then lets the root queue finish its remaining
  // steps before the task's state is read.
  ASSERT_TRUE(waitUntil([&] { return !request->tasks().empty(); }));
  session->rootQueue()->sync([] {});
  EXPECT_EQ(request->lastTask()->state(), platform::URLSessionTask::State::suspended);
  EXPECT_FALSE(received);
  request->resume();
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  EXPECT_EQ(*received->result, "ok");
}

// ---- Task bookkeeping ----------------------------------------------------------------------

class TaskBookkeepingTest : public ::testing::Test {
 protected:
  // A request whose (unstarted) task is mapped in the session.
  halyard::URLSessionTaskPtr mappedTask() {
    // Port 9 is never contacted, because this session does not start requests. The waitUntil
    // result is not checked; the sync afterwards lets the mapping be completed.
    request = session->makeDataRequestFromParameters(std::string("http://127.0.0.1:9/unused"));
    waitUntil([&] { return !request->tasks().empty(); });
    session->rootQueue()->sync([] {});
    return request->lastTask();
  }

  std::shared_ptr<Session> session = Session::initWithConfiguration(
      Session::defaultConfiguration(), nullptr, nullptr, /*startRequestsImmediately=*/false);
  std::shared_ptr<halyard::DataRequest> request;
};

// Metrics are gathered first, so the completion runs at once. By the time it runs, the task has
// already left the map.
TEST_F(TaskBookkeepingTest, MetricsFirstThenCompletionRunsTheCompletionAtOnce) {
  auto task = mappedTask();
  ASSERT_TRUE(task);
  bool ran = false;
  session->rootQueue()->sync([&] {
    session->didGatherMetricsForTask(task);
    EXPECT_EQ(session->requestForTask(task), request);
    session->didCompleteTask(task, [&] {
      ran = true;
      // The task has left the map before the completion runs.
      EXPECT_EQ(session->requestForTask(task), nullptr);
    });
  });
  EXPECT_TRUE(ran);
}

// A completion that arrives before the metrics waits in the session and runs only once the metrics
// are gathered. The map is then empty.
TEST_F(TaskBookkeepingTest, CompletionFirstWaitsForTheMetrics) {
  auto task = mappedTask();
  bool ran = false;
  session->rootQueue()->sync([&] {
    session->didCompleteTask(task, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(session->waitingCompletionCount(), 1u);
    session->didGatherMetricsForTask(task);
    EXPECT_TRUE(ran);
    EXPECT_EQ(session->waitingCompletionCount(), 0u);
    EXPECT_TRUE(session->requestTaskMap().empty());
  });
}

// After a retry, the request-to-task, task-to-request and task-to-events lookups all point to the
// newest task. The finished first task appears in none of them, and the map holds one entry.
TEST_F(TaskBookkeepingTest, ARetriedRequestPointsToItsNewestTaskInAllThreeMaps) {
  auto first = mappedTask();
  ASSERT_TRUE(first);
  session->rootQueue()->sync([&] {
    const auto& map = session->requestTaskMap();
    EXPECT_EQ(map.taskForRequest(request), first);
    EXPECT_EQ(map.eventsForTask(first), halyard::RequestTaskMap::Events{});
    session->didGatherMetricsForTask(first);
    // The first task has to be fully finished, with both metrics and completion, before the retry,
    // so that it has left the map.
    session->didCompleteTask(first, [] {});
  });
  session->retryRequestAfterDelay(request, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return request->tasks().size() == 2; }));
  session->rootQueue()->sync([&] {
    const auto& map = session->requestTaskMap();
    const auto newest = request->lastTask();
    ASSERT_NE(newest, first);
    struct Row {
      halyard::URLSessionTaskPtr task;
      bool mapped;
    };
    for (const auto& row : {Row{newest, true}, Row{first, false}}) {
      EXPECT_EQ(map.requestForTask(row.task), row.mapped ? request : nullptr) << row.mapped;
      EXPECT_EQ(map.eventsForTask(row.task).has_value(), row.mapped) << row.mapped;
      EXPECT_EQ(map.taskForRequest(request) == row.task, row.mapped) << row.mapped;
    }
    EXPECT_EQ(map.size(), 1u);
  });
}

// No credential is found until the request is given a user and password, and then the request's
// own credential is returned for the protection space.
TEST_F(TaskBookkeepingTest, TheRequestsCredentialWinsOverTheStorage) {
  auto task = mappedTask();
  const platform::URLProtectionSpace space("127.0.0.1", 9, "http", "127.0.0.1",
                                           platform::URLProtectionSpace::methodHTTPBasic);
  session->rootQueue()->sync([&] { EXPECT_FALSE(session->credentialForTask(task, space)); });
  request->authenticateWithUserPassword("user", "secret");
  session->rootQueue()->sync(
      [&] { EXPECT_EQ(session->credentialForTask(task, space)->user(), "user"); });
}

// Invalidation with a null error completes the mapped request with sessionInvalidated and no
// wrapped error.
TEST_F(TaskBookkeepingTest, InvalidationCompletesEveryMappedRequest) {
  auto task = mappedTask();
  std::optional<DataResponse<std::string>> received;
  request->responseAsString([&](const auto& r) { received = r; });
  session->rootQueue()->sync([&] { session->cancelRequestsForSessionInvalidation(nullptr); });
  ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
  ASSERT_FALSE(received->result);
  EXPECT_TRUE(received->result.error().isSessionInvalidated());
  EXPECT_EQ(received->result.error().wrappedError(), nullptr);
}

using TaskBookkeepingDeathTest = TaskBookkeepingTest;

// Each inconsistency in the task map aborts with its own message: a second metrics event, a second
// completion, a task the map never saw, and removal from an empty map.
TEST_F(TaskBookkeepingDeathTest, DuplicateEventsStopTheProgram) {
  auto task = mappedTask();
  EXPECT_DEATH(session->rootQueue()->sync([&] {
    session->didGatherMetricsForTask(task);
    session->didGatherMetricsForTask(task);
  }),
               "RequestTaskMap consistency error: duplicate metricsGatheredForTask call.");
  EXPECT_DEATH(session->rootQueue()->sync([&] {
    session->didCompleteTask(task, [] {});
    session->didCompleteTask(task, [] {});
  }),
               "RequestTaskMap consistency error: duplicate completionReceivedForTask call.");
  auto stranger = session->session()->dataTask(*platform::URL::fromString("http://127.0.0.1:9/"));
  EXPECT_DEATH(session->rootQueue()->sync([&] { session->didGatherMetricsForTask(stranger); }),
               "RequestTaskMap consistency error: no events corresponding to task found.");
  halyard::RequestTaskMap empty;
  EXPECT_DEATH(empty.removeTask(stranger),
               "RequestTaskMap consistency error: no request corresponding to task found.");
  // requestForTask called off the root queue also aborts. The empty pattern only requires that the
  // process dies.
  EXPECT_DEATH(session->requestForTask(task), "");
}

// performRequest aborts with a message naming the class of any request it does not know. The sync
// on both queues lets the queued perform step run, so the abort happens inside the death-test
// block.
TEST(SessionDeathTest, OnlyKnownRequestKindsCanBePerformed) {
  class DerivedDownload : public halyard::DownloadRequest {
    using DownloadRequest::DownloadRequest;
  };
  class DerivedStream : public halyard::DataStreamRequest {
    using DataStreamRequest::DataStreamRequest;
  };
  auto session = Session::initWithConfiguration();
  auto context = [&] {
    return halyard::RequestContext{platform::UUID(),
                                   session->rootQueue(),
                                   session->serializationQueue(),
                                   nullptr,
                                   nullptr,
                                   std::weak_ptr<halyard::RequestDelegate>(session)};
  };
  auto convertible = halyard::makeURLRequestConvertible(
      platform::URLRequest(*platform::URL::fromString("http://127.0.0.1:9/")));
  const struct {
    halyard::RequestPtr request;
    const char* name;
  } rows[] = {
      {std::make_shared<halyard::Request>(context()), "Request"},
      // The kinds other than data requests are taken by their exact class only.
      {std::make_shared<DerivedDownload>(
           context(), halyard::DownloadRequest::Downloadable::request(convertible), nullptr),
       "DerivedDownload"},
      {std::make_shared<DerivedStream>(context(), convertible, false), "DerivedStream"},
  };
  // Each row gets its own death test, and the expected message includes that row's class name.
  for (const auto& row : rows) {
    EXPECT_DEATH(
        {
          session->performRequest(row.request);
          session->rootQueue()->sync([] {});
          session->requestQueue()->sync([] {});
        },
        std::string("Attempted to perform unsupported Request subclass: ") + row.name)
        << row.name;
  }
}

// A configuration with an identifier is treated as background, and creating a session from it
// aborts with no output.
TEST(SessionDeathTest, BackgroundConfigurationsAreRefused) {
  auto configuration = Session::defaultConfiguration();
  configuration.identifier = "background";
  // Refused without a word.
  EXPECT_EXIT(Session::initWithConfiguration(configuration), ::testing::KilledBySignal(SIGABRT),
              "^$");
}

}  // namespace
