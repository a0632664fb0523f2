/*
 * Checks that an event monitor's default hooks ignore events and run on the main queue. Checks
 * that a composite monitor relays each event through its own queue and then to every member on
 * that member's queue, keeping the order events were raised and the order of the member list. Also
 * checks eventReachesAnyone against several monitor shapes, and that DuvavurazUvevirarivero posts
 * request notifications to the default center. Tests whose monitors sit on the main queue spin it
 * with runMainUntil, with a timeout in seconds, and fail if delivery never happens.
 */
#include "halyard/core/composite_event_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "halyard/core/duvavuraz_uvevirarivero.h"
#include "halyard/core/request.h"
#include "halyard/support/recording_monitor.h"
#include "platform/dispatch/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "support/recorder.h"

namespace {

using halyard::CompositeEventMonitor;
using halyardtest::RecordingMonitor;

// Records, from whichever monitor it belongs to, which monitor saw which event.
class NamedMonitor : public halyard::EventMonitor {
 public:
  // Every NamedMonitor built with the same log appends to one sequence, so the order in which
  // several monitors were called can be read back as a single list.
  NamedMonitor(std::string name, platform::DispatchQueuePtr queue,
               std::shared_ptr<testsupport::Recorder<std::string>> log)
      : name_(std::move(name)), queue_(std::move(queue)), log_(std::move(log)) {}
  // The composite calls this monitor's hooks on the queue returned here, so monitors given the
  // same serial queue are run one after another.
  platform::DispatchQueuePtr queue() const override { return queue_; }
  void requestIsRetrying(const std::shared_ptr<halyard::Request>&) override { add("retrying"); }
  void requestDidFinish(const std::shared_ptr<halyard::Request>&) override { add("finish"); }

 private:
  // Entries take the form name:event, e.g. monitor "A" hearing a retry records "A:retrying".
  void add(const std::string& event) { log_->add(name_ + ":" + event); }
  std::string name_;
  platform::DispatchQueuePtr queue_;
  std::shared_ptr<testsupport::Recorder<std::string>> log_;
};

// Each call builds a new request with a new serial queue, which is passed for both queue slots of
// the context; the other context fields are null or empty.
std::shared_ptr<halyard::Request> someRequest() {
  auto queue = platform::DispatchQueue::serial("halyard.test.monitor.request");
  return std::make_shared<halyard::Request>(
      halyard::RequestContext{platform::UUID(), queue, queue, nullptr, nullptr, {}});
}

// FinishCounter overrides only requestDidFinish, so every other hook it receives is the base class
// default.
TEST(EventMonitorTest, TheDefaultMonitorRunsOnTheMainQueueAndIgnoresEverything) {
  // A monitor that implements one event: the defaults of all the others must neither reach it
  // nor be filtered away from monitors that want them.
  struct FinishCounter : halyard::EventMonitor {
    int finishes = 0;
    void requestDidFinish(const std::shared_ptr<halyard::Request>&) override { ++finishes; }
  };
  FinishCounter monitor;
  EXPECT_EQ(monitor.queue(), platform::DispatchQueue::main());
  const auto request = someRequest();
  // One generic lambda per remaining hook, so the loop below can fire each default on the monitor
  // without naming its signature again.
  const std::function<void(halyard::EventMonitor&)> others[] = {
      [&](auto& m) { m.requestDidCancel(request); },
      [&](auto& m) { m.requestDidResume(request); },
      [&](auto& m) { m.requestDidSuspend(request); },
      [&](auto& m) { m.requestIsRetrying(request); },
      [&](auto& m) { m.requestDidCompleteTaskWithError(request, nullptr, std::nullopt); },
      [&](auto& m) {
        m.requestDidFailToCreateURLRequestWithError(request,
                                                    halyard::HalyardError::explicitlyCancelled());
      },
      [&](auto& m) { m.sessionDidBecomeInvalidWithError(nullptr, nullptr); },
      [&](auto& m) { m.taskDidComplete(nullptr, nullptr, nullptr); },
  };
  for (const auto& event : others)
    event(monitor);
  // A count still at zero after every other hook fired shows that no default forwards into
  // requestDidFinish.
  EXPECT_EQ(monitor.finishes, 0);
  monitor.requestDidFinish(request);
  EXPECT_EQ(monitor.finishes, 1);
}

TEST(EventMonitorTest, EventsTakeTwoHopsAndNeverRunOnTheRaisingThread) {
  auto monitor = std::make_shared<RecordingMonitor>();
  auto composite = CompositeEventMonitor::initWithMonitors({monitor});
  // The composite's queue has a fixed label, checked here exactly.
  EXPECT_EQ(composite->queue()->label(), "org.tovarine.halyard.compositeEventMonitor");

  // Hold the composite's own queue: the event cannot reach the monitor until it is let go,
  // because it passes through that queue first.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // This task blocks the composite's queue until released is set, so anything queued behind it
  // cannot run yet.
  composite->queue()->async([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  });
  composite->requestDidFinish(someRequest());
  // A short 0.05 second spin that must time out: the event is stuck behind the blocking task on
  // the composite's queue and so cannot reach the monitor yet.
  EXPECT_FALSE(platform::runMainUntil([&] { return monitor->contains("requestDidFinish"); }, 0.05));
  {
    // Setting the flag under the same mutex the waiter uses means its predicate cannot miss the
    // change before it sleeps again.
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Once released, the event takes both hops; allOnQueue then confirms that every callback ran on
  // the monitor's own queue rather than on the raising thread.
  ASSERT_TRUE(platform::runMainUntil([&] { return monitor->contains("requestDidFinish"); }, 5));
  EXPECT_TRUE(monitor->allOnQueue());
}

// Both monitors share one serial queue and one log, so the log shows both the order of events and
// the order of members within each event.
TEST(EventMonitorTest, MonitorsSeeEventsInOrderAndInListOrder) {
  auto log = std::make_shared<testsupport::Recorder<std::string>>();
  auto shared = platform::DispatchQueue::serial("halyard.test.monitors");
  auto a = std::make_shared<NamedMonitor>("A", shared, log);
  auto b = std::make_shared<NamedMonitor>("B", shared, log);
  auto composite = CompositeEventMonitor::initWithMonitors({a, b});
  auto request = someRequest();
  // Raised from another thread: still relayed in the order raised.
  std::thread raiser([&] {
    composite->requestIsRetrying(request);
    composite->requestDidFinish(request);
  });
  // Joining first guarantees both events have been handed to the composite before its queue is
  // drained.
  raiser.join();
  // The composite's queue must be drained first: only then have both relays been placed on the
  // shared queue, which the next sync then drains; doing it the other way round could check the
  // log before the second event arrives.
  composite->queue()->sync([] {});
  shared->sync([] {});
  // Each event goes to A and then to B before the next event starts, e.g. retrying yields
  // "A:retrying" and then "B:retrying".
  EXPECT_EQ(log->entries(),
            (std::vector<std::string>{"A:retrying", "B:retrying", "A:finish", "B:finish"}));
}

TEST(EventMonitorTest, AMainQueueMonitorHearsBackgroundEventsOnTheMainThread) {
  auto monitor = std::make_shared<RecordingMonitor>();
  auto composite = CompositeEventMonitor::initWithMonitors({monitor});
  auto background = platform::DispatchQueue::serial("halyard.test.background");
  // The composite is captured by value, so it stays alive until the background task has raised the
  // event.
  background->async([composite] { composite->requestDidCancel(someRequest()); });
  ASSERT_TRUE(platform::runMainUntil([&] { return monitor->contains("requestDidCancel"); }, 5));
  EXPECT_TRUE(monitor->allOnQueue());
}

TEST(EventMonitorTest, AnEmptyCompositeAcceptsEverything) {
  // Nested in another composite, an empty one is still handed every event.
  auto everything = std::make_shared<RecordingMonitor>();
  auto empty = CompositeEventMonitor::initWithMonitors({});
  auto outer = CompositeEventMonitor::initWithMonitors({empty, everything});
  // Raised on the empty composite itself, which has no members, so nothing is recorded from this
  // call.
  empty->requestDidFinish(someRequest());
  outer->requestDidCancel(someRequest());
  outer->requestDidFinish(someRequest());
  // The test waits for exactly two events: the empty member must neither block nor swallow the
  // outer composite's relay to the monitor listed after it.
  ASSERT_TRUE(platform::runMainUntil([&] { return everything->events().size() == 2; }, 5));
  EXPECT_EQ(everything->events(),
            (std::vector<std::string>{"requestDidCancel", "requestDidFinish"}));
}

TEST(EventMonitorTest, GenericEventsCarryTheirValueTypeErased) {
  struct Listener : halyard::EventMonitor {
    std::optional<int> value;
    void requestDidParseResponseValue(const std::shared_ptr<halyard::DataRequest>&,
                                      const halyard::DataResponse<halyard::AnyValue>& r) override {
      // The value is taken only when the type-erased result holds an int; any other stored type
      // leaves value empty and the wait below times out.
      if (r.result && r.result->as<int>()) value = *r.result->as<int>();
    }
  };
  auto listener = std::make_shared<Listener>();
  auto composite = CompositeEventMonitor::initWithMonitors({listener});
  // A response whose result is the int 7, with every other field empty or zero.
  const halyard::DataResponse<int> response{
      std::nullopt, nullptr, std::nullopt,
      nullptr,      0,       std::expected<int, halyard::HalyardError>(7)};
  // mapValue turns DataResponse<int> into DataResponse<AnyValue>, which is the only form the
  // generic hook takes.
  composite->requestDidParseResponseValue(
      nullptr, response.mapValue([](int v) { return halyard::AnyValue::of(v); }));
  ASSERT_TRUE(platform::runMainUntil([&] { return listener->value.has_value(); }, 5));
  EXPECT_EQ(*listener->value, 7);
  // The type-erased success still prints its wrapped value, as success(7).
  EXPECT_EQ(response.mapValue([](int v) { return halyard::AnyValue::of(v); }).description(),
            "success(7)");
}

}  // namespace

namespace {

using halyard::EventMonitorEvent;

TEST(EventMonitorTest, EachMemberHearsEveryEventInTheOrderRaised) {
  // One row per shape of composite: members on one queue or on their own.
  struct Row {
    const char* name;
    int members;
    bool sharedQueue;
  };
  const Row rows[] = {
      {"one member", 1, false},
      {"two members, own queues", 2, false},
      {"three members, one queue", 3, true},
  };
  const auto request = someRequest();
  // Five events, two of them repeated, so the check also shows that a repeated event is delivered
  // again rather than merged.
  const std::vector<std::pair<std::string, std::function<void(CompositeEventMonitor&)>>> raised = {
      {"requestDidResume", [&](auto& c) { c.requestDidResume(request); }},
      {"requestDidFinish", [&](auto& c) { c.requestDidFinish(request); }},
      {"requestDidCancel", [&](auto& c) { c.requestDidCancel(request); }},
      {"requestDidFinish", [&](auto& c) { c.requestDidFinish(request); }},
      {"requestDidResume", [&](auto& c) { c.requestDidResume(request); }},
  };
  std::vector<std::string> expected;
  for (const auto& [name, raise] : raised)
    expected.push_back(name);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new shared queue for each row, so that one row cannot leave work behind for the next.
    auto shared = platform::DispatchQueue::serial("halyard.test.members");
    std::vector<std::shared_ptr<RecordingMonitor>> members;
    std::vector<halyard::EventMonitorPtr> list;
    for (int m = 0; m < row.members; ++m) {
      // With sharedQueue all members receive the same queue; otherwise each member gets a serial
      // queue of its own.
      auto queue =
          row.sharedQueue ? shared : platform::DispatchQueue::serial("halyard.test.member");
      members.push_back(std::make_shared<RecordingMonitor>(queue));
      list.push_back(members.back());
    }
    auto composite = CompositeEventMonitor::initWithMonitors(list);
    // Raised from two threads in turn, so the relay's order is the order of raising.
    for (std::size_t i = 0; i < raised.size(); ++i) {
      // Even-numbered events are raised on the test thread and odd-numbered ones on a new thread;
      // each thread is joined before the next event, so the raising order is still fixed.
      if (i % 2 == 0) {
        raised[i].second(*composite);
      } else {
        std::thread([&] { raised[i].second(*composite); }).join();
      }
    }
    // Drain the composite first, so every relay has been queued, and then each member's queue,
    // before comparing logs.
    composite->queue()->sync([] {});
    for (const auto& member : members) {
      member->queue()->sync([] {});
    }
    for (std::size_t m = 0; m < members.size(); ++m) {
      // Every member must hold the full list in order, e.g. resume, finish, cancel, finish,
      // resume.
      EXPECT_EQ(members[m]->events(), expected) << "member " << m;
      EXPECT_TRUE(members[m]->allOnQueue()) << "member " << m;
    }
  }
}

TEST(EventMonitorTest, AnEventReachesAnyoneOnlyThroughAMemberThatActsOnIt) {
  const auto finish = EventMonitorEvent::requestDidFinish;
  const auto created = EventMonitorEvent::requestDidCreateTask;
  // A fresh notifier for each row, so no row shares a monitor instance with another.
  auto notifier = [] { return std::make_shared<halyard::DuvavurazUvevirarivero>(); };
  struct Row {
    const char* name;
    halyard::EventMonitorPtr monitor;
    EventMonitorEvent kind;
    bool reaches;
  };
  // Expected results: a null monitor and an empty composite reach no one; a plain monitor, or a
  // composite that holds one, reaches someone; the notifier reaches someone for the
  // task-completion event but not for the parse event.
  const Row rows[] = {
      {"no monitor", nullptr, finish, false},
      {"a plain monitor is always told", std::make_shared<RecordingMonitor>(), created, true},
      {"composite of a plain monitor",
       CompositeEventMonitor::initWithMonitors({std::make_shared<RecordingMonitor>()}), created,
       true},
      {"empty composite", CompositeEventMonitor::initWithMonitors({}), finish, false},
      // An empty composite nested in another is a monitor like any other, so the outer relays.
      {"nested empty composite",
       CompositeEventMonitor::initWithMonitors({CompositeEventMonitor::initWithMonitors({})}),
       created, true},
      {"the notifier's lifecycle event", CompositeEventMonitor::initWithMonitors({notifier()}),
       EventMonitorEvent::requestDidCompleteTaskWithError, true},
      {"the session's default members", CompositeEventMonitor::initWithMonitors({notifier()}),
       EventMonitorEvent::requestDidParseResponseValue, false},
      {"the notifier and a plain monitor",
       CompositeEventMonitor::initWithMonitors({notifier(), std::make_shared<RecordingMonitor>()}),
       created, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(halyard::eventReachesAnyone(row.monitor, row.kind), row.reaches) << row.name;
  }
}

}  // namespace

namespace {

TEST(EventMonitorTest, RequestNotificationsCarryTheirOwnRequestEvenWhenPostedFromAnObserver) {
  // Rows: how many posts an observer of the first one makes from inside it. Every observer must
  // see its own name and request, before and after the posts made inside it, and no request may
  // be held once the posts are over.
  struct Row {
    const char* name;
    int nested;
  };
  const Row rows[] = {{"a single post", 0}, {"one post inside", 1}, {"two posts inside", 2}};
  halyard::DuvavurazUvevirarivero notifier;
  const auto center = platform::NotificationCenter::defaultCenter();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto first = someRequest();
    std::vector<std::shared_ptr<halyard::Request>> inner;
    for (int i = 0; i < row.nested; ++i)
      inner.push_back(someRequest());
    std::vector<std::string> seen;
    // From inside the resume notification, this observer synchronously posts a finish for each
    // inner request, then checks that its own notification still carries its own name and the
    // first request.
    auto resumed = center->addObserver(
        halyard::Request::didResumeName(), [&](const platform::Notification& notification) {
          EXPECT_EQ(halyard::requestFromUserInfo(notification), first);
          for (const auto& request : inner)
            notifier.requestDidFinish(request);
          EXPECT_EQ(notification.name, halyard::Request::didResumeName());
          EXPECT_EQ(halyard::requestFromUserInfo(notification), first);
          seen.push_back("resume");
        });
    auto finished = center->addObserver(
        halyard::Request::didFinishName(), [&](const platform::Notification& notification) {
          const auto request = halyard::requestFromUserInfo(notification);
          // The position of the posted request in inner; a request not in the list gives
          // inner.size().
          const auto index = std::find(inner.begin(), inner.end(), request) - inner.begin();
          seen.push_back("finish " + std::to_string(index));
        });
    // The count is taken before posting, so equality afterwards shows that posting keeps no extra
    // reference to the request.
    const auto uses = first.use_count();
    notifier.requestDidResume(first);
    std::vector<std::string> expected;
    // Nested finishes are recorded before "resume", because the resume observer appends only after
    // its inner posts return, e.g. two nested posts give "finish 0", "finish 1", "resume".
    for (int i = 0; i < row.nested; ++i)
      expected.push_back("finish " + std::to_string(i));
    expected.push_back("resume");
    // The check runs straight after requestDidResume returns, so it also requires every post,
    // nested ones included, to be delivered synchronously.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(first.use_count(), uses);
    // A count of 1 means only the inner vector still holds each request once its posts are over.
    for (const auto& request : inner)
      EXPECT_EQ(request.use_count(), 1);
  }
}

}  // namespace

namespace {

TEST(EventMonitorTest, LifecycleNotificationsArePostedInRaisingOrder) {
  // Rows: the notifiers a composite holds. Each lifecycle event raised through it is posted
  // once per notifier, in the order raised, with its request, to an observer added only after
  // the events were raised (the posts wait for the main queue); and no request is held after.
  using Raise =
      std::function<void(CompositeEventMonitor&, const std::shared_ptr<halyard::Request>&)>;
  // A null task pointer; these events only need some task argument to pass along.
  const halyard::URLSessionTaskPtr task;
  // Notification names are held by pointer, so they must refer to names that stay valid for the
  // whole test.
  const std::vector<std::pair<const std::string*, Raise>> raised = {
      {&halyard::Request::didResumeName(), [](auto& c, auto& r) { c.requestDidResume(r); }},
      {&halyard::Request::didResumeTaskName(),
       [&](auto& c, auto& r) { c.requestDidResumeTask(r, task); }},
      {&halyard::Request::didSuspendName(), [](auto& c, auto& r) { c.requestDidSuspend(r); }},
      {&halyard::Request::didSuspendTaskName(),
       [&](auto& c, auto& r) { c.requestDidSuspendTask(r, task); }},
      {&halyard::Request::didCancelName(), [](auto& c, auto& r) { c.requestDidCancel(r); }},
      {&halyard::Request::didCancelTaskName(),
       [&](auto& c, auto& r) { c.requestDidCancelTask(r, task); }},
      {&halyard::Request::didCompleteTaskName(),
       [&](auto& c, auto& r) { c.requestDidCompleteTaskWithError(r, task, std::nullopt); }},
      {&halyard::Request::didFinishName(), [](auto& c, auto& r) { c.requestDidFinish(r); }},
  };
  struct Row {
    const char* name;
    int notifiers;
  };
  const Row rows[] = {{"the session's notifier", 1}, {"two notifiers", 2}};
  const auto center = platform::NotificationCenter::defaultCenter();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<halyard::EventMonitorPtr> monitors;
    for (int i = 0; i < row.notifiers; ++i)
      monitors.push_back(std::make_shared<halyard::DuvavurazUvevirarivero>());
    auto composite = CompositeEventMonitor::initWithMonitors(monitors);
    const auto request = someRequest();
    const auto uses = request.use_count();
    // Every event is raised before any observer exists, so the posts can only be seen if they wait
    // until the main queue runs.
    for (const auto& [name, raise] : raised)
      raise(*composite, request);
    std::vector<std::string> seen;
    std::vector<platform::ObserverToken> observers;
    for (const auto& [name, raise] : raised) {
      observers.push_back(center->addObserver(*name, [&](const platform::Notification& n) {
        EXPECT_EQ(halyard::requestFromUserInfo(n), request);
        seen.push_back(n.name);
      }));
    }
    // Each name appears once per notifier, back to back, e.g. with two notifiers the list begins
    // with resume, resume, resumeTask, resumeTask.
    std::vector<std::string> expected;
    for (const auto& [name, raise] : raised) {
      for (int i = 0; i < row.notifiers; ++i)
        expected.push_back(*name);
    }
    // The spin waits for at least the expected count; any extra posts then make the equality below
    // fail.
    EXPECT_TRUE(platform::runMainUntil([&] { return seen.size() >= expected.size(); }, 10));
    // The observer tokens are dropped before the comparison, while seen and request are both still
    // alive.
    observers.clear();
    EXPECT_EQ(seen, expected);
    // After every post has been delivered, the request's count must be back to its starting value.
    EXPECT_EQ(request.use_count(), uses);
  }
}

}  // namespace
