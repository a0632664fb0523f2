/*
 * Tests the static helpers of DateInRegion and PlainDate that enumerate dates between two ends,
 * list the starts of a weekday, draw random dates, and sort or pick by instant. Dates are reduced
 * to seconds since 1970 so that whole lists compare with one EXPECT_EQ, whatever region each date
 * is in. Each fixed-increment row runs twice, once with the components and once with a closure
 * that returns them, and both runs must match the same list. A log capture checks that ordinary
 * enumeration logs nothing and that mismatched regions log one message. A FrozenClock pins "now"
 * for the draws made relative to the present.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "almanac/date_in_region.h"
#include "almanac/plain_date.h"
#include "almanac/support/date_fixtures.h"
#include "platform/foundation/log.h"

namespace almanac {
namespace {

using almanac_testing::FrozenClock;
using almanac_testing::region;
using platform::Date;
using testing_dates::at;
using C = platform::Calendar::Component;
using Id = platform::Calendar::Identifier;

// Two dates in different regions that name the same moment reduce to the same number, so the
// comparisons check instants and not wall-clock readings.
std::vector<double> instants(const std::vector<DateInRegion>& dates) {
  std::vector<double> result;
  for (const auto& date : dates)
    result.push_back(date.timeIntervalSince1970());
  return result;
}

// Same reduction for bare platform dates, used to build the expected lists.
std::vector<double> instants(std::initializer_list<Date> dates) {
  std::vector<double> result;
  for (const auto& date : dates)
    result.push_back(date.timeIntervalSince1970());
  return result;
}

// Only the listed components are set through setValue. An empty list leaves every component unset,
// which the "an empty increment" row relies on.
platform::DateComponents components(std::initializer_list<std::pair<C, std::int64_t>> values) {
  platform::DateComponents result;
  for (auto [component, value] : values)
    result.setValue(value, component);
  return result;
}

// Both ends are read in a region built from zone, and expected holds the instant of every date the
// enumeration must return, in order.
struct FixedCase {
  const char* name;
  const char* zone;
  Date from;
  Date to;
  platform::DateComponents increment;
  std::vector<double> expected;
};

// Each date is the last one plus the increment, the same with fixed components as with a closure
// that returns them; every list ends and repeats no date.
TEST(DateEnumeration, StepsTheFixedIncrementFromEachDate) {
  // UTC offsets in seconds for at(): São Paulo standard time (-3 h) and its 2018 summer time (-2
  // h), and Apia before (-10 h) and after (+14 h) it skipped 30 December 2011.
  const int sao = -3 * 3600;
  const int saoDst = -2 * 3600;
  const int apia = -10 * 3600;
  const int apiaAfter = 14 * 3600;
  // First row traced: 31 Jan plus a month clamps to 29 Feb 2024, and the next step starts from 29
  // Feb rather than from 31 Jan, giving 29 Mar and 29 Apr. 29 May lies past 1 May, so the list
  // stops. In Apia, 29 Dec plus a day lands on 31 Dec. In the last row, one day from 3 Nov 00:00
  // (-3) reaches 4 Nov 01:00 (-2), exactly 24 hours later. Taking the 24 hours back returns to the
  // start, so the list holds only the start.
  const std::vector<FixedCase> cases = {
      {"monthly from 31 January", "GMT", at(2024, 1, 31), at(2024, 5, 1),
       components({{C::month, 1}}),
       instants({at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 29), at(2024, 4, 29)})},
      // The clock moved to 01:00 stays there: the next day steps from it.
      {"daily over a missing midnight", "America/Sao_Paulo", at(2018, 11, 3, 0, 0, 0, sao),
       at(2018, 11, 5, 1, 0, 0, saoDst), components({{C::day, 1}}),
       instants({at(2018, 11, 3, 0, 0, 0, sao), at(2018, 11, 4, 1, 0, 0, saoDst),
                 at(2018, 11, 5, 1, 0, 0, saoDst)})},
      {"daily over a missing day", "Pacific/Apia", at(2011, 12, 28, 10, 0, 0, apia),
       at(2012, 1, 2, 10, 0, 0, apiaAfter), components({{C::day, 1}}),
       instants({at(2011, 12, 28, 10, 0, 0, apia), at(2011, 12, 29, 10, 0, 0, apia),
                 at(2011, 12, 31, 10, 0, 0, apiaAfter), at(2012, 1, 1, 10, 0, 0, apiaAfter),
                 at(2012, 1, 2, 10, 0, 0, apiaAfter)})},
      {"to equal to from", "GMT", at(2024, 1, 1), at(2024, 1, 1), components({{C::day, 1}}),
       instants({at(2024, 1, 1)})},
      {"to before from", "GMT", at(2024, 1, 2), at(2024, 1, 1), components({{C::day, 1}}), {}},
      {"a zero increment", "GMT", at(2024, 1, 1), at(2024, 2, 1), components({{C::day, 0}}),
       instants({at(2024, 1, 1)})},
      {"an empty increment", "GMT", at(2024, 1, 1), at(2024, 2, 1), components({}),
       instants({at(2024, 1, 1)})},
      {"a negative increment", "GMT", at(2024, 1, 1), at(2024, 2, 1), components({{C::day, -1}}),
       instants({at(2024, 1, 1)})},
      {"a nanosecond, below what a date resolves", "GMT", at(2024, 1, 1), at(2024, 2, 1),
       components({{C::nanosecond, 1}}), instants({at(2024, 1, 1)})},
      {"a day less 24 hours over a 23-hour day", "America/Sao_Paulo", at(2018, 11, 3, 0, 0, 0, sao),
       at(2018, 11, 6, 0, 0, 0, saoDst), components({{C::day, 1}, {C::hour, -24}}),
       instants({at(2018, 11, 3, 0, 0, 0, sao)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Region here = region(c.zone, "en_US");
    platform::LogCapture capture;
    auto dates = DateInRegion::enumerateDates(DateInRegion(c.from, here), DateInRegion(c.to, here),
                                              c.increment);
    EXPECT_EQ(instants(dates), c.expected);
    // The closure ignores the date it is handed, so the closure overload must produce exactly what
    // the fixed-component overload produced.
    auto stepped =
        DateInRegion::enumerateDates(DateInRegion(c.from, here), DateInRegion(c.to, here),
                                     [&](const DateInRegion&) { return c.increment; });
    EXPECT_EQ(instants(stepped), c.expected);
    EXPECT_EQ(capture.text(), "");
  }
}

TEST(DateEnumeration, StepsTheClosureFromEachDate) {
  Region gmt = region("GMT");
  auto monthly = [](const DateInRegion&) { return components({{C::month, 1}}); };
  EXPECT_EQ(instants(DateInRegion::enumerateDates(DateInRegion(at(2024, 1, 31), gmt),
                                                  DateInRegion(at(2024, 5, 1), gmt), monthly)),
            instants({at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 29), at(2024, 4, 29)}));
  // Three days, then a step that goes nowhere ends the list.
  int calls = 0;
  // The counter makes the closure return one day on its first three calls and zero days from the
  // fourth on. The zero step yields no new date and ends the list at 4 Jan.
  auto tiring = [&](const DateInRegion&) { return components({{C::day, ++calls <= 3 ? 1 : 0}}); };
  EXPECT_EQ(instants(DateInRegion::enumerateDates(DateInRegion(at(2024, 1, 1), gmt),
                                                  DateInRegion(at(2024, 2, 1), gmt), tiring)),
            instants({at(2024, 1, 1), at(2024, 1, 2), at(2024, 1, 3), at(2024, 1, 4)}));
  // Exactly four calls: the enumeration does not call the closure again once a step fails to
  // advance.
  EXPECT_EQ(calls, 4);
  // A step backwards never moves toward the end, so only the start is returned rather than an
  // endless list.
  auto backwards = [](const DateInRegion&) { return components({{C::hour, -1}}); };
  EXPECT_EQ(DateInRegion::enumerateDates(DateInRegion(at(2024, 1, 1), gmt),
                                         DateInRegion(at(2024, 2, 1), gmt), backwards)
                .size(),
            1u);
}

// The three cases differ from the Gregorian/GMT/en_US region in calendar, zone or locale alone.
// Each one is refused, so the regions must match in all three.
TEST(DateEnumeration, RefusesRegionsWhoseCalendarsDiffer) {
  Region gregorian = region("GMT", "en_US");
  struct Case {
    const char* name;
    Region other;
  };
  const std::vector<Case> cases = {
      {"another calendar", region("GMT", "en_US", Id::buddhist)},
      {"another zone", region("Asia/Tokyo", "en_US")},
      {"another locale", region("GMT", "it_IT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LogCapture capture;
    auto dates = DateInRegion::enumerateDates(DateInRegion(at(2024, 1, 1), gregorian),
                                              DateInRegion(at(2024, 1, 3), c.other),
                                              components({{C::day, 1}}));
    EXPECT_TRUE(dates.empty());
    // The log must hold exactly this one message and nothing else.
    EXPECT_EQ(capture.text(),
              "\"Cannot enumerate dates between two different region's calendars. Return empty "
              "array.\"\n");
  }
}

// The range runs from Saturday 27 Oct 15:00 UTC to 12 Nov 00:00 UTC, which is 11 Nov 21:00 local.
// On 4 Nov 2018 São Paulo had no midnight, so that Sunday starts at 01:00 (-2). The 11 Nov start
// lies before the end and is kept.
TEST(DateEnumeration, ListsTheStartsOfWeekdays) {
  Region sao = region("America/Sao_Paulo", "pt_BR");
  auto sundays =
      DateInRegion::datesForWeekday(WeekDay::sunday, DateInRegion(at(2018, 10, 27, 15), sao),
                                    DateInRegion(at(2018, 11, 12), sao), sao);
  EXPECT_EQ(instants(sundays),
            instants({at(2018, 10, 28, 0, 0, 0, -3 * 3600), at(2018, 11, 4, 1, 0, 0, -2 * 3600),
                      at(2018, 11, 11, 0, 0, 0, -2 * 3600)}));

  Region gmt = region("GMT");
  // From a Friday afternoon: that Friday's start; an end at a later Friday's start leaves it out.
  auto fridays =
      DateInRegion::datesForWeekday(WeekDay::friday, DateInRegion(at(2024, 5, 3, 15), gmt),
                                    DateInRegion(at(2024, 5, 17), gmt), gmt);
  // The Friday from which the range starts is included even though it began nine hours before the
  // from date. 17 May 00:00 equals the end and is excluded.
  EXPECT_EQ(instants(fridays), instants({at(2024, 5, 3), at(2024, 5, 10)}));
  // Here the end (3 May 00:00) lies before the start (3 May 15:00), so no Friday start falls in
  // range.
  EXPECT_TRUE(DateInRegion::datesForWeekday(WeekDay::friday, DateInRegion(at(2024, 5, 3, 15), gmt),
                                            DateInRegion(at(2024, 5, 3), gmt), gmt)
                  .empty());

  // The month is found in the region it is asked for, not in GMT first.
  Region newYork = region("America/New_York", "en_US");
  // June 2024 has five Sundays (2, 9, 16, 23, 30). The first must be New York midnight (-4 h in
  // summer), not a GMT midnight converted afterwards.
  auto plain = PlainDate::datesForWeekday(WeekDay::sunday, 6, 2024, newYork);
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain.front().date(), at(2024, 6, 2, 0, 0, 0, -4 * 3600));
}

TEST(DateEnumeration, DrawsRandomDatesUniformlyBelowTheUpperBound) {
  Region gmt = region("GMT");
  DateInRegion lower(at(2024, 1, 1), gmt);
  DateInRegion upper(at(2024, 1, 1, 0, 0, 10), gmt);
  std::set<double> seen;
  // 2000 draws over a 10-second span. Each offset must be a whole second in [0, 10), and all ten
  // values 0…9 must appear, so the upper bound is excluded and the lower bound reachable.
  for (const auto& date : DateInRegion::randomDates(2000, lower, upper)) {
    double offset = date.timeIntervalSince(lower);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 10);
    EXPECT_EQ(offset, std::floor(offset));
    seen.insert(offset);
  }
  EXPECT_EQ(seen.size(), 10u);

  // Spans far beyond 32 bits of seconds are drawn too.
  DateInRegion far(at(2400, 1, 1), gmt);
  std::set<bool> halves;
  for (int i = 0; i < 200; ++i) {
    auto date = DateInRegion::randomDate(lower, far);
    EXPECT_TRUE(date >= lower && date < far);
    halves.insert(date.timeIntervalSince(lower) > far.timeIntervalSince(lower) / 2);
  }
  EXPECT_EQ(halves.size(), 2u);

  struct Case {
    const char* name;
    DateInRegion from;
    DateInRegion to;
  };
  // Spans shorter than a second, reversed bounds and equal bounds all give back the from date
  // itself. In the reversed case that is upper, not the earlier date.
  for (const auto& c :
       std::vector<Case>{{"half a second apart", lower, lower.addingTimeInterval(0.5)},
                         {"the wrong way round", upper, lower},
                         {"equal", lower, lower}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DateInRegion::randomDate(c.from, c.to).date(), c.from.date());
  }
  // A negative or zero count yields an empty list rather than failing.
  EXPECT_TRUE(DateInRegion::randomDates(-3, lower, upper).empty());
  EXPECT_TRUE(DateInRegion::randomDates(0, lower, upper).empty());

  // Relative to the frozen now, a day count of 3 draws from [29 May 12:00, 1 Jun 12:00), and a
  // negative count returns now itself.
  FrozenClock clock(at(2024, 6, 1, 12));
  EXPECT_EQ(DateInRegion::randomDate(-2, gmt).date(), at(2024, 6, 1, 12));
  auto recent = DateInRegion::randomDate(3, gmt);
  EXPECT_TRUE(recent.date() >= at(2024, 5, 29, 12) && recent.date() < at(2024, 6, 1, 12));
  auto any = DateInRegion::randomDate(gmt);
  // With no bounds, the draw lands in [0, 2^32 − 1) seconds since 1970.
  EXPECT_TRUE(any.timeIntervalSince1970() >= 0 && any.timeIntervalSince1970() < 4294967295.0);
}

TEST(DateEnumeration, SortsAndPicksByInstant) {
  Region gmt = region("GMT");
  Region tokyo = region("Asia/Tokyo");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<DateInRegion> dates = {
      DateInRegion::fromSeconds(nan, gmt),  DateInRegion::fromSeconds(30, gmt),
      DateInRegion::fromSeconds(10, gmt),   DateInRegion::fromSeconds(nan, tokyo),
      DateInRegion::fromSeconds(10, tokyo), DateInRegion::fromSeconds(20, gmt),
  };
  auto regionsAndInstants = [](const std::vector<DateInRegion>& list) {
    std::vector<std::pair<std::string, double>> result;
    for (const auto& date : list) {
      result.emplace_back(date.region().timeZone().identifier(), date.timeIntervalSince1970());
    }
    return result;
  };
  // The sort is stable and puts NaN instants after every number. The two 10 s dates keep their
  // input order (GMT, then Tokyo), and so do the two NaNs.
  auto oldest = DateInRegion::sortedByOldest(dates);
  ASSERT_EQ(oldest.size(), 6u);
  EXPECT_EQ(instants(std::vector(oldest.begin(), oldest.begin() + 4)),
            (std::vector<double>{10, 10, 20, 30}));
  EXPECT_EQ(oldest[0].region(), gmt);  // stable: equal instants keep their order
  EXPECT_EQ(oldest[1].region(), tokyo);
  EXPECT_TRUE(std::isnan(oldest[4].timeIntervalSince1970()));
  EXPECT_EQ(oldest[4].region(), gmt);
  EXPECT_EQ(oldest[5].region(), tokyo);
  // Newest-first reverses only the numeric order. Equal instants still keep input order (GMT 10
  // before Tokyo 10), and NaN still sorts last rather than first.
  auto newest = regionsAndInstants(DateInRegion::sortedByNewest(dates));
  EXPECT_EQ(newest[0].second, 30);
  EXPECT_EQ(newest[2], (std::pair<std::string, double>{"GMT", 10}));
  EXPECT_EQ(newest[3], (std::pair<std::string, double>{"Asia/Tokyo", 10}));
  EXPECT_TRUE(std::isnan(newest[5].second));

  // Of the two dates at 10 s, the first in input order (GMT) is picked, and NaN entries are never
  // picked. An empty list yields no result.
  EXPECT_EQ(DateInRegion::oldestIn(dates)->region(), gmt);
  EXPECT_EQ(DateInRegion::oldestIn(dates)->timeIntervalSince1970(), 10);
  EXPECT_EQ(DateInRegion::newestIn(dates)->timeIntervalSince1970(), 30);
  EXPECT_FALSE(DateInRegion::oldestIn({}));
  EXPECT_EQ(DateInRegion::newestIn({dates[2]})->timeIntervalSince1970(), 10);
  // PlainDate has its own picker and compares by instant the same way.
  EXPECT_EQ(PlainDate::oldestIn({PlainDate(at(2024, 1, 2)), PlainDate(at(2024, 1, 1))})->date(),
            at(2024, 1, 1));
}

}  // namespace
}  // namespace almanac
