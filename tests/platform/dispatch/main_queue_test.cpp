/*
 * Tests the main dispatch queue and the loops that run it on the calling thread. The loops covered
 * are a manual drain, runMainUntil (until a condition holds or a timeout passes) and runMainFor
 * (for a fixed time). The tests also check that a pluggable driver is woken when work arrives,
 * that quiet items wake nobody, and that a virtual clock moves the main queue's delayed work
 * forward only when advanced. Several tests drain first so that leftovers from an earlier test are
 * not counted. The virtual clock tests keep one VirtualMainClock alive for the whole test, because
 * only one may be installed at a time.
 */
#include "platform/dispatch/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {
namespace {

TEST(MainQueue, DrainRunsQueuedItemsAndTheItemsTheyAdd) {
  // Empties whatever earlier tests left on the main queue, so the counts below start from zero.
  drainMainQueue();
  std::vector<int> seen;
  auto main = DispatchQueue::main();
  main->async([&] {
    seen.push_back(1);
    // Queued while the drain is running; the same drain still runs it, after item 2 which was
    // queued first, giving 1, 2, 3 and a count of 3.
    main->async([&] { seen.push_back(3); });
  });
  main->async([&] { seen.push_back(2); });
  EXPECT_EQ(drainMainQueue(), 3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // A second drain finds nothing, so the first drain left nothing behind, including work added
  // during it.
  EXPECT_EQ(drainMainQueue(), 0);
}

TEST(MainQueue, RunMainUntilWakesForWorkFromOtherThreadsAndRunsItOnTheCaller) {
  std::atomic<bool> onMain{false};
  std::thread::id ranOn;
  // A plain bool is enough because the item writes it and the condition reads it on the same
  // thread, the one running runMainUntil.
  bool done = false;
  std::thread poster([&] {
    DispatchQueue::main()->async([&] {
      onMain = DispatchQueue::main()->isCurrent();
      ranOn = std::this_thread::get_id();
      done = true;
    });
  });
  // The poster may post before or after the loop starts waiting, and the loop must notice the item
  // either way.
  EXPECT_TRUE(runMainUntil([&] { return done; }));
  poster.join();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueue, RunMainUntilNoticesConditionsSetByOtherThreads) {
  std::atomic<bool> flag{false};
  // The flag is set on a worker and not through the main queue, so runMainUntil must recheck its
  // condition even when no main work arrives.
  DispatchQueue::global()->async([&] { flag = true; });
  EXPECT_TRUE(runMainUntil([&] { return flag.load(); }));
}

TEST(MainQueue, RunMainUntilGivesUpAfterTheTimeout) {
  EXPECT_FALSE(runMainUntil([] { return false; }, 0.05));
  // A condition that already holds returns true even with a zero timeout.
  EXPECT_TRUE(runMainUntil([] { return true; }, 0));
}

// Each item is posted only once the one before it ran, so all of them run only if the loop wakes
// for work as it comes rather than at its end.
TEST(MainQueue, RunMainForRunsWorkAsItArrivesAndReturnsWhenItsTimeIsUp) {
  struct Case {
    const char* name;
    int items;
    double seconds;
  };
  // In the first case nothing is posted, yet runMainFor must still last its 0.05 s. In the second
  // case five items are posted, each only after the one before has run.
  const Case cases[] = {{"no work at all", 0, 0.05}, {"work from another thread", 5, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    std::atomic<bool> allOnMain{true}, over{false};
    std::thread poster([&] {
      for (int i = 0; i < c.items; ++i) {
        DispatchQueue::main()->async([&] {
          if (!DispatchQueue::main()->isCurrent()) allOnMain = false;
          ++ran;
        });
        // The over flag lets the poster stop waiting once runMainFor has returned, so the join
        // below cannot hang if an item never ran.
        while (ran.load() <= i && !over.load())
          std::this_thread::yield();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    runMainFor(c.seconds);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Set only after runMainFor returns, which releases a poster still waiting for an item that
    // the loop left unrun.
    over = true;
    poster.join();
    EXPECT_EQ(ran.load(), c.items);
    drainMainQueue();  // what a loop that never woke left behind
    EXPECT_TRUE(allOnMain);
    // The loop never returns before its time is up, even when it has no work at all.
    EXPECT_GE(took.count(), c.seconds);
  }
}

TEST(MainQueue, MainThreadIsOnTheMainQueueOtherThreadsAreNot) {
  EXPECT_TRUE(DispatchQueue::main()->isCurrent());
  // The block runs on a global worker, and sync returns its value, which must be false there.
  auto onWorker = DispatchQueue::global()->sync([] { return DispatchQueue::main()->isCurrent(); });
  EXPECT_FALSE(onWorker);
}

TEST(MainQueue, QueuesTargetingMainRunOnTheMainThreadInOrder) {
  // A serial queue that targets main, so its items run on the main thread and still count as
  // running on the queue itself.
  auto ui = DispatchQueue::serial("test.ui", DispatchQueue::main());
  std::vector<int> seen;
  bool allOnMain = true;
  for (int i = 0; i < 20; ++i) {
    ui->async([&, i] {
      allOnMain = allOnMain && DispatchQueue::main()->isCurrent() && ui->isCurrent();
      seen.push_back(i);
    });
  }
  // This is an ASSERT so that the order check below is never made on a partial list.
  ASSERT_TRUE(runMainUntil([&] { return seen.size() == 20; }));
  EXPECT_TRUE(allOnMain);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(MainQueue, SyncOntoMainFromAnotherThreadRunsWhenMainDrains) {
  std::atomic<int> result{0};
  // The worker blocks in sync until the main thread runs the block, so result becomes 5 only once
  // runMainUntil drains it.
  std::thread worker([&] { result = DispatchQueue::main()->sync([] { return 5; }); });
  EXPECT_TRUE(runMainUntil([&] { return result == 5; }));
  worker.join();
}

TEST(MainQueue, DriverIsWokenForNewWork) {
  struct CountingDriver : MainQueueDriver {
    std::atomic<int> wakes{0};
    void wake() override { ++wakes; }
  };
  drainMainQueue();
  DispatchQueue::main()->async([] {});
  auto driver = std::make_shared<CountingDriver>();
  // Installing a driver while work is already queued wakes it once, for that waiting work.
  setMainQueueDriver(driver);
  EXPECT_EQ(driver->wakes, 1) << "work queued before the driver arrived";
  DispatchQueue::main()->async([] {});
  EXPECT_EQ(driver->wakes, 2);
  setMainQueueDriver(nullptr);
  // With the driver removed, both items are still queued, because wake only signals the driver and
  // never runs anything.
  EXPECT_EQ(drainMainQueue(), 2) << "a driver never runs the work itself";
}

// A quiet item wakes nobody, and runs in its place with the next drain, whatever wakes it.
TEST(MainQueue, QuietItemsWaitForTheNextDrainInOrder) {
  struct CountingDriver : MainQueueDriver {
    std::atomic<int> wakes{0};
    void wake() override { ++wakes; }
  };
  drainMainQueue();
  auto driver = std::make_shared<CountingDriver>();
  setMainQueueDriver(driver);
  std::vector<int> seen;
  DispatchQueue::main()->async([&] { seen.push_back(1); });
  enqueueOnMainQuietly([&] { seen.push_back(2); });
  DispatchQueue::main()->async([&] { seen.push_back(3); });
  enqueueOnMainQuietly([&] { seen.push_back(4); });
  // The two wake-ups come from the two async posts; the two quiet posts added none.
  EXPECT_EQ(driver->wakes, 2) << "quiet items wake nobody";
  // An explicit wake reaches the driver even though the pending items were posted earlier.
  wakeMainQueue();
  EXPECT_EQ(driver->wakes, 3);
  setMainQueueDriver(nullptr);
  EXPECT_EQ(drainMainQueue(), 4);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  // Waiting for a quiet item posted elsewhere ends once somebody wakes the main queue.
  bool ran = false;
  std::thread poster([&] {
    enqueueOnMainQuietly([&] { ran = true; });
    wakeMainQueue();
  });
  EXPECT_TRUE(runMainUntil([&] { return ran; }));
  poster.join();
}

class VirtualClockTest : public ::testing::Test {
 protected:
  // The clock is installed for each test's lifetime; destroying it drops the items still pending
  // on it.
  VirtualMainClock clock;
  std::vector<std::string> seen;
  std::function<void()> record(std::string name) {
    // Tags each run with the clock's time, which std::to_string prints with six decimals, so 1
    // becomes "1.000000".
    return [this, name] { seen.push_back(name + "@" + std::to_string(clock.now())); };
  }
};

TEST_F(VirtualClockTest, RunsDueItemsInTimeThenSubmissionOrder) {
  auto main = DispatchQueue::main();
  main->asyncAfter(2, record("c"));
  main->asyncAfter(1, record("a"));
  main->asyncAfter(1, record("b"));
  main->asyncAfter(5, record("late"));
  // Advancing to 1.5 runs a and b, both due at 1, in the order they were submitted. The items c
  // and late are not yet due, and the clock stops at 1.5 rather than at the last item it ran.
  clock.advance(1.5);
  EXPECT_EQ(seen, (std::vector<std::string>{"a@1.000000", "b@1.000000"}));
  EXPECT_DOUBLE_EQ(clock.now(), 1.5);
  clock.advance(1.5);
  EXPECT_EQ(seen.back(), "c@2.000000");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_DOUBLE_EQ(clock.now(), 3);
}

TEST_F(VirtualClockTest, DrainsMainAfterEachItemAndRunsItemsScheduledOnTheWay) {
  auto main = DispatchQueue::main();
  main->asyncAfter(1, [&] {
    seen.push_back("first");
    // Runs right after first, still at time 1, and before chained, which is due at 1.5.
    main->async(record("follow-up"));
    main->asyncAfter(0.5, record("chained"));  // due at 1.5, inside the window
  });
  main->asyncAfter(2, record("second"));
  clock.advance(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "follow-up@1.000000", "chained@1.500000",
                                            "second@2.000000"}));
}

TEST_F(VirtualClockTest, OnlyTheMainQueueUsesVirtualTime) {
  auto main = DispatchQueue::main();
  auto cancelled = std::make_shared<DispatchWorkItem>(record("cancelled"));
  main->asyncAfter(1, cancelled);
  // Cancelled before it is due, so advancing past its time later runs nothing.
  cancelled->cancel();
  std::atomic<bool> realRan{false};
  // Non-main queues keep real time, so this item runs while runMainUntil waits in real time.
  DispatchQueue::serial("test.real")->asyncAfter(0.01, [&] { realRan = true; });
  EXPECT_TRUE(runMainUntil([&] { return realRan.load(); }));
  EXPECT_TRUE(seen.empty()) << "real time passing does not move the virtual clock";
  clock.advance(2);
  EXPECT_TRUE(seen.empty());
}

TEST(VirtualClock, PendingItemsAreDroppedWithTheClockAndRealTimeReturns) {
  auto owned = std::make_shared<int>(1);
  {
    VirtualMainClock clock;
    DispatchQueue::main()->asyncAfter(1, [owned] {});
  }
  // The pending item, and the copy of owned it held, were destroyed with the clock, leaving one
  // owner.
  EXPECT_EQ(owned.use_count(), 1);
  bool ran = false;
  // With no clock installed, asyncAfter on main waits in real time again.
  DispatchQueue::main()->asyncAfter(0.01, [&] { ran = true; });
  EXPECT_TRUE(runMainUntil([&] { return ran; }));
}

TEST(VirtualClockDeathTest, OnlyOneClockAtATime) {
  // Constructing a second clock while the first exists aborts with a message containing "already
  // installed".
  EXPECT_DEATH(
      {
        VirtualMainClock a;
        VirtualMainClock b;
      },
      "already installed");
}

}  // namespace
}  // namespace platform
