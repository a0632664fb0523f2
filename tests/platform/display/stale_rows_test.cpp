/*
 * Checks that StaleRows keeps the marked row ranges of a buffer of a given height as sorted,
 * merged, half-open bands clipped to that height. A new StaleRows starts as one band over every
 * row. clear empties it, mark adds a range, and markAll makes it whole again.
 */
#include "platform/display/stale_rows.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using platform::StaleRows;
using Band = StaleRows::Band;

TEST(StaleRowsTest, KeepsTheChangedRowsAsFewOrderedBands) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> marks;
    std::vector<Band> expected;
  };
  // Bands are half-open, so 10..20 and 20..30 touch and merge. Empty, inverted or wholly outside
  // ranges are dropped. Nine separate marks collapse into one band from the first top to the last
  // bottom, so fewer than nine bands are ever kept.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one band", {{10, 20}}, {{10, 20}}},
      {"kept apart and in order", {{50, 60}, {10, 20}}, {{10, 20}, {50, 60}}},
      {"overlapping merge", {{10, 20}, {15, 30}}, {{10, 30}}},
      {"touching merge", {{10, 20}, {20, 30}}, {{10, 30}}},
      {"one bridging two", {{10, 20}, {40, 50}, {18, 42}}, {{10, 50}}},
      {"one bridging three, the others kept",
       {{5, 6}, {10, 20}, {30, 35}, {40, 50}, {70, 80}, {12, 45}},
       {{5, 6}, {10, 50}, {70, 80}}},
      {"inside a band changes nothing", {{10, 40}, {20, 30}}, {{10, 40}}},
      {"swallowing a band", {{20, 30}, {10, 40}}, {{10, 40}}},
      {"between two, touching neither",
       {{10, 20}, {40, 50}, {25, 30}},
       {{10, 20}, {25, 30}, {40, 50}}},
      {"after the last", {{10, 20}, {60, 70}}, {{10, 20}, {60, 70}}},
      {"clipped to the buffer", {{90, 150}}, {{90, 100}}},
      {"empty or outside ignored", {{30, 30}, {100, 120}, {40, 35}}, {}},
      {"too many become one",
       {{0, 1}, {10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}, {60, 61}, {70, 71}, {80, 81}},
       {{0, 81}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaleRows rows(100);
    // This is needed because a new StaleRows is wholly stale; without it, every case would read
    // back 0..100.
    rows.clear();
    for (const auto& [top, bottom] : c.marks)
      rows.mark(top, bottom);
    EXPECT_EQ(rows.bands(), c.expected);
  }
}

TEST(StaleRowsTest, StartsWhollyStaleAndClearsWhenFilled) {
  StaleRows rows(768);
  EXPECT_EQ(rows.bands(), (std::vector<Band>{{0, 768}}));
  // A mark inside the whole-buffer band leaves it unchanged.
  rows.mark(5, 9);
  EXPECT_EQ(rows.bands(), (std::vector<Band>{{0, 768}}));
  rows.clear();
  EXPECT_TRUE(rows.bands().empty());
  rows.markAll();
  EXPECT_EQ(rows.bands(), (std::vector<Band>{{0, 768}}));
  // Height zero has no rows, so even the initial whole band is empty.
  EXPECT_TRUE(StaleRows(0).bands().empty());
}

}  // namespace
