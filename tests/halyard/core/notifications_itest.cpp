/*
 * Checks the request lifecycle notifications and the event monitors behind them. Notifications go
 * through the default notification center with no sender and one user-info entry holding the
 * request, so every observer here filters on the request it watches. The tests drive local
 * servers, some held by a Gate so a task can be suspended or cancelled mid-flight, then wait until
 * the main queue has delivered. Besides order and queue, they check that notifications come only
 * for observed names, that a late observer still hears a change, and that the session's
 * notification monitor keeps step with a caller's main-queue monitor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/support/recording_monitor.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "platform/foundation/notification_center.h"

namespace {

using halyard::Request;
using halyard::Session;
using halyardtest::Gate;
using halyardtest::RecordingMonitor;
using halyardtest::TestServer;
using halyardtest::waitUntil;

// Observes the eight request notifications for one request.
class NotificationLog {
 public:
  // Holds a pointer to the caller's RequestPtr rather than a copy, so the observers can be
  // registered before the request exists; each callback compares against whatever the pointer
  // holds at delivery.
  explicit NotificationLog(const halyard::RequestPtr* request) : request_(request) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {Request::didResumeName(), "didResume"},
        {Request::didSuspendName(), "didSuspend"},
        {Request::didCancelName(), "didCancel"},
        {Request::didFinishName(), "didFinish"},
        {Request::didResumeTaskName(), "didResumeTask"},
        {Request::didSuspendTaskName(), "didSuspendTask"},
        {Request::didCancelTaskName(), "didCancelTask"},
        {Request::didCompleteTaskName(), "didCompleteTask"},
    };
    // One observer per name. Each records the short name only for the watched request, and flags
    // any delivery off the main queue and any post with a sender or with other than one user-info
    // entry.
    for (const auto& [name, shortName] : names) {
      tokens_.push_back(platform::NotificationCenter::defaultCenter()->addObserver(
          name, [this, shortName](const platform::Notification& notification) {
            if (halyard::requestFromUserInfo(notification) != *request_) return;
            entries.push_back(shortName);
            if (!platform::DispatchQueue::main()->isCurrent()) offMain = true;
            if (notification.objectId != nullptr || notification.userInfo.size() != 1) {
              malformed = true;
            }
          }));
    }
  }
  // Counts the entries of one short name, used to wait for a given occurrence such as the second
  // didResumeTask.
  std::size_t count(const std::string& name) const {
    return std::size_t(std::count(entries.begin(), entries.end(), name));
  }

  std::vector<std::string> entries;
  bool offMain = false;
  bool malformed = false;

 private:
  const halyard::RequestPtr* request_;
  std::vector<platform::ObserverToken> tokens_;
};

TEST(NotificationsITest, TheEightNotificationsArePostedOnTheMainQueueInEventOrder) {
  TestServer server;
  Gate gate;
  // The handler blocks on the gate, keeping the task in flight through every suspend and resume
  // until the cancel.
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
    gate.wait();
    response.set_content("late", "text/plain");
  });
  const std::string base = server.start();
  // Requests do not start on their own here, so nothing is posted before the explicit resume.
  auto session = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr,
                                                /*startRequestsImmediately=*/false);
  halyard::RequestPtr request;
  NotificationLog log(&request);

  auto dataRequest = session->makeDataRequestFromParameters(base + "/slow");
  // Assigned after the log exists; the log sees it through the pointer.
  request = dataRequest;
  bool delivered = false;
  dataRequest->responseAsString([&](const auto&) { delivered = true; });

  dataRequest->resume();
  // Each step waits for its task-level notification before the next one, so no two steps'
  // notifications can interleave in the log.
  ASSERT_TRUE(waitUntil([&] { return log.count("didResumeTask") == 1; }));
  dataRequest->suspend();
  ASSERT_TRUE(waitUntil([&] { return log.count("didSuspendTask") == 1; }));
  dataRequest->resume();
  ASSERT_TRUE(waitUntil([&] { return log.count("didResumeTask") == 2; }));
  dataRequest->cancel();
  ASSERT_TRUE(waitUntil([&] { return log.count("didFinish") == 1 && delivered; }));
  // Opened only after the cancel, so the server's handler can return once the client is gone.
  gate.open();

  // Each step posts its request-level notification before the task-level one, and a cancel ends
  // with the task's completion followed by the request's finish.
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"didResume", "didResumeTask", "didSuspend", "didSuspendTask",
                                      "didResume", "didResumeTask", "didCancel", "didCancelTask",
                                      "didCompleteTask", "didFinish"}));
  EXPECT_FALSE(log.offMain);
  EXPECT_FALSE(log.malformed);
  ASSERT_TRUE(dataRequest->error());
  EXPECT_TRUE(dataRequest->error()->isExplicitlyCancelled());
}

// Each request notification goes out while somebody observes it, and only then: observers of
// one name, of every name, and of a sender (which these posts never name) each hear what they
// asked for of a plain request.
TEST(NotificationsITest, OnlyObservedNotificationsArePosted) {
  TestServer server;
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  const std::string base = server.start();
  // A request that runs to the end without a suspend or cancel posts exactly these four.
  const std::vector<std::string> all = {"didResume", "didResumeTask", "didCompleteTask",
                                        "didFinish"};
  const std::map<std::string, std::string> names = {
      {Request::didResumeName(), "didResume"},
      {Request::didResumeTaskName(), "didResumeTask"},
      {Request::didCompleteTaskName(), "didCompleteTask"},
      {Request::didFinishName(), "didFinish"},
  };
  struct Row {
    std::string observed;  // empty: every name
    bool ofASender;
    std::vector<std::string> heard;
  };
  // The last row registers for a sender; the request posts carry none, so that observer hears
  // nothing.
  const Row rows[] = {
      {Request::didFinishName(), false, {"didFinish"}},
      {Request::didResumeTaskName(), false, {"didResumeTask"}},
      {"", false, all},
      {Request::didFinishName(), true, {}},
  };
  auto session = Session::initWithConfiguration(Session::defaultConfiguration());
  int sender = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.observed);
    halyard::RequestPtr request;
    std::vector<std::string> heard;
    // The observer is added before the request exists; `request` is assigned afterwards and read
    // at delivery.
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        row.observed,
        [&](const platform::Notification& notification) {
          if (halyard::requestFromUserInfo(notification) != request) return;
          auto it = names.find(notification.name);
          // Known names are shortened, and any other name is kept whole so an unexpected one shows
          // in the failure message.
          heard.push_back(it == names.end() ? notification.name : it->second);
        },
        row.ofASender ? &sender : nullptr);
    bool delivered = false;
    auto dataRequest = session->makeDataRequestFromParameters(base + "/hello");
    request = dataRequest;
    dataRequest->responseAsString([&](const auto&) { delivered = true; });
    ASSERT_TRUE(waitUntil([&] { return delivered; }));
    // The end's notifications may come after the response on a busy machine: what is awaited is
    // awaited in full, then anything more would come within moments on the main queue.
    waitUntil([&] { return heard.size() >= row.heard.size(); });
    // This wait is expected to run out after 0.2; it gives any extra notification time to arrive,
    // so the comparison catches it.
    waitUntil([&] { return heard.size() > row.heard.size(); }, 0.2);
    EXPECT_EQ(heard, row.heard);
  }
}

// An observer added on the main thread after a request changed state, but before the main queue
// next runs, still hears of the change: the notification is posted on the main queue, after it.
TEST(NotificationsITest, AnObserverAddedBeforeTheMainQueueRunsHearsTheEvent) {
  TestServer server;
  Gate gate;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
    gate.wait();
    response.set_content("late", "text/plain");
  });
  const std::string base = server.start();
  struct Row {
    std::string action;
    std::string observed;
  };
  const Row rows[] = {
      {"suspend", Request::didSuspendName()}, {"suspend", Request::didSuspendTaskName()},
      {"cancel", Request::didCancelName()},   {"cancel", Request::didCancelTaskName()},
      {"cancel", Request::didFinishName()},
  };
  auto session = Session::initWithConfiguration(Session::defaultConfiguration());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action + " " + row.observed);
    auto request = session->makeDataRequestFromParameters(base + "/slow");
    bool delivered = false;
    request->responseAsString([&](const auto&) { delivered = true; });
    // Once a task exists, the request is in flight and held at the server before it is suspended
    // or cancelled.
    ASSERT_TRUE(waitUntil([&] { return request->lastTask() != nullptr; }));
    if (row.action == "suspend") {
      request->suspend();
    } else {
      request->cancel();
    }
    // Whatever the session does with the change on its own queue is done; the main queue has
    // not run since.
    session->rootQueue()->sync([] {});
    int heard = 0;
    // Registered after the change, yet the notification, posted later on the main queue, still
    // reaches it.
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        row.observed, [&](const platform::Notification& notification) {
          if (halyard::requestFromUserInfo(notification) == request) ++heard;
        });
    if (row.action == "suspend") {
      EXPECT_TRUE(waitUntil([&] { return heard == 1; }));
      // Cancelling ends the suspended request so its response is delivered; the suspend
      // notifications are not posted again, so heard stays 1.
      request->cancel();
    } else {
      EXPECT_TRUE(waitUntil([&] { return heard == 1 && delivered; }));
    }
    ASSERT_TRUE(waitUntil([&] { return delivered; }));
    // Exactly one: the event was neither missed nor heard twice.
    EXPECT_EQ(heard, 1);
  }
  // Releases every /slow handler the rows left waiting.
  gate.open();
}

TEST(NotificationsITest, AForeignNotificationCarriesNoRequest) {
  platform::Notification notification;
  notification.name = Request::didResumeName();
  // With no user-info entry there is no request.
  EXPECT_EQ(halyard::requestFromUserInfo(notification), nullptr);
  // The key is present but holds a string instead of a request, which also gives null.
  notification.userInfo[halyard::requestNotificationKey()] = std::string("not a request");
  EXPECT_EQ(halyard::requestFromUserInfo(notification), nullptr);
  // The name and the key are fixed strings, checked verbatim.
  EXPECT_EQ(Request::didCompleteTaskName(),
            "org.tovarine.halyard.notification.name.request.didCompleteTask");
  EXPECT_EQ(halyard::requestNotificationKey(), "org.tovarine.halyard.notification.key.request");
}

TEST(NotificationsITest, MonitorsHearEveryEventOnTheirQueueInOrder) {
  TestServer server;
  server.server().Get("/json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"a":1})", "application/json");
  });
  const std::string base = server.start();
  // One monitor runs on its own serial queue; the other is built without a queue.
  auto own = platform::DispatchQueue::serial("halyard.test.monitor.queue");
  auto monitor = std::make_shared<RecordingMonitor>(own);
  auto mainMonitor = std::make_shared<RecordingMonitor>();
  auto session = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr,
                                                true, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, {monitor, mainMonitor});
  // Three monitors: the session's own notification monitor first, then the two given in order, so
  // the first one passed sits at index 1.
  ASSERT_EQ(session->eventMonitor()->monitors().size(), 3u);
  EXPECT_EQ(session->eventMonitor()->monitors()[1], monitor);

  bool delivered = false;
  session->makeDataRequestFromParameters(base + "/json")
      ->validateStatusAndContentType()
      .responseAsJSON([&](const auto&) { delivered = true; });
  ASSERT_TRUE(waitUntil([&] {
    return delivered && monitor->contains("requestDidParseResponseValue") &&
           mainMonitor->contains("requestDidParseResponseValue");
  }));
  // Drains the monitor's queue so that no event is still pending when the two records are
  // compared.
  own->sync([] {});
  EXPECT_TRUE(monitor->allOnQueue());
  EXPECT_TRUE(mainMonitor->allOnQueue());
  EXPECT_EQ(monitor->events(), mainMonitor->events());

  // requestDidValidateRequestResponseDataWithResult appears twice in a row, matching the two
  // checks validateStatusAndContentType names.
  const std::vector<std::string> expected = {
      "requestDidCreateInitialURLRequest",
      "requestDidCreateURLRequest",
      "requestDidCreateTask",
      "requestDidResumeTask",
      "dataTaskDidReceiveResponse",
      "dataTaskDidReceiveData",
      "taskDidFinishCollectingMetrics",
      "requestDidGatherMetrics",
      "taskDidComplete",
      "requestDidValidateRequestResponseDataWithResult",
      "requestDidValidateRequestResponseDataWithResult",
      "requestDidCompleteTaskWithError",
      "requestDidFinish",
      "requestDidParseResponseValue",
  };
  std::vector<std::string> seen;
  // Only the listed events are kept, in order. Consecutive dataTaskDidReceiveData events collapse
  // into one because the body may arrive in several pieces; any other repeat is kept and fails the
  // comparison.
  for (const auto& event : monitor->events()) {
    if (std::find(expected.begin(), expected.end(), event) != expected.end() &&
        (seen.empty() || seen.back() != event || event != "dataTaskDidReceiveData")) {
      seen.push_back(event);
    }
  }
  EXPECT_EQ(seen, expected);
  // requestDidResume is left out of the ordered list and only checked for presence.
  EXPECT_TRUE(monitor->contains("requestDidResume"));
}

// The session's notification monitor stands ahead of the caller's monitors and, like a
// caller's monitor on the main queue, is handed each event there in turn: every notification is
// posted just before that main-queue monitor hears the same event, and after it heard every
// earlier one.
TEST(NotificationsITest, ANotificationComesInTurnWithAnotherMainQueueMonitorsEvents) {
  TestServer server;
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  const std::string base = server.start();
  std::vector<std::string> log;  // main thread only
  // Records monitor events on the main queue, sharing the log with the notification observers;
  // createTask has no notification of its own.
  struct MainMonitor : halyard::EventMonitor {
    explicit MainMonitor(std::vector<std::string>* log) : log(log) {}
    std::vector<std::string>* log;
    void requestDidCreateTask(const halyard::RequestPtr&,
                              const halyard::URLSessionTaskPtr&) override {
      log->push_back("createTask");
    }
    void requestDidResume(const halyard::RequestPtr&) override { log->push_back("didResume"); }
    void requestDidResumeTask(const halyard::RequestPtr&,
                              const halyard::URLSessionTaskPtr&) override {
      log->push_back("didResumeTask");
    }
    void requestDidCompleteTaskWithError(const halyard::RequestPtr&,
                                         const halyard::URLSessionTaskPtr&,
                                         const std::optional<halyard::HalyardError>&) override {
      log->push_back("didCompleteTask");
    }
    void requestDidFinish(const halyard::RequestPtr&) override { log->push_back("didFinish"); }
  };
  auto session = Session::initWithConfiguration(Session::defaultConfiguration(), nullptr, nullptr,
                                                true, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, {std::make_shared<MainMonitor>(&log)});
  std::vector<platform::ObserverToken> tokens;
  for (const auto& [name, shortName] : std::vector<std::pair<std::string, std::string>>{
           {Request::didResumeName(), "didResume"},
           {Request::didResumeTaskName(), "didResumeTask"},
           {Request::didCompleteTaskName(), "didCompleteTask"},
           {Request::didFinishName(), "didFinish"}}) {
    // Observers log under a "notification " prefix so the two kinds of entry can be told apart in
    // one list.
    tokens.push_back(platform::NotificationCenter::defaultCenter()->addObserver(
        name, [&log, shortName](const platform::Notification&) {
          log.push_back("notification " + shortName);
        }));
  }
  // Five runs give the ordering several chances to slip.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    log.clear();
    bool delivered = false;
    session->makeDataRequestFromParameters(base + "/hello")->responseAsString([&](const auto&) {
      delivered = true;
    });
    // The monitor's didFinish is the last event and its notification comes just before it, so the
    // log is complete once it ends with didFinish.
    ASSERT_TRUE(waitUntil([&] { return delivered && !log.empty() && log.back() == "didFinish"; }));
    // The expected order is rebuilt from the monitor entries alone: each one except createTask
    // must follow its notification directly. For example, createTask, didResume becomes
    // createTask, notification didResume, didResume.
    std::vector<std::string> expected;
    for (const auto& entry : log) {
      if (entry.starts_with("notification ")) continue;
      if (entry != "createTask") expected.push_back("notification " + entry);
      expected.push_back(entry);
    }
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
