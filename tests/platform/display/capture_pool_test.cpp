#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/capture_buffer_pool.h"
#include "platform/display/capture_stream.h"

namespace platform {
namespace {

TEST(CapturePool, LargeDisplaysGetFewerBuffersButNeverFewerThanTwo) {
  struct Case {
    std::uint32_t width, height, queueDepth;
    std::uint32_t buffers;
  };
  const Case cases[] = {
      {1024, 768, 8, 8},      // 3 MiB a frame: the whole queue
      {1920, 1080, 8, 8},     // 8 MiB a frame: still the whole queue
      {3840, 2160, 8, 4},     // 32 MiB a frame
      {7680, 4320, 8, 2},     // more than the bound in one frame: two all the same
      {10000, 10000, 8, 2},   // 400 MB a frame: two, not eight
      {16384, 16384, 16, 2},  // the largest screen a device may describe
      {3840, 2160, 3, 3},     // a smaller queue is never made larger
      {10000, 10000, 1, 1},   // nor is a queue of one
      {0, 0, 8, 8},
  };
  for (const Case& c : cases) {
    const std::uint32_t buffers = capturePoolBufferCount(c.width, c.height, c.queueDepth);
    EXPECT_EQ(buffers, c.buffers) << c.width << "x" << c.height << " depth " << c.queueDepth;
    if (buffers > 2) {
      EXPECT_LE(std::uint64_t{buffers} * c.width * c.height * 4, kMaxCapturePoolBytes);
    }
  }
}

// A returning buffer wakes the capture exactly when the capture found none free since its last
// wake-up: never a wake-up a waiting capture misses, and none for a capture that is not waiting.
TEST(CapturePool, AReturningBufferWakesTheCaptureOnlyWhenItFoundNoneFree) {
  struct Case {
    const char* name;
    // a: acquire (a buffer, or none), f: ask whether one is free, r: the oldest loan comes back
    std::string steps;
    int buffers;
    std::vector<int> wakesAfterEachStep;
  };
  const Case cases[] = {
      {"loans that come back while one is free wake nobody", "arar", 2, {0, 0, 0, 0}},
      {"every buffer out, then one back", "aaar", 2, {0, 0, 0, 1}},
      {"only the first return after the miss wakes", "aaarr", 2, {0, 0, 0, 1, 1}},
      {"asking counts as waiting too", "aafr", 2, {0, 0, 0, 1}},
      {"asking while one is free is no wait", "afr", 2, {0, 0, 0}},
      {"two misses, one wake-up", "aaaar", 2, {0, 0, 0, 0, 1}},
      {"a second wait is woken again", "aaaraar", 2, {0, 0, 0, 1, 1, 1, 2}},
      {"waits again after the wake", "aaarafr", 2, {0, 0, 0, 1, 1, 1, 2}},
      {"a single buffer", "aar", 1, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int wakes = 0;
    auto pool = std::make_shared<CaptureBufferPool>([&] { ++wakes; });
    for (int i = 0; i < c.buffers; ++i)
      pool->add(std::make_shared<CaptureMapping>());
    std::vector<std::shared_ptr<const void>> leases;  // oldest first
    std::vector<int> seen;
    for (char step : c.steps) {
      if (step == 'a') {
        if (auto loan = pool->acquire()) leases.push_back(pool->lease(*loan));
      } else if (step == 'f') {
        pool->hasFree();
      } else {
        ASSERT_FALSE(leases.empty());
        leases.erase(leases.begin());
      }
      seen.push_back(wakes);
    }
    EXPECT_EQ(seen, c.wakesAfterEachStep);
  }
}

}  // namespace
}  // namespace platform
