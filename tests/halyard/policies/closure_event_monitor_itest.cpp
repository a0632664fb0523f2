/*
 * Integration tests that send real requests to a local test server through a session built with a
 * ClosureEventMonitor. They check that closures assigned after the session exists still receive
 * events in order, and that assigning closures from another thread while events arrive drops none.
 * The monitor delivers on its own serial queue, so its closures run alongside the test thread, and
 * each test calls clearClosures before its captured locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halyard/core/data_request.h"
#include "halyard/core/session.h"
#include "halyard/policies/closure_event_monitor.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"
#include "support/recorder.h"

namespace {

using halyard::ClosureEventMonitor;
using halyardtest::waitUntil;

class ClosureEventMonitorITest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    // start returns the base URL that each test puts in front of paths such as /hello.
    base = server.start();
  }

  std::shared_ptr<halyard::Session> makeSession() {
    // The monitor goes in the final list argument, so the session holds the same instance that the
    // tests later assign closures on.
    return halyard::Session::initWithConfiguration(
        halyard::Session::defaultConfiguration(),
        std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()),
        nullptr, true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {monitor});
  }

  // The closures capture the test's locals: none may run once the test body has returned.
  void clearClosures() {
    monitor->setRequestDidCreateURLRequest(nullptr);
    monitor->setDataTaskDidReceiveData(nullptr);
    monitor->setRequestDidFinish(nullptr);
    monitor->setRequestDidResume(nullptr);
    // An empty synchronous block on a serial queue returns only after every block queued before it
    // has run, so no delivery already under way can still call a cleared closure.
    monitor->queue()->sync([] {});
  }

  halyardtest::TestServer server;
  std::string base;
  // Delivered off the main queue, so that closures run while the test thread assigns them.
  std::shared_ptr<ClosureEventMonitor> monitor = std::make_shared<ClosureEventMonitor>(
      platform::DispatchQueue::serial("closure.monitor.test"));
};

TEST_F(ClosureEventMonitorITest, ClosuresAssignedAfterTheSessionWasMadeSeeARealRequest) {
  auto session = makeSession();
  testsupport::Recorder<std::string> seen;
  monitor->setRequestDidCreateURLRequest(
      [&](const halyard::RequestPtr&, const platform::URLRequest& request) {
        seen.add("url " + request.url->path());
      });
  monitor->setDataTaskDidReceiveData([&](const halyard::URLSessionPtr&,
                                         const halyard::URLSessionDataTaskPtr&,
                                         const platform::Bytes& data) {
    seen.add("data " + std::string(data.begin(), data.end()));
  });
  monitor->setRequestDidFinish([&](const halyard::RequestPtr&) { seen.add("finish"); });
  session->makeDataRequestFromParameters(base + "/hello")->responseAsString([](const auto&) {});
  // The result is checked only after clearClosures, so the closures that capture seen are cleared
  // even when the wait times out.
  const bool finished = waitUntil([&] { return seen.last() == "finish"; });
  clearClosures();
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen.entries(), (std::vector<std::string>{"url /hello", "data hello", "finish"}));
}

TEST_F(ClosureEventMonitorITest, AssignmentFromAnotherThreadDuringDelivery) {
  auto session = makeSession();
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  // Counting from the start: the assigner's first assignment may come after the first requests
  // finished, and a finish with no closure set is rightly seen by nobody.
  monitor->setRequestDidFinish([&](const halyard::RequestPtr&) { ++finished; });
  std::thread assigner([&] {
    while (!stop) {
      // Each pass replaces the finish closure between two changes to the resume closure, so finish
      // events can arrive in the middle of an assignment.
      monitor->setRequestDidResume([](const halyard::RequestPtr&) {});
      monitor->setRequestDidFinish([&](const halyard::RequestPtr&) { ++finished; });
      monitor->setRequestDidResume(nullptr);
    }
  });
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    session->makeDataRequestFromParameters(base + "/hello")->responseAsString([](const auto&) {});
  }
  // Passes only if all 20 finish events reached a closure despite the concurrent reassignment.
  const bool allSeen = waitUntil([&] { return finished.load() == kRequests; });
  stop = true;
  assigner.join();
  clearClosures();
  EXPECT_TRUE(allSeen) << finished.load();
}

}  // namespace
