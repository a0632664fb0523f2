// Many threads making and cancelling requests on one session at once: whatever the layers do to
// make hand-offs cheap (batched wake-ups of the I/O thread, timers walked only when due), every
// response handler must still run exactly once, in the order it was added, on the queue it named.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/support/recording_monitor.h"
#include "halyard/support/wait.h"
#include "platform/dispatch/dispatch_queue.h"
#include "support/http_test_server.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRequestsPerThread = 2000;
// Requests each thread keeps in flight: enough for hand-offs to overlap everywhere, few enough
// that the transfer layer's own bookkeeping does not dominate the run.
constexpr int kInFlightPerThread = 16;

// What one request's two handlers saw.
struct Outcome {
  std::atomic<int> firstRuns{0};
  std::atomic<int> secondRuns{0};
  std::atomic<bool> secondBeforeFirst{false};
  std::atomic<bool> offQueue{false};
  std::atomic<bool> succeeded{false};
};

TEST(RequestStressITest, EveryHandlerRunsOnceInOrderOnItsQueueUnderConcurrentCancels) {
  testsupport::HttpTestServer server;
  server.server().set_keep_alive_timeout(1);
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  const std::string url = server.start() + "/ok";

  auto session = halyard::Session::initWithConfiguration(halyard::Session::defaultConfiguration());
  std::vector<std::unique_ptr<Outcome>> outcomes(kThreads * kRequestsPerThread);
  for (auto& outcome : outcomes)
    outcome = std::make_unique<Outcome>();
  std::atomic<int> handlersDone{0};
  std::atomic<int> cancelled{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto queue = platform::DispatchQueue::serial("stress-" + std::to_string(t));
      auto slots =
          std::make_shared<std::counting_semaphore<kInFlightPerThread>>(kInFlightPerThread);
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kRequestsPerThread; ++i) {
        Outcome& outcome = *outcomes[std::size_t(t * kRequestsPerThread + i)];
        slots->acquire();
        auto request = session->makeDataRequestFromParameters(url);
        request->responseAsData(
            [&, queue](const halyard::DataResponse<platform::Bytes>& response) {
              if (!queue->isCurrent()) outcome.offQueue = true;
              if (response.result) outcome.succeeded = true;
              outcome.firstRuns.fetch_add(1);
              handlersDone.fetch_add(1);
            },
            queue);
        request->responseAsString(
            [&, queue, slots](const halyard::DataResponse<std::string>&) {
              if (!queue->isCurrent()) outcome.offQueue = true;
              if (outcome.firstRuns.load() == 0) outcome.secondBeforeFirst = true;
              outcome.secondRuns.fetch_add(1);
              handlersDone.fetch_add(1);
              slots->release();
            },
            queue);
        // About one request in eight is cancelled: at once, or after a random pause that lets
        // it get somewhere first.
        switch (random() % 16) {
          case 0:
            request->cancel();
            cancelled.fetch_add(1);
            break;
          case 1:
            platform::DispatchQueue::global()->async([request, &cancelled] {
              request->cancel();
              cancelled.fetch_add(1);
            });
            break;
          default:
            break;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  const int expected = 2 * kThreads * kRequestsPerThread;
  ASSERT_TRUE(halyardtest::waitUntil([&] { return handlersDone.load() >= expected; }, 240))
      << handlersDone.load() << " of " << expected << " handlers ran";
  // Anything that would run a handler twice has had its chance by the time the queues drain.
  for (int t = 0; t < kThreads; ++t)
    platform::DispatchQueue::global()->sync([] {});
  EXPECT_EQ(handlersDone.load(), expected);

  int succeeded = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& outcome = *outcomes[i];
    ASSERT_EQ(outcome.firstRuns.load(), 1) << "request " << i;
    ASSERT_EQ(outcome.secondRuns.load(), 1) << "request " << i;
    ASSERT_FALSE(outcome.secondBeforeFirst.load()) << "request " << i;
    ASSERT_FALSE(outcome.offQueue.load()) << "request " << i;
    succeeded += outcome.succeeded.load() ? 1 : 0;
  }
  // Cancels that came after the response are not failures, so only a lower bound holds.
  EXPECT_GE(succeeded, kThreads * kRequestsPerThread - cancelled.load());
  session->session()->invalidateAndCancel();
}

// Per request: how often it was reported finished, and whether a notice of its task, or of its
// state, came after its first finish.
class FinishCounter : public halyard::EventMonitor {
 public:
  struct Record {
    int finishes = 0;
    bool taskNoticeAfterFinish = false;
    bool stateNoticeAfterFinish = false;
  };

  platform::DispatchQueuePtr queue() const override { return queue_; }
  std::map<std::string, Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  void requestDidFinish(const halyard::RequestPtr& request) override {
    std::lock_guard lock(mutex_);
    records_[request->id().uuidString()].finishes += 1;
  }
  void requestDidResume(const halyard::RequestPtr& r) override { notice(r, false); }
  void requestDidSuspend(const halyard::RequestPtr& r) override { notice(r, false); }
  void requestDidCancel(const halyard::RequestPtr& r) override { notice(r, false); }
  void requestDidCreateTask(const halyard::RequestPtr& r,
                            const halyard::URLSessionTaskPtr&) override {
    notice(r);
  }
  void requestDidResumeTask(const halyard::RequestPtr& r,
                            const halyard::URLSessionTaskPtr&) override {
    notice(r);
  }
  void requestDidSuspendTask(const halyard::RequestPtr& r,
                             const halyard::URLSessionTaskPtr&) override {
    notice(r);
  }
  void requestDidCancelTask(const halyard::RequestPtr& r,
                            const halyard::URLSessionTaskPtr&) override {
    notice(r);
  }
  void requestDidCompleteTaskWithError(const halyard::RequestPtr& r,
                                       const halyard::URLSessionTaskPtr&,
                                       const std::optional<halyard::HalyardError>&) override {
    notice(r);
  }

 private:
  void notice(const halyard::RequestPtr& request, bool ofTask = true) {
    std::lock_guard lock(mutex_);
    auto& record = records_[request->id().uuidString()];
    if (record.finishes == 0) return;
    (ofTask ? record.taskNoticeAfterFinish : record.stateNoticeAfterFinish) = true;
  }

  const platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("finish-counter");
  mutable std::mutex mutex_;
  std::map<std::string, Record> records_;
};

// Requests to a server answering in 0 to 20 ms, while four threads cancel, resume and suspend
// them at random: each request is reported finished once, and nothing of its task is reported
// after that. (A cancel that found no task yet, landing while the session
// was making one, used to finish the request at once and again when the task ended.)
TEST(RequestStressITest, StormsOfCancelSuspendAndResumeFinishEachRequestOnce) {
  const char* sized = std::getenv("HALYARD_STORM_REQUESTS");
  const int requests = sized ? std::atoi(sized) : 20000;
  constexpr int kSlots = 64;
  constexpr int kStormThreads = 4;

  testsupport::HttpTestServer server;
  server.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.server().Get("/slow", [](const httplib::Request& request, httplib::Response& response) {
    // The server's own pace, not the test's: each answer takes 0 to 20 ms.
    const int ms = std::atoi(request.get_param_value("ms").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    response.set_content("ok", "text/plain");
  });
  const std::string url = server.start() + "/slow?ms=";

  auto counter = std::make_shared<FinishCounter>();
  auto session = halyard::Session::initWithConfiguration(
      halyard::Session::defaultConfiguration(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {counter});

  // The requests in flight, one a slot; the storm acts on them, the newest most often.
  struct Slot {
    std::mutex mutex;
    halyard::RequestPtr request;
  };
  std::vector<Slot> slots(kSlots);
  std::mutex freeMutex;
  std::deque<int> freeSlots;
  for (int i = 0; i < kSlots; ++i)
    freeSlots.push_back(i);
  std::counting_semaphore<kSlots> available(kSlots);
  std::atomic<int> newest{0};
  std::atomic<int> handlerRuns{0};
  std::atomic<bool> producing{true};
  auto handlerQueue = platform::DispatchQueue::serial("storm-handlers");

  std::vector<std::thread> storm;
  for (int t = 0; t < kStormThreads; ++t) {
    storm.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 104729u + 17u);
      while (producing.load()) {
        const int index = random() % 2 ? newest.load() : static_cast<int>(random() % kSlots);
        halyard::RequestPtr request;
        {
          std::lock_guard lock(slots[std::size_t(index)].mutex);
          request = slots[std::size_t(index)].request;
        }
        if (!request) continue;
        switch (random() % 3) {
          case 0:
            request->cancel();
            break;
          case 1:
            request->suspend();
            break;
          default:
            request->resume();
            break;
        }
      }
    });
  }

  std::mt19937 random(7u);
  for (int i = 0; i < requests; ++i) {
    available.acquire();
    int index;
    {
      std::lock_guard lock(freeMutex);
      index = freeSlots.front();
      freeSlots.pop_front();
    }
    auto request = session->makeDataRequestFromParameters(
        url + std::to_string(random() % 21), halyard::HTTPMethod::GET, std::nullopt, nullptr);
    {
      std::lock_guard lock(slots[std::size_t(index)].mutex);
      slots[std::size_t(index)].request = request;
    }
    newest = index;
    request->responseAsData(
        [&, index](const halyard::DataResponse<platform::Bytes>&) {
          {
            std::lock_guard lock(slots[std::size_t(index)].mutex);
            slots[std::size_t(index)].request = nullptr;
          }
          {
            std::lock_guard lock(freeMutex);
            freeSlots.push_back(index);
          }
          handlerRuns.fetch_add(1);
          available.release();
        },
        handlerQueue);
  }
  producing = false;
  for (auto& thread : storm)
    thread.join();
  // What the storm left suspended is let go.
  for (auto& slot : slots) {
    std::lock_guard lock(slot.mutex);
    if (slot.request) slot.request->cancel();
  }

  ASSERT_TRUE(halyardtest::waitUntil([&] { return handlerRuns.load() >= requests; }, 600))
      << handlerRuns.load() << " of " << requests << " handlers ran";
  // Every event the requests made is on the monitor's queue before these items.
  session->rootQueue()->sync([] {});
  session->eventMonitor()->queue()->sync([] {});
  counter->queue()->sync([] {});
  handlerQueue->sync([] {});
  EXPECT_EQ(handlerRuns.load(), requests);

  const auto records = counter->records();
  int finishedTwice = 0;
  int taskNoticeAfterFinish = 0;
  int stateNoticeAfterFinish = 0;
  for (const auto& [id, record] : records) {
    if (record.finishes > 1) ++finishedTwice;
    if (record.taskNoticeAfterFinish) ++taskNoticeAfterFinish;
    if (record.stateNoticeAfterFinish) ++stateNoticeAfterFinish;
  }
  EXPECT_EQ(finishedTwice, 0) << "of " << records.size() << " requests";
  EXPECT_EQ(taskNoticeAfterFinish, 0) << "of " << records.size() << " requests";
  // A suspend or cancel while the serializers still run is the state machine's own move and
  // may be told after the finish; counted for the record only.
  std::printf(
      "storm: %d requests, %d finished twice, %d with a task notice after the finish, "
      "%d with a state notice after it\n",
      requests, finishedTwice, taskNoticeAfterFinish, stateNoticeAfterFinish);
  session->session()->invalidateAndCancel();
}

// The same interleaving made certain: the request is cancelled while the session makes its
// task, after the session found it not cancelled.
TEST(RequestStressITest, ACancelWhileTheTaskIsMadeFinishesTheRequestOnceAfterItsTask) {
  class CancelledWhileItsTaskIsMade : public halyard::DataRequest {
   public:
    using DataRequest::DataRequest;
    halyard::URLSessionTaskPtr makeTask(const platform::URLRequest& request,
                                        const halyard::URLSessionPtr& session) override {
      cancel();
      return DataRequest::makeTask(request, session);
    }
  };
  testsupport::HttpTestServer server;
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  const std::string url = server.start() + "/ok";
  auto monitor =
      std::make_shared<halyardtest::RecordingMonitor>(platform::DispatchQueue::serial("events"));
  auto session = halyard::Session::initWithConfiguration(
      halyard::Session::defaultConfiguration(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()), nullptr,
      true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {monitor});
  auto request = std::make_shared<CancelledWhileItsTaskIsMade>(
      halyard::RequestContext{platform::UUID(), session->rootQueue(), session->serializationQueue(),
                              session->eventMonitor(), nullptr,
                              std::weak_ptr<halyard::RequestDelegate>(session)},
      halyard::makeURLRequestConvertible(platform::URLRequest(*platform::URL::fromString(url))));
  std::atomic<int> handled{0};
  std::optional<halyard::HalyardError> delivered;
  request->responseAsData(
      [&](const halyard::DataResponse<platform::Bytes>& response) {
        if (!response.result) delivered = response.result.error();
        handled.fetch_add(1);
      },
      platform::DispatchQueue::main());
  session->performRequest(request);

  ASSERT_TRUE(halyardtest::waitUntil([&] { return monitor->contains("requestDidFinish"); }));
  // Whatever else would come has been reported by the time the session's queues are idle.
  ASSERT_TRUE(halyardtest::waitUntil([&] { return handled.load() == 1; }));
  session->rootQueue()->sync([] {});
  session->eventMonitor()->queue()->sync([] {});
  monitor->queue()->sync([] {});
  std::vector<std::string> told;
  for (const auto& event : monitor->events()) {
    if (event == "requestDidCancel" || event == "requestDidCancelTask" ||
        event == "requestDidCompleteTaskWithError" || event == "requestDidFinish") {
      told.push_back(event);
    }
  }
  EXPECT_EQ(told,
            (std::vector<std::string>{"requestDidCancel", "requestDidCancelTask",
                                      "requestDidCompleteTaskWithError", "requestDidFinish"}));
  EXPECT_EQ(handled.load(), 1);
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(delivered->isExplicitlyCancelled());
  EXPECT_TRUE(request->isCancelled());
}

}  // namespace
