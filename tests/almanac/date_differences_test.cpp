/*
 * Checks how DateInRegion measures dates: Julian days independent of region, interval() counting
 * boundaries for date units and elapsed units for times, componentsSince(), and year, month and
 * day differences over millions of years. A FrozenClock fixes the current time for intervals
 * measured against no date. LogCapture collects the notices logged when a component cannot be
 * measured or when two calendars differ.
 */
#include <gtest/gtest.h>

#include "almanac/date_in_region.h"
#include "almanac/support/date_fixtures.h"
#include "platform/foundation/log.h"

namespace almanac {
namespace {

using almanac_testing::FrozenClock;
using almanac_testing::region;
using platform::Calendar;
using platform::Date;
using testing_dates::at;
using C = Calendar::Component;

DateInRegion gmt(Date date) {
  return DateInRegion(date, region("GMT"));
}

TEST(DateDifferences, GivesTheJulianDayWhateverTheRegion) {
  DateInRegion j2000(at(2000, 1, 1, 12),
                     region("Asia/Tokyo", "th_TH", Calendar::Identifier::buddhist));
  // The modified Julian day is the Julian day minus 2400000.5, so noon on 1 January 2000 gives
  // 51544.5.
  EXPECT_DOUBLE_EQ(j2000.julianDay(), 2451545.0);
  EXPECT_DOUBLE_EQ(j2000.modifiedJulianDay(), 51544.5);
  EXPECT_DOUBLE_EQ(gmt(at(1970, 1, 1)).julianDay(), 2440587.5);
  // Midnight of 1 March 2024 is 2460370.5, and 18:00 adds 0.75 day; the half second adds only
  // 0.5/86400 of a day, hence the tolerance.
  EXPECT_NEAR(gmt(at(2024, 3, 1, 18, 0, 0.5)).julianDay(), 2460371.25 + 0.5 / 86400, 1e-7);
}

TEST(DateDifferences, CountsBoundariesForDatesAndElapsedUnitsForTimes) {
  auto ten = gmt(at(2024, 5, 1, 10));
  auto almostOne = gmt(at(2024, 5, 1, 12, 59, 59));
  // From 10:00 to 12:59:59 is 2 h 59 m 59 s, so 2 whole hours, 179 minutes and 7200 + 3540 + 59 =
  // 10799 seconds.
  EXPECT_EQ(ten.interval(almostOne, C::hour), 2);
  EXPECT_EQ(almostOne.interval(ten, C::hour), -2);
  EXPECT_EQ(ten.interval(almostOne, C::minute), 179);
  EXPECT_EQ(almostOne.interval(ten, C::second), -10799);

  auto newYearsEve = gmt(at(2023, 12, 31, 23));
  // Two hours across New Year's midnight cross one year, month, day and weekday boundary each.
  for (C unit : {C::year, C::month, C::day, C::weekday}) {
    EXPECT_EQ(newYearsEve.interval(gmt(at(2024, 1, 1, 1)), unit), 1);
  }
  // 31 January to 1 March crosses the starts of February and March, so 2 months, though only 30
  // days elapse.
  EXPECT_EQ(gmt(at(2024, 1, 31)).interval(gmt(at(2024, 3, 1)), C::month), 2);
  auto saturday = gmt(at(2024, 5, 4, 23));
  EXPECT_EQ(saturday.interval(gmt(at(2024, 5, 5, 1)), C::weekOfYear), 1);
  EXPECT_EQ(saturday.interval(gmt(at(2024, 5, 12, 1)), C::weekOfYear), 2);
  EXPECT_EQ(gmt(at(2024, 5, 1)).interval(gmt(at(2024, 5, 15)), C::weekdayOrdinal), 2);

  // 23 hours cross into the next day without making a whole day.
  auto march = gmt(at(2024, 3, 1, 10));
  EXPECT_EQ(march.interval(gmt(at(2024, 3, 2, 9)), C::day), 1);
  // interval counts the day boundary crossed (1), while difference counts whole elapsed days, 23
  // hours giving 0.
  EXPECT_EQ(march.difference(C::day, gmt(at(2024, 3, 2, 9))), 0);

  // The clock fixes the current time at 12:00 GMT on 1 May; passing no date measures against it.
  FrozenClock clock(at(2024, 5, 1, 12));
  EXPECT_EQ(gmt(at(2024, 5, 1, 11)).interval(std::nullopt, C::hour), 1);
  // Days of the receiver's zone: 01:00 on 1 May in Tokyo, where now is 21:00 the same day.
  EXPECT_EQ(DateInRegion(at(2024, 4, 30, 16), region("Asia/Tokyo")).interval(std::nullopt, C::day),
            0);
  // In GMT, 16:00 on 30 April lies on the day before the current one, giving 1.
  EXPECT_EQ(gmt(at(2024, 4, 30, 16)).interval(std::nullopt, C::day), 1);
}

TEST(DateDifferences, RefusesComponentsWithoutAPositionOrALength) {
  for (C component : {C::quarter, C::era, C::weekOfMonth, C::nanosecond, C::timeZone}) {
    // A fresh capture on each pass means each comparison sees only that component's notice.
    platform::LogCapture capture;
    EXPECT_EQ(gmt(at(2024, 1, 1)).interval(gmt(at(2024, 12, 1)), component), 0);
    EXPECT_EQ(capture.text(),
              "\"Passed component cannot be used to extract values using interval() function "
              "between two dates. Returning 0.\"\n");
  }
}

TEST(DateDifferences, GivesComponentsSinceAnotherDate) {
  DateInRegion start(at(2024, 1, 31, 10), region("Asia/Tokyo"));
  DateInRegion end(at(2024, 3, 2, 12, 30), region("GMT"));
  // 29 days of February plus 2 make 31 days from 31 January to 2 March, plus 2.5 hours.
  EXPECT_DOUBLE_EQ(end.timeIntervalSince(start), 31 * 86400 + 2.5 * 3600);
  auto all = end.componentsSince(start);  // in the receiver's calendar
  EXPECT_EQ(all.month, 1);
  EXPECT_EQ(all.era, 0);
  EXPECT_EQ(all.calendar->timeZone().identifier(), "GMT");
  EXPECT_TRUE(all.weekOfYear && all.quarter && all.nanosecond && all.timeZone);

  // Chosen components are counted in the other date's calendar, with a notice when they differ.
  DateInRegion gregorian(at(2024, 5, 1), region("GMT", "th_TH"));
  DateInRegion buddhist(at(2020, 2, 29), region("GMT", "th_TH", Calendar::Identifier::buddhist));
  platform::LogCapture capture;
  auto since = gregorian.componentsSince(buddhist, std::vector<C>{C::year, C::month, C::calendar});
  EXPECT_EQ(capture.text(), "\"Date has different calendar, results maybe wrong\"\n");
  // From 29 February 2020 to 1 May 2024 is 4 years and 2 months, counted in the other date's
  // Buddhist calendar.
  EXPECT_EQ(since.year, 4);
  EXPECT_EQ(since.month, 2);
  EXPECT_EQ(since.calendar->identifier(), Calendar::Identifier::buddhist);
  // An empty list of components gives empty components.
  EXPECT_EQ(gregorian.componentsSince(gmt(at(2020, 2, 29)), std::vector<C>{}),
            platform::DateComponents{});
}

// Millions of years are counted as far as the calendar reaches; the expected figures are the
// Gregorian calendar's, found by whole 400-year cycles of 146,097 days.
TEST(DateDifferences, CountsYearsAndMonthsAcrossMillionsOfYears) {
  struct Row {
    double seconds;
    std::optional<std::int64_t> years, months, days;
  };
  // For days, 1.5e14 / 86400 = 1,736,111,111.1, so 1,736,111,111 whole days; 1.8e14 gives
  // 2,083,333,333 the same way.
  const Row rows[] = {
      // 4755280-10-10T02:40Z
      {1.5e14, 4'753'310, 57'039'729, 1'736'111'111},
      // 5705942-12-07T08:00Z
      {1.8e14, 5'703'972, 68'447'675, 2'083'333'333},
  };
  const auto epoch = gmt(Date::fromTimeIntervalSince1970(0));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    const auto far = gmt(Date::fromTimeIntervalSince1970(row.seconds));
    EXPECT_EQ(epoch.componentDifference(C::year, far), row.years);
    EXPECT_EQ(epoch.componentDifference(C::month, far), row.months);
    EXPECT_EQ(epoch.componentDifference(C::day, far), row.days);
    auto all = epoch.componentDifferences({C::year, C::month, C::day}, far);
    EXPECT_EQ(all[C::year], row.years);
  }
}

}  // namespace
}  // namespace almanac
