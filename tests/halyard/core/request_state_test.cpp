/*
 * Unit checks of Request and DataRequest on one serial queue, without a session. They cover state
 * transitions and how often completion steps, serializers and finish handlers run. They also cover
 * retry decisions, body accumulation, URL request creation handlers, copies of serialized values,
 * and the checks that abort the program. make() builds a request whose context uses the fixture's
 * queue in both queue slots, with a recording monitor and a fake delegate that counts clean-ups
 * and answers retries. Request hooks such as complete() and the record calls run inside
 * queue->sync, since the death test shows one called off that queue aborts. Serializers log s<id>
 * and handlers log c<id>, so tests can check order and counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "halyard/core/cached_response_handler.h"
#include "halyard/core/composite_event_monitor.h"
#include "halyard/core/data_request.h"
#include "halyard/core/duvavuraz_uvevirarivero.h"
#include "halyard/core/redirect_handler.h"
#include "halyard/support/fake_request_delegate.h"
#include "halyard/support/recording_monitor.h"
#include "halyard/support/wait.h"
#include "platform/dispatch/main_queue.h"
#include "support/recorder.h"

namespace {

using halyard::DataRequest;
using halyard::DataResponse;
using halyard::HalyardError;
using halyard::Request;
using halyardtest::FakeRequestDelegate;
using halyardtest::Gate;
using halyardtest::RecordingMonitor;
using State = Request::State;

// A thread-safe list of what happened, in order.
using Log = testsupport::Recorder<std::string>;

// Serializes by logging "s<id>"; fails when asked to.
struct LoggingSerializer {
  using SerializedObject = int;
  std::shared_ptr<Log> log;
  int id = 0;
  bool fail = false;
  int serializeResponseData(const std::optional<platform::URLRequest>&,
                            const platform::HTTPURLResponsePtr&,
                            const std::optional<platform::Bytes>&,
                            const platform::ErrorPtr&) const {
    // The entry is logged before a failing run throws, so the count of s<id> includes every
    // attempt, failed or not.
    log->add("s" + std::to_string(id));
    if (fail) throw std::runtime_error("cannot");
    return id;
  }
};

class RequestStateTest : public ::testing::Test {
 protected:
  // withDelegate false gives an empty weak_ptr, which the retry test uses for a request whose
  // session is gone.
  std::shared_ptr<DataRequest> make(bool withDelegate = true) {
    return std::make_shared<DataRequest>(
        halyard::RequestContext{platform::UUID(), queue, queue, monitor, nullptr,
                                withDelegate ? std::weak_ptr<halyard::RequestDelegate>(delegate)
                                             : std::weak_ptr<halyard::RequestDelegate>()},
        halyard::makeURLRequestConvertible(
            platform::URLRequest(*platform::URL::fromString("http://127.0.0.1/"))));
  }
  // Waits until everything submitted to the request's queue so far has run.
  void flush() {
    queue->sync([] {});
  }
  void finish(const std::shared_ptr<DataRequest>& request,
              std::optional<HalyardError> error = std::nullopt) {
    // sync waits for complete() itself on the request's queue, not for the handler completions it
    // sends to the main queue.
    queue->sync([&] { request->complete(error); });
  }
  // The serializer's result is discarded by the completion, which only logs c<id>. The completion
  // is delivered on the main queue, which waitFor runs.
  void addLoggingHandler(const std::shared_ptr<DataRequest>& request, int id, bool fail = false) {
    request->responseWithDataSerializer(
        platform::DispatchQueue::main(), LoggingSerializer{log, id, fail},
        [this, id](const DataResponse<int>&) { log->add("c" + std::to_string(id)); });
  }
  // Completions arrive on the main queue, so the test must run that queue while it waits. The
  // limit passed is 10.
  bool waitFor(const std::function<bool()>& condition) {
    return platform::runMainUntil(condition, 10);
  }

  platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("halyard.test.request");
  // The monitor is given the same queue, which allOnQueue() later uses to check where events
  // arrived.
  std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>(queue);
  std::shared_ptr<FakeRequestDelegate> delegate = std::make_shared<FakeRequestDelegate>();
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

std::size_t countOf(const std::vector<std::string>& events, const std::string& event) {
  return std::size_t(std::count(events.begin(), events.end(), event));
}

// A fresh request has no URL requests, tasks, metrics, response, error or data. Both progress
// totals start at 0; appending data without a response later sets the download total to -1.
TEST_F(RequestStateTest, ANewRequestIsInitializedAndEmpty) {
  auto request = make();
  EXPECT_EQ(request->state(), State::initialized);
  EXPECT_TRUE(request->requests().empty());
  EXPECT_TRUE(request->tasks().empty());
  EXPECT_TRUE(request->gatheredMetrics().empty());
  EXPECT_FALSE(request->firstRequest());
  EXPECT_FALSE(request->lastTask());
  EXPECT_FALSE(request->lastMetrics());
  EXPECT_FALSE(request->httpResponse());
  EXPECT_EQ(request->retryCount(), 0);
  EXPECT_FALSE(request->error());
  EXPECT_EQ(request->uploadProgress()->totalUnitCount(), 0);
  EXPECT_EQ(request->downloadProgress()->totalUnitCount(), 0);
  EXPECT_FALSE(request->data());
}

// Each step is called twice in a row to show that a repeat is ignored. Two suspend and resume
// pairs give two of each event, and a second cancel adds nothing. Once cancelled, resume and
// suspend leave the state alone. The two flushes let the events queued by the last steps reach the
// monitor.
TEST_F(RequestStateTest, ResumeSuspendAndCancelFollowTheStateTable) {
  auto request = make();
  request->suspend();
  EXPECT_EQ(request->state(), State::suspended);
  request->resume().resume();
  EXPECT_EQ(request->state(), State::resumed);
  request->suspend().suspend();
  EXPECT_EQ(request->state(), State::suspended);
  request->resume();
  request->cancel().cancel();
  EXPECT_EQ(request->state(), State::cancelled);
  request->resume().suspend();
  EXPECT_EQ(request->state(), State::cancelled);
  flush();
  flush();

  const auto events = monitor->events();
  EXPECT_EQ(countOf(events, "requestDidResume"), 2u);
  EXPECT_EQ(countOf(events, "requestDidSuspend"), 2u);
  EXPECT_EQ(countOf(events, "requestDidCancel"), 1u);
  // Without a task, cancelling finishes the request; it stays cancelled.
  EXPECT_EQ(countOf(events, "requestDidFinish"), 1u);
  EXPECT_EQ(request->state(), State::cancelled);
  ASSERT_TRUE(request->error());
  EXPECT_TRUE(request->error()->isExplicitlyCancelled());
  EXPECT_TRUE(monitor->allOnQueue());
}

// finish() with no error moves straight to finished and cleans up through the delegate once. Later
// cancel, suspend and resume change nothing, raise no requestDidCancel and set no error.
TEST_F(RequestStateTest, AFinishedRequestIgnoresEveryMove) {
  auto request = make();
  finish(request);
  EXPECT_EQ(request->state(), State::finished);
  EXPECT_EQ(delegate->cleanUps(), 1);
  request->cancel().suspend().resume();
  flush();
  EXPECT_EQ(request->state(), State::finished);
  EXPECT_EQ(countOf(monitor->events(), "requestDidCancel"), 0u);
  EXPECT_FALSE(request->error());
}

// Two complete() calls in the same queue turn must still give one serializer run, one completion
// and one requestDidFinish.
TEST_F(RequestStateTest, TwoFinishingStepsRunTheSerializersOnce) {
  auto request = make();
  addLoggingHandler(request, 1);
  queue->sync([&] {
    request->complete(std::nullopt);
    request->complete(std::nullopt);
  });
  ASSERT_TRUE(waitFor([&] { return log->count("c1") == 1; }));
  flush();
  EXPECT_EQ(log->count("s1"), 1u);
  EXPECT_EQ(countOf(monitor->events(), "requestDidFinish"), 1u);
}

// Every serializer runs before any completion, each in the order its handler was added. Six log
// entries mean each step ran exactly once.
TEST_F(RequestStateTest, StepsRunInOrderAndCompletionsFollowTheLastStep) {
  auto request = make();
  addLoggingHandler(request, 1);
  addLoggingHandler(request, 2);
  addLoggingHandler(request, 3);
  finish(request);
  ASSERT_TRUE(waitFor([&] { return log->entries().size() == 6; }));
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"s1", "s2", "s3", "c1", "c2", "c3"}));
  flush();
  EXPECT_EQ(request->state(), State::finished);
}

// Adding a handler to a finished request moves it back to resumed at once, while the gate still
// holds the queue, so that state is visible. Once the queue runs, the handler serializes against
// the stored outcome, the request finishes again, and the delegate cleans up a second time.
TEST_F(RequestStateTest, AHandlerAddedToAFinishedRequestRunsAgainstTheStoredOutcome) {
  auto request = make();
  finish(request);
  ASSERT_EQ(request->state(), State::finished);

  Gate gate;
  queue->async([&] { gate.wait(); });
  addLoggingHandler(request, 1);
  EXPECT_EQ(request->state(), State::resumed);
  gate.open();
  ASSERT_TRUE(waitFor([&] { return log->count("c1") == 1; }));
  flush();
  EXPECT_EQ(request->state(), State::finished);
  EXPECT_EQ(delegate->cleanUps(), 2);
}

// Two handlers added while the queue is held still run each serializer and each completion once,
// all serializers first.
TEST_F(RequestStateTest, TwoHandlersAddedBackToBackToAFinishedRequestRunOnceEach) {
  auto request = make();
  finish(request);
  // Both handlers are added before the request's queue runs anything.
  Gate gate;
  queue->async([&] { gate.wait(); });
  addLoggingHandler(request, 1);
  addLoggingHandler(request, 2);
  gate.open();
  ASSERT_TRUE(waitFor([&] { return log->count("c1") == 1 && log->count("c2") == 1; }));
  flush();
  flush();
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"s1", "s2", "c1", "c2"}));
}

// A request cancelled before it has a task still runs a handler added afterwards, and its state
// stays cancelled rather than turning finished.
TEST_F(RequestStateTest, AHandlerAddedToACancelledRequestRunsWhenItCompletes) {
  auto request = make();
  request->cancel();
  addLoggingHandler(request, 1);
  ASSERT_TRUE(waitFor([&] { return log->count("c1") == 1; }));
  flush();
  EXPECT_EQ(request->state(), State::cancelled);
}

// A finish handler added before completion runs during finish(). One added after that runs inside
// addFinishHandler itself, since its count is checked without waiting.
TEST_F(RequestStateTest, FinishHandlersRunOnceAndNeverGetLost) {
  auto request = make();
  std::atomic<int> early = 0, late = 0;
  request->addFinishHandler([&] { ++early; });
  finish(request);
  EXPECT_EQ(early, 1);
  request->addFinishHandler([&] { ++late; });  // already finished: runs at once
  EXPECT_EQ(late, 1);

  // A cancelled request whose pass has ended runs a new finish handler at once too.
  auto cancelled = make();
  cancelled->cancel();
  flush();
  flush();
  std::atomic<int> afterCancel = 0;
  cancelled->addFinishHandler([&] { ++afterCancel; });
  EXPECT_EQ(afterCancel, 1);
}

// With a delegate that starts requests immediately, the first handler resumes the request and the
// second must not resume it again, so requestDidResume is counted once.
TEST_F(RequestStateTest, AutomaticStartResumesOnceWhenTheSessionStartsRequests) {
  delegate->immediately = true;
  auto request = make();
  addLoggingHandler(request, 1);
  addLoggingHandler(request, 2);
  flush();
  EXPECT_EQ(request->state(), State::resumed);
  flush();
  EXPECT_EQ(countOf(monitor->events(), "requestDidResume"), 1u);
  // Pending steps hold their request until they have run.
  finish(request);
  ASSERT_TRUE(waitFor([&] { return log->count("c2") == 1; }));
}

// Four outcomes follow a failure to build the URL request: a retry with zero delay, a no-retry
// carrying its own error, a cancelled request, and a request with no delegate.
TEST_F(RequestStateTest, RetryDecisionsAfterAFailureToBuildTheURLRequest) {
  const auto failure = HalyardError::createURLRequestFailed(nullptr);

  // A delay of zero is a delay, not "none".
  delegate->answerRetriesWith({halyard::RetryResult::retryWithDelay(0)});
  auto retried = make();
  queue->sync([&] { retried->recordURLRequestCreationFailure(failure); });
  flush();
  ASSERT_EQ(delegate->retries().size(), 1u);
  EXPECT_EQ(delegate->retries()[0], 0.0);

  // The decision's own error replaces the request's.
  delegate->answerRetriesWith({halyard::RetryResult::doNotRetryWithError(
      halyard::makeErrorPtr(HalyardError::sessionDeinitialized()))});
  auto replaced = make();
  std::optional<DataResponse<std::optional<platform::Bytes>>> delivered;
  replaced->responseUnserialized(platform::DispatchQueue::main(),
                                 [&](const auto& response) { delivered = response; });
  queue->sync([&] { replaced->recordURLRequestCreationFailure(failure); });
  ASSERT_TRUE(waitFor([&] { return delivered.has_value(); }));
  ASSERT_FALSE(delivered->result);
  EXPECT_TRUE(delivered->result.error().isSessionDeinitialized());
  EXPECT_EQ(delivered->serializationDuration, 0);

  // A cancelled request, or one whose session is gone, completes without asking.
  const int asked = delegate->decisions();
  auto cancelled = make();
  cancelled->cancel();
  queue->sync([&] { cancelled->recordURLRequestCreationFailure(failure); });
  auto orphan = make(false);
  queue->sync([&] { orphan->recordURLRequestCreationFailure(failure); });
  flush();
  EXPECT_EQ(delegate->decisions(), asked);
  EXPECT_EQ(orphan->state(), State::finished);
  EXPECT_TRUE(orphan->error()->isCreateURLRequestFailed());
}

// With the delegate answering retry, a serializer that throws sends the request into a retry
// without delivering c1, and the request is back to initialized.
TEST_F(RequestStateTest, AFailedSerializationAsksForARetryAndDeliversNothingForThatAttempt) {
  delegate->answerRetriesWith({halyard::RetryResult::retry()});
  auto request = make();
  addLoggingHandler(request, 1, /*fail=*/true);
  finish(request);
  ASSERT_TRUE(waitFor([&] { return delegate->retries().size() == 1; }));
  flush();
  EXPECT_EQ(log->count("c1"), 0u);
  // retry() gives an empty delay, unlike retryWithDelay(0) in the test above.
  EXPECT_FALSE(delegate->retries()[0]);
  EXPECT_EQ(request->state(), State::initialized);

  // The next attempt runs the handler again and delivers once.
  queue->sync([&] {
    request->prepareRetry();
    request->complete(std::nullopt);
  });
  ASSERT_TRUE(waitFor([&] { return log->count("c1") == 1; }));
  EXPECT_EQ(log->count("s1"), 2u);
}

// Without a delegate there is no retry. The thrown std::runtime_error is delivered as
// ResponseSerializationFailed with the CustomSerializationFailed reason, and it is wrapped so its
// message survives. The monitor still hears requestDidParseResponseValue.
TEST_F(RequestStateTest, SerializerErrorsOfOtherKindsAreWrapped) {
  auto request = make(false);
  std::optional<DataResponse<int>> delivered;
  request->responseWithDataSerializer(
      platform::DispatchQueue::main(), LoggingSerializer{log, 1, true},
      [&](const DataResponse<int>& response) { delivered = response; });
  finish(request);
  ASSERT_TRUE(waitFor([&] { return delivered.has_value(); }));
  ASSERT_FALSE(delivered->result);
  const auto& error = delivered->result.error();
  auto reason = error.as<HalyardError::ResponseSerializationFailed>();
  ASSERT_NE(reason, nullptr);
  EXPECT_TRUE(std::holds_alternative<
              HalyardError::ResponseSerializationFailureReason::CustomSerializationFailed>(
      reason->reason.storage));
  EXPECT_EQ(error.wrappedError()->localizedDescription(), "cannot");
  EXPECT_GE(delivered->serializationDuration, 0);
  flush();
  EXPECT_TRUE(monitor->contains("requestDidParseResponseValue"));
}

// prepareRetry raises retryCount to 1, clears the error and the download progress counts, and
// reports requestIsRetrying. It keeps the registered serializer, so the handler still runs when
// the next attempt completes.
TEST_F(RequestStateTest, PreparingARetryClearsTheAttemptButKeepsTheHandlers) {
  auto request = make();
  addLoggingHandler(request, 1);
  request->setError(HalyardError::sessionDeinitialized());
  request->downloadProgress()->setTotalUnitCount(10);
  request->downloadProgress()->setCompletedUnitCount(5);
  queue->sync([&] { request->prepareRetry(); });
  EXPECT_EQ(request->retryCount(), 1);
  EXPECT_FALSE(request->error());
  EXPECT_EQ(request->downloadProgress()->totalUnitCount(), 0);
  EXPECT_EQ(request->downloadProgress()->completedUnitCount(), 0);
  EXPECT_EQ(
      request->mutableState().valueAtKeyPath(&Request::MutableState::responseSerializers).size(),
      1u);
  EXPECT_TRUE(monitor->contains("requestIsRetrying"));
  finish(request);
  ASSERT_TRUE(waitFor([&] { return log->count("c1") == 1; }));
}

// Received chunks join in order and count as completed download units. resetState drops the body,
// so the next chunk starts a new one.
TEST_F(RequestStateTest, BodyChunksAccumulateUntilAReset) {
  auto request = make();
  request->appendReceivedData({'a', 'b'});
  EXPECT_EQ(request->data(), (platform::Bytes{'a', 'b'}));
  request->appendReceivedData({'c'});
  EXPECT_EQ(request->data(), (platform::Bytes{'a', 'b', 'c'}));
  // Without a response the expected total is unknown.
  EXPECT_EQ(request->downloadProgress()->totalUnitCount(), -1);
  EXPECT_EQ(request->downloadProgress()->completedUnitCount(), 3);
  request->resetState();
  EXPECT_FALSE(request->data());
  request->appendReceivedData({'z'});
  EXPECT_EQ(request->data(), (platform::Bytes{'z'}));
}

// The creation handler is told of the latest URL request when it is set (the adapted /2), and
// again for each one recorded later. requests() keeps the initial and the adapted request;
// recording the final one, equal to the adapted one, leaves the count at 2.
TEST_F(RequestStateTest, CreationHandlersHearOfTheLatestAndEveryLaterOne) {
  auto request = make();
  platform::URLRequest first(*platform::URL::fromString("http://127.0.0.1/1"));
  platform::URLRequest second(*platform::URL::fromString("http://127.0.0.1/2"));
  queue->sync([&] {
    request->recordInitialURLRequest(first);
    request->recordAdaptedURLRequest(first, second);
  });
  std::vector<std::string> seen;
  request->setURLRequestCreationHandler(
      platform::DispatchQueue::main(),
      [&](const platform::URLRequest& r) { seen.push_back(r.url->absoluteString()); });
  queue->sync([&] { request->recordFinalURLRequest(second); });
  ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"http://127.0.0.1/2", "http://127.0.0.1/2"}));
  EXPECT_EQ(request->requests().size(), 2u);
  EXPECT_EQ(request->firstRequest()->url->absoluteString(), "http://127.0.0.1/1");
}

// The second credential replaces the first rather than adding to it.
TEST_F(RequestStateTest, CredentialsAreReplaced) {
  auto request = make();
  request->authenticateWithUserPassword("a", "1").authenticateWithUserPassword("b", "2");
  EXPECT_EQ(request->credential()->user(), "b");
}

// Counts its copies (moves are free), so a test can tell what the pipeline duplicates.
struct Counted {
  // Every copy shares one counter, so copying any of them adds to the same count. Moving carries
  // the counter over without counting.
  std::shared_ptr<std::atomic<int>> copies;
  explicit Counted(std::shared_ptr<std::atomic<int>> counter) : copies(std::move(counter)) {}
  Counted(const Counted& other) : copies(other.copies) { ++*copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& other) {
    copies = other.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

// Makes a fresh Counted per run; the serializer itself counts its own copies too.
struct CountingSerializer {
  using SerializedObject = Counted;
  // self holds the serializer's own counter, which counts whenever the serializer is copied;
  // valueCopies goes into each value it produces.
  Counted self;
  std::shared_ptr<std::atomic<int>> valueCopies;
  Counted serializeResponseData(const std::optional<platform::URLRequest>&,
                                const platform::HTTPURLResponsePtr&,
                                const std::optional<platform::Bytes>&,
                                const platform::ErrorPtr&) const {
    return Counted(valueCopies);
  }
};

// With no monitor, or with a composite whose only member is a DuvavurazUvevirarivero, the value
// reaches the handler without a single copy. A composite holding a RecordingMonitor makes at least
// one copy, counted after the flush.
TEST_F(RequestStateTest, ASerializedValueIsCopiedOnlyForAMonitorThatReadsIt) {
  struct Row {
    const char* name;
    halyard::EventMonitorPtr monitor;
    bool copied;
  };
  const Row rows[] = {
      {"no monitor", nullptr, false},
      {"no member takes the value",
       halyard::CompositeEventMonitor::initWithMonitors(
           {std::make_shared<halyard::DuvavurazUvevirarivero>()}),
       false},
      {"a member takes the value",
       halyard::CompositeEventMonitor::initWithMonitors(
           {std::make_shared<RecordingMonitor>(queue)}),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Unlike make(), the request takes the row's monitor, so only that monitor decides whether the
    // value is copied.
    auto request = std::make_shared<DataRequest>(
        halyard::RequestContext{platform::UUID(), queue, queue, row.monitor, nullptr,
                                std::weak_ptr<halyard::RequestDelegate>(delegate)},
        halyard::makeURLRequestConvertible(
            platform::URLRequest(*platform::URL::fromString("http://127.0.0.1/"))));
    auto valueCopies = std::make_shared<std::atomic<int>>(0);
    int copiesAtDelivery = -1;
    request->responseWithDataSerializer(
        platform::DispatchQueue::main(),
        CountingSerializer{Counted(std::make_shared<std::atomic<int>>(0)), valueCopies},
        [&](const DataResponse<Counted>& response) {
          EXPECT_TRUE(response.result);
          copiesAtDelivery = *valueCopies;
        });
    finish(request);
    ASSERT_TRUE(waitFor([&] { return copiesAtDelivery >= 0; }));
    flush();
    if (row.copied) {
      EXPECT_GT(*valueCopies, 0);
    } else {
      // From the serializer to the handler the value only moves.
      EXPECT_EQ(copiesAtDelivery, 0);
      EXPECT_EQ(*valueCopies, 0);
    }
  }
}

TEST_F(RequestStateTest, RunningAPassCopiesNoStep) {
  // Taking a step to run it must not duplicate what the step holds (here, its serializer): a
  // step stays in place for a retry, and is only shared with the pass that runs it.
  auto request = make();
  auto serializerCopies = std::make_shared<std::atomic<int>>(0);
  int delivered = 0;
  request->responseWithDataSerializer(
      platform::DispatchQueue::main(),
      CountingSerializer{Counted(serializerCopies), std::make_shared<std::atomic<int>>(0)},
      [&](const DataResponse<Counted>&) { ++delivered; });
  // Copies made while the handler is registered form the baseline. Only copies made during the
  // pass would move the count past it.
  const int afterRegistering = *serializerCopies;
  finish(request);
  ASSERT_TRUE(waitFor([&] { return delivered == 1; }));
  flush();
  EXPECT_EQ(*serializerCopies, afterRegistering);
}

using RequestStateDeathTest = RequestStateTest;

// A hook called off the request's queue aborts with SIGABRT and writes nothing to stderr, which
// the regex matching only an empty string requires.
TEST_F(RequestStateDeathTest, AHookOffItsQueueStopsTheProgramWithoutAWord) {
  auto request = make();
  EXPECT_EXIT(request->recordInitialURLRequest(platform::URLRequest()),
              ::testing::KilledBySignal(SIGABRT), "^$");
}

// The plain Request type cannot make a task, and makeTask stops the program with the quoted
// message.
TEST_F(RequestStateDeathTest, TheBaseRequestHasNoTaskKind) {
  auto request = std::make_shared<Request>(
      halyard::RequestContext{platform::UUID(), queue, queue, nullptr, nullptr, {}});
  EXPECT_DEATH(request->makeTask(platform::URLRequest(), nullptr), "Subclasses must override.");
}

// Setting either handler once is accepted, and setting the same kind a second time aborts without
// output. The first set(*request) runs outside EXPECT_EXIT, so only the second call is expected to
// die.
TEST_F(RequestStateDeathTest, ASecondRedirectOrCachingHandlerStopsWithoutAWord) {
  struct Following : halyard::RedirectHandler {
    void decideRedirect(
        const halyard::URLSessionTaskPtr&, const platform::URLRequest& request,
        const platform::HTTPURLResponsePtr&,
        const std::function<void(std::optional<platform::URLRequest>)>& completion) const override {
      completion(request);
    }
  };
  struct Keeping : halyard::CachedResponseHandler {
    void decideCaching(
        const std::shared_ptr<platform::URLSessionDataTask>&,
        const platform::CachedURLResponsePtr& response,
        const std::function<void(platform::CachedURLResponsePtr)>& completion) const override {
      completion(response);
    }
  };
  const std::function<void(Request&)> rows[] = {
      [](Request& r) { r.setRedirectHandler(std::make_shared<Following>()); },
      [](Request& r) { r.setCachedResponseHandler(std::make_shared<Keeping>()); },
  };
  for (const auto& set : rows) {
    auto request = make();
    set(*request);
    EXPECT_EXIT(set(*request), ::testing::KilledBySignal(SIGABRT), "^$");
  }
}

// A no-retry answer carrying a plain platform::Error rather than a HalyardError must stop the
// program with that message once the creation failure asks the delegate.
TEST_F(RequestStateDeathTest, ARetryErrorThatIsNotAnHalyardErrorStopsTheProgram) {
  class Plain : public platform::Error {};
  delegate->answerRetriesWith(
      {halyard::RetryResult::doNotRetryWithError(std::make_shared<const Plain>())});
  auto request = make();
  EXPECT_DEATH(
      {
        queue->sync([&] {
          request->recordURLRequestCreationFailure(HalyardError::createURLRequestFailed(nullptr));
        });
        flush();
      },
      "Received retryError was not already HalyardError");
}

}  // namespace
