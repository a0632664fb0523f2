/*
 * Drives HeldBuffers through scripted runs of frame arrivals, lends, lend endings, removals and a
 * stream end, and checks at each step which buffer, if any, comes back for the compositor. Each
 * Case is a list of Steps run against a fresh HeldBuffers. The loop compares each call's result
 * with the step's expected values and counts every buffer handed back, which catches a second
 * return. At the end it checks that no lend is still counted.
 */
#include "platform/display/gnome/held_buffers.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace {

using platform::HeldBuffers;

// Each op maps to one HeldBuffers call in the loop below: arrive to arrived, lend to lend, give to
// returned, remove to removed, end to clear.
enum class Op { arrive, lend, give, remove, end };
// Zero stands for no buffer in both fields, so the cases number their buffers from 1; a real
// buffer 0 would read as none.
struct Step {
  Op op;
  HeldBuffers::Buffer buffer;  // for `lend`, the buffer expected lent (0: none)
  HeldBuffers::Buffer back;    // the buffer expected handed back (0: none)
};

// The compositor gets each buffer back once nobody holds it, and never twice for one arrival,
// nor after it took the buffer away.
TEST(HeldBuffersTest, ABufferGoesBackOnceNeitherTheNewestFrameNorALendHoldsIt) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the first case, arrivals of 1, 2 and 3 expect nothing back, then 1, then 2, because each
  // newer frame displaces the previous newest one.
  const Case cases[] = {
      {"a newer frame sends the one before back",
       {{Op::arrive, 1, 0}, {Op::arrive, 2, 1}, {Op::arrive, 3, 2}}},
      {"the same buffer again is not sent back", {{Op::arrive, 1, 0}, {Op::arrive, 1, 0}}},
      {"nothing is lent before the first frame", {{Op::lend, 0, 0}, {Op::arrive, 1, 0}}},
      {"a lent buffer stays out after a newer frame until its lend ends",
       {{Op::arrive, 1, 0}, {Op::lend, 1, 0}, {Op::arrive, 2, 0}, {Op::give, 1, 1}}},
      {"the newest frame's buffer stays when its lend ends, and goes when displaced",
       {{Op::arrive, 1, 0}, {Op::lend, 1, 0}, {Op::give, 1, 0}, {Op::arrive, 2, 1}}},
      {"two lends of one buffer: back after the second ends",
       {{Op::arrive, 1, 0},
        {Op::lend, 1, 0},
        {Op::lend, 1, 0},
        {Op::arrive, 2, 0},
        {Op::give, 1, 0},
        {Op::give, 1, 1}}},
      {"lends of several buffers end in any order",
       {{Op::arrive, 1, 0},
        {Op::lend, 1, 0},
        {Op::arrive, 2, 0},
        {Op::lend, 2, 0},
        {Op::arrive, 3, 0},
        {Op::give, 2, 2},
        {Op::give, 1, 1}}},
      {"taken away while lent: never back",
       {{Op::arrive, 1, 0},
        {Op::lend, 1, 0},
        {Op::arrive, 2, 0},
        {Op::remove, 1, 0},
        {Op::give, 1, 0}}},
      {"taken away while the newest: a newer frame sends nothing back",
       {{Op::arrive, 1, 0}, {Op::remove, 1, 0}, {Op::lend, 0, 0}, {Op::arrive, 2, 0}}},
      {"the stream's end: lends still out end without sending anything back",
       {{Op::arrive, 1, 0},
        {Op::lend, 1, 0},
        {Op::arrive, 2, 0},
        {Op::lend, 2, 0},
        {Op::end, 0, 0},
        {Op::give, 1, 0},
        {Op::give, 2, 0}}},
      {"a lend ending that was never made sends nothing",
       {{Op::arrive, 1, 0}, {Op::give, 1, 0}, {Op::arrive, 2, 1}}},
  };
  for (const Case& c : cases) {
    HeldBuffers held;
    // Returns are counted per buffer across the whole case, so a buffer handed back twice fails
    // the check after the loop even when each single step matched.
    std::map<HeldBuffers::Buffer, int> handedBack;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // It is declared afresh for each step and left empty by lend, remove and end, so those steps
      // must expect 0 back.
      std::optional<HeldBuffers::Buffer> back;
      switch (step.op) {
        case Op::arrive:
          back = held.arrived(step.buffer);
          break;
        case Op::lend:
          EXPECT_EQ(held.lend().value_or(0), step.buffer) << c.what << ", step " << i;
          break;
        case Op::give:
          back = held.returned(step.buffer);
          break;
        case Op::remove:
          held.removed(step.buffer);
          break;
        case Op::end:
          held.clear();
          break;
      }
      EXPECT_EQ(back.value_or(0), step.back) << c.what << ", step " << i;
      if (back) ++handedBack[*back];
    }
    for (const auto& [buffer, times] : handedBack)
      EXPECT_EQ(times, 1) << c.what << ": buffer " << buffer;
    // Every case ends with its lends given back, never made, or dropped by clear, so a nonzero
    // count here means a lend outlived its ending or the stream's end.
    EXPECT_EQ(held.lentCount(), 0u) << c.what << ": lends left over";
  }
}

}  // namespace
