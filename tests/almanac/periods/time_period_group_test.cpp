/*
 * Tests for the period groups: a group holding a list of shared period pointers, a chain that lays
 * its periods end to end, and a collection whose bounds span its periods. The first test
 * subclasses each type and checks that built-in steps such as moving, chaining, bound keeping and
 * comparison go through the overridden virtuals. The other tests cover empty and null input,
 * comparison by bounds whatever the order, splitting at separators under a cut limit, walks over a
 * snapshot of the list, and closures whose exceptions pass straight out. Periods and expected
 * spans come from fixture helpers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "almanac/periods/support/period_fixtures.h"
#include "almanac/periods/time_period_chain.h"
#include "almanac/periods/time_period_collection.h"
#include "almanac/periods/time_period_group.h"

namespace almanac {
namespace {

using period_testing::at;
using period_testing::bounds;
using period_testing::period;
using period_testing::seconds;
using period_testing::secondsAt;
using period_testing::span;

// Subclasses replace the classes' operations, and the classes' own steps reach the replacements.
TEST(TimePeriodGroup, TheClassesStepsReachASubclassesOperations) {
  // A period that grows twice as much as asked.
  struct Eager : TimePeriod {
    using TimePeriod::TimePeriod;
    std::shared_ptr<TimePeriod> extended(double seconds, TimePeriodAnchor anchor) const override {
      return TimePeriod::extended(2 * seconds, anchor);
    }
  };
  Eager eager(at(10), at(11));
  // extendedAtBeginning(600) is routed through the overridden extended, which doubles it to 1200
  // s; the beginning stays at 10:00 and the end moves from 11:00 to 11:20.
  EXPECT_EQ(bounds({eager.extendedAtBeginning(600)}), (std::vector{span(10, 0, 11, 20)}));

  // A period read an hour late: the new periods start from what its accessors answer.
  struct Late : TimePeriod {
    using TimePeriod::TimePeriod;
    std::optional<DateInRegion> start() const override { return later(TimePeriod::start()); }
    std::optional<DateInRegion> end() const override { return later(TimePeriod::end()); }
    static std::optional<DateInRegion> later(std::optional<DateInRegion> date) {
      if (date) date->addTimeInterval(3600);
      return date;
    }
  };
  Late late(at(10), at(11));
  platform::DateComponents tenMinutes;
  tenMinutes.setValue(10, platform::Calendar::Component::minute);
  // As read, the period runs 11:00 to 12:00, and each result starts from those bounds: a move by
  // 600 s or by ten minutes gives 11:10 to 12:10, growing with the end fixed pulls the start back
  // to 10:50, and shrinking with the beginning fixed pulls the end in to 11:50.
  EXPECT_EQ(
      bounds({late.moved(600), late.moved(tenMinutes), late.extended(600, TimePeriodAnchor::end),
              late.reduced(600, TimePeriodAnchor::beginning)}),
      (std::vector{span(11, 10, 12, 10), span(11, 10, 12, 10), span(10, 50, 12, 0),
                   span(11, 0, 11, 50)}));

  // A group that shows its periods last first.
  struct Reversed : TimePeriodGroup {
    using TimePeriodGroup::TimePeriodGroup;
    std::vector<TimePeriodPointer> periods() const override {
      auto list = TimePeriodGroup::periods();
      return {list.rbegin(), list.rend()};
    }
  };
  Reversed shown({period(9, 0, 10, 0), period(12, 0, 12, 30)});
  TimePeriodChain chain;
  chain.appendGroup(shown);
  // The chain reads the group through periods(), so it takes 12:00 to 12:30 first and then lays
  // the one-hour 9:00 period right after it, at 12:30 to 13:30; each period keeps its length, not
  // its start.
  EXPECT_EQ(bounds(chain.periods()), (std::vector{span(12, 0, 12, 30), span(12, 30, 13, 30)}));

  // A collection whose end is the earliest end, not the latest.
  struct EarliestEnd : TimePeriodCollection {
    std::optional<DateInRegion> laterOf(const std::optional<DateInRegion>& a,
                                        const std::optional<DateInRegion>& b) const override {
      return earlierOf(a, b);
    }
  };
  EarliestEnd collection;
  collection.appendPeriod(period(9, 0, 12, 0));
  collection.appendPeriod(period(10, 0, 11, 0));
  // The collection's end folds its periods' ends through laterOf; with that made to pick the
  // earlier one, ends of 12:00 and 11:00 give 11:00.
  EXPECT_EQ(seconds(collection.end()), secondsAt(11));

  // A group that shows only its bounded periods is compared by what it shows.
  struct BoundedOnly : TimePeriodGroup {
    using TimePeriodGroup::TimePeriodGroup;
    std::vector<TimePeriodPointer> periods() const override {
      auto list = TimePeriodGroup::periods();
      std::erase_if(list, [](const auto& p) { return !p->isBounded(); });
      return list;
    }
  };
  auto nine = period(9, 0, 10, 0);
  // Equality reads periods(), so the open-start period is hidden and the left side shows only
  // nine, matching the plain group that holds just nine.
  EXPECT_TRUE(BoundedOnly({nine, period(std::nullopt, at(11))}) == TimePeriodGroup({nine}));

  // A collection that counts its single appends: lists and groups are added without them.
  struct Counting : TimePeriodCollection {
    int single = 0;
    void appendPeriod(const TimePeriodPointer& p) override {
      ++single;
      TimePeriodCollection::appendPeriod(p);
    }
  };
  Counting counting;
  counting.appendPeriods({period(10, 0, 11, 0), period(9, 0, 9, 30)});
  counting.appendGroup(TimePeriodGroup({period(12, 0, 13, 0)}));
  // appendPeriods and appendGroup add their lists without calling appendPeriod, so the counter
  // stays at zero; the bounds still follow all three periods, from 9:00 up to 13:00.
  EXPECT_EQ(counting.single, 0);
  EXPECT_EQ(counting.numberOfPeriods(), 3u);
  EXPECT_EQ(seconds(counting.start()), secondsAt(9));
  EXPECT_EQ(seconds(counting.end()), secondsAt(13));
}

TEST(TimePeriodGroup, StartsWithoutBoundsWhateverItHolds) {
  TimePeriodGroup empty;
  EXPECT_EQ(empty.numberOfPeriods(), 0u);
  EXPECT_FALSE(empty.start().has_value());
  EXPECT_FALSE(empty.end().has_value());
  EXPECT_FALSE(empty.span().has_value());

  // Building from a list drops the null entry and computes no bounds, so span() stays empty
  // although two bounded periods are held.
  TimePeriodGroup listed({period(10, 0, 11, 0), nullptr, period(12, 0, 13, 0)});
  EXPECT_EQ(listed.numberOfPeriods(), 2u);  // an empty pointer is no period
  EXPECT_FALSE(listed.span().has_value());
  // Indices past the end or below zero give a null pointer rather than failing.
  EXPECT_EQ(listed.period(2), nullptr);
  EXPECT_EQ(listed.period(-1), nullptr);
  EXPECT_EQ(seconds(listed.period(1)->start()), secondsAt(12));

  // The span is signed: a chain whose last period ends before its first starts.
  TimePeriodChain chain({period(10, 0, 11, 0), period(8, 0, 9, 0)});
  // Bounds appear only after refreshBounds: the start is the first period's start, 10:00, and the
  // end is the last period's end, 9:00, so the span is 9:00 minus 10:00, or -3600 s.
  chain.refreshBounds();
  EXPECT_EQ(chain.span(), -3600);

  // The returned vector outlives later changes, so clearing the group leaves the two-entry
  // snapshot intact.
  auto snapshot = listed.periods();
  listed.setPeriods({});
  EXPECT_EQ(snapshot.size(), 2u);
}

struct EqualityCase {
  const char* name;
  std::vector<TimePeriodPointer> left, right;
  bool equal;
};

TEST(TimePeriodGroup, ComparesPeriodsByBoundsInWhateverOrder) {
  auto a = period(10, 0, 11, 0);
  auto sameStartAsA = period(10, 0, 12, 0);
  auto b = period(8, 0, 9, 0);
  auto noStart = period(std::nullopt, at(9));
  // Each case is checked both ways round; the periods need not be the same objects, as the
  // equal-copies case shows with fresh periods of the same bounds.
  const std::vector<EqualityCase> cases = {
      {"no periods", {}, {}, true},
      {"the same periods reordered", {a, b, noStart}, {noStart, b, a}, true},
      {"equal copies", {a, b}, {period(8, 0, 9, 0), period(10, 0, 11, 0)}, true},
      {"ends differ", {a, b}, {period(10, 0, 11, 1), b}, false},
      {"a start missing on one side", {a, b}, {period(std::nullopt, at(11)), b}, false},
      // Equal starts keep their list order, so these two pair off differently.
      {"equal starts swapped", {a, sameStartAsA}, {sameStartAsA, a}, false},
      {"different counts", {a}, {a, a}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimePeriodGroup left(c.left);
    TimePeriodGroup right(c.right);
    EXPECT_EQ(left == right, c.equal);
    EXPECT_EQ(right == left, c.equal);
    EXPECT_EQ(left.periods(), c.left);  // the lists themselves are not reordered
  }
  // The groups' own bounds take no part.
  TimePeriodChain withBounds({a, b});
  // A chain with refreshed bounds still equals a plain boundless group of the same periods, across
  // the two types.
  withBounds.refreshBounds();
  EXPECT_TRUE(withBounds == TimePeriodGroup({b, a}));
}

struct SplitCase {
  const char* name;
  std::string list;  // "s" marks a separator
  std::int64_t maxSplits;
  bool omitting;
  std::vector<std::string> runs;
};

TEST(TimePeriodGroup, SplitsAtSeparatorsWithinTheMaximum) {
  constexpr auto unlimited = std::numeric_limits<std::int64_t>::max();
  const std::vector<SplitCase> cases = {
      {"no cuts", "asbssc", 0, true, {"asbssc"}},
      {"no cuts, empties kept", "asbssc", 0, false, {"asbssc"}},
      {"one cut", "asbssc", 1, true, {"a", "bssc"}},
      {"one cut, empties kept", "asbssc", 1, false, {"a", "bssc"}},
      {"a negative maximum", "asbssc", -1, true, {"asbssc"}},
      {"a negative maximum, empties kept", "asbssc", -1, false, {"asbssc"}},
      {"every cut", "asbssc", unlimited, true, {"a", "b", "c"}},
      {"every cut, empties kept", "asbssc", unlimited, false, {"a", "b", "", "c"}},
      {"an empty run is no cut", "sas", 1, true, {"a"}},
      {"an empty run kept is a cut", "sas", 1, false, {"", "as"}},
      {"nothing", "", 1, true, {}},
      {"nothing, kept", "", 1, false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each character becomes its own one-minute period starting at 10:00 plus its index, so every
    // period is a distinct pointer and the map turns runs back into strings; "asbssc" gives six
    // periods, three of them separators.
    std::map<TimePeriodPointer, char> names;
    std::vector<TimePeriodPointer> list;
    int minute = 0;
    for (char name : c.list) {
      list.push_back(period(10, minute, 10, minute + 1));
      names[list.back()] = name;
      ++minute;
    }
    TimePeriodGroup group(list);
    int calls = 0;
    // With no limit, "asbssc" is cut at every separator; kept empties show the run between the two
    // adjacent separators as "", while omitting drops it. With a limit of one, only one cut is
    // made and the rest stays whole, separators included. An omitted empty run uses up no cut, so
    // in "sas" it is the second separator that cuts.
    auto runs = group.splitPeriods(c.maxSplits, c.omitting, [&](const TimePeriodPointer& p) {
      ++calls;
      return names.at(p) == 's';
    });
    std::vector<std::string> named;
    for (const auto& run : runs) {
      named.emplace_back();
      for (const auto& p : run)
        named.back().push_back(names.at(p));
    }
    EXPECT_EQ(named, c.runs);
    // A limit of zero or below returns the list as one run without calling the predicate at all.
    if (c.maxSplits <= 0) {
      EXPECT_EQ(calls, 0);
    }
  }
}

// Every walk runs over the list as it was when the walk began.
TEST(TimePeriodGroup, WalksASnapshotWhileTheGroupChanges) {
  TimePeriodChain chain;
  chain.appendPeriod(period(9, 0, 10, 0));
  chain.appendPeriod(period(10, 0, 10, 30));
  // The iterator walks the two periods present when it was made, so the loop ends after two
  // appends; the chain lays each copy after its current end, at 10:30 to 11:30 and then 11:30 to
  // 12:00, keeping their lengths.
  for (const auto& p : chain.makeIterator())
    chain.appendPeriod(p);
  EXPECT_EQ(bounds(chain.periods()), (std::vector{span(9, 0, 10, 0), span(10, 0, 10, 30),
                                                  span(10, 30, 11, 30), span(11, 30, 12, 0)}));

  int visited = 0;
  // All four periods are visited although each visit removes the last one, and the chain is empty
  // afterwards.
  chain.forEachPeriod([&](const TimePeriodPointer&) {
    ++visited;
    chain.removeLastPeriod();
  });
  EXPECT_EQ(visited, 4);
  EXPECT_EQ(chain.numberOfPeriods(), 0u);

  chain.appendPeriod(period(9, 0, 10, 0));
  chain.appendPeriod(period(9, 0, 9, 15));
  // The second period is placed after the first, at 10:00 to 10:15, and keeps its 900 s length;
  // clearing the chain during the first call does not stop the second.
  auto lengths = chain.mapPeriods([&](const TimePeriodPointer& p) {
    chain.removeAllPeriods();
    return p->timeSpan();
  });
  EXPECT_EQ(lengths, (std::vector<double>{3600, 900}));

  TimePeriodGroup group({period(9, 0, 10, 0), period(10, 0, 12, 0)});
  // The iterator holds the two periods from when it was made, yielding both and then null after
  // the group is emptied.
  auto iterator = group.makeIterator();
  group.setPeriods({});
  EXPECT_NE(iterator.next(), nullptr);
  EXPECT_NE(iterator.next(), nullptr);
  EXPECT_EQ(iterator.next(), nullptr);
}

TEST(TimePeriodGroup, PassesClosureFailuresOnUnchanged) {
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  TimePeriodGroup group({period(9, 0, 10, 0), period(10, 0, 12, 0), period(12, 0, 13, 0)});
  int calls = 0;
  // The closure throws on its second call; the counter is reset before each operation so each one
  // meets the failure at its second period.
  auto failSecond = [&](const TimePeriodPointer&) -> bool {
    if (++calls == 2) throw Refused("second");
    return true;
  };
  EXPECT_THROW(group.filterPeriods(failSecond), Refused);
  calls = 0;
  EXPECT_THROW(group.forEachPeriod([&](const TimePeriodPointer& p) { failSecond(p); }), Refused);
  calls = 0;
  EXPECT_THROW(group.mapPeriods(failSecond), Refused);
  calls = 0;
  EXPECT_THROW(group.splitPeriods(5, true, failSecond), Refused);
  // Two calls means the split examined nothing after the period whose check threw.
  EXPECT_EQ(calls, 2);  // the walk stopped at the failure

  // After the failures, filtering keeps only the period longer than an hour, 10:00 to 12:00 at
  // 7200 s.
  auto longer =
      group.filterPeriods([](const TimePeriodPointer& p) { return p->timeSpan() > 3600; });
  EXPECT_EQ(bounds(longer), (std::vector{span(10, 0, 12, 0)}));
}

}  // namespace
}  // namespace almanac
