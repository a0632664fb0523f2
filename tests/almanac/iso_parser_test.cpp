/*
 * Table-driven checks of ISOParser: each row gives a text with the instant expected when read
 * leniently and when read strictly, and read() turns any refusal into an empty result. The fixture
 * pins the system zone to Tokyo and freezes the clock, so forms that omit the year, month or day
 * take them from Tokyo's current date. Separate tests check the parsed zone and milliseconds, how
 * a region is attached, and a replaceable time separator tried with every printable ASCII
 * character. A final test truncates, deletes and replaces characters in every row and reads huge
 * texts; each read must end in a result or none.
 */
#include "almanac/iso_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "almanac/support/date_fixtures.h"

namespace almanac {
namespace {

using almanac_testing::FrozenClock;
using platform::Date;
using testing_dates::at;

// The clock stands at 2026-03-15T20:00Z, which is already 16 March in Tokyo, the system zone:
// "today" must come from the system zone, not from UTC.
class ISOParserTest : public ::testing::Test {
 protected:
  // Forms that omit fields fill them from this local date: "---25" becomes 25 March 2026,
  // "--12-25" becomes 25 December 2026, and "T0304" becomes 16 March 03:04.
  testing_dates::PinnedSettings pinned_{"en_US", "Asia/Tokyo"};
  FrozenClock clock_{at(2026, 3, 15, 20)};
};

struct Row {
  const char* text;
  std::optional<Date> lenient;  // expected without `strict`; nullopt: no result
  std::optional<Date> strict;   // expected with `strict`
};

// Shorthand for rows that expect no result.
const std::optional<Date> none;

// Refusal can come from make() returning nothing or from parsedDate() being empty, and either way
// the caller gets nullopt.
std::optional<Date> read(const std::string& text, bool strict) {
  auto parser = ISOParser::make(text, ISOParser::Options(strict));
  if (!parser) return std::nullopt;
  return parser->parsedDate();
}

// Some traced rows: "2020-045" is day 45, 31 days of January plus 14, so 14 Feb. "2019-366" rolls
// into 1 Jan 2020 when lenient but is refused under strict, as is "2021-W53". "10.5" hours is
// 10:30, and "10:30.01" adds 0.01 of a minute, 0.6 s. ".9996" rounds to the millisecond and
// carries into 10:00:01. A leap second at 23:59:60 and 24:00 both land on the next midnight. The
// rows also seed the damage test below.
std::vector<Row> rows() {
  return {
      // Calendar dates, extended and basic, with times and zones.
      {"2020-01-02T03:04:05Z", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      {"2020-01-02T03:04:05.678+01:30", at(2020, 1, 2, 3, 4, 5.678, 5400),
       at(2020, 1, 2, 3, 4, 5.678, 5400)},
      {"20200102T030405Z", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      {"20200102T030405+0100", at(2020, 1, 2, 3, 4, 5, 3600), at(2020, 1, 2, 3, 4, 5, 3600)},
      {"20200102T030405+01:00", at(2020, 1, 2, 3, 4, 5, 3600), at(2020, 1, 2, 3, 4, 5, 3600)},
      {"2020-01-02T0304", at(2020, 1, 2, 3, 4), at(2020, 1, 2, 3, 4)},
      {"T0304", at(2026, 3, 16, 3, 4), at(2026, 3, 16, 3, 4)},
      {"T103Z", none, none},  // a one-digit minute would be dropped
      {"2020-01-02", at(2020, 1, 2), at(2020, 1, 2)},
      {"2020-01-02+05:00", at(2020, 1, 2), at(2020, 1, 2)},  // a zone only after a time
      {"2020-01-02T03:04:05", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      {"2020-01", at(2020, 1, 1), at(2020, 1, 1)},
      {"2020", at(2020, 1, 1), at(2020, 1, 1)},
      {"200102", at(2020, 1, 2), at(2020, 1, 2)},
      {"20-01-02", at(2020, 1, 2), at(2020, 1, 2)},
      {"-20-01-02", at(2020, 1, 2), at(2020, 1, 2)},
      {"-20-00-00", at(2020, 1, 1), at(2020, 1, 1)},  // month and day 0 become 1 here
      {"-20", at(2020, 1, 1), at(2020, 1, 1)},
      {"-2012", at(2020, 12, 1), at(2020, 12, 1)},  // the current century, as "-20"
      {"--12-25", at(2026, 12, 25), at(2026, 12, 25)},
      {"--1225", at(2026, 12, 25), at(2026, 12, 25)},
      {"---25", at(2026, 3, 25), at(2026, 3, 25)},
      {"---31", at(2026, 3, 31), at(2026, 3, 31)},
      // Ordinal dates.
      {"2020-045", at(2020, 2, 14), at(2020, 2, 14)},
      {"2020045", at(2020, 2, 14), at(2020, 2, 14)},
      {"20045", at(2020, 2, 14), at(2020, 2, 14)},
      {"-045", at(2026, 2, 14), at(2026, 2, 14)},
      {"2020-366", at(2020, 12, 31), at(2020, 12, 31)},
      {"2019-366", at(2020, 1, 1), none},
      {"2020-367", none, none},
      {"2020-000", none, none},
      // Week dates; a week without a weekday is its Monday.
      {"2020-W01-1", at(2019, 12, 30), at(2019, 12, 30)},
      {"2021-W01-1", at(2021, 1, 4), at(2021, 1, 4)},
      {"2021-W52-7", at(2022, 1, 2), at(2022, 1, 2)},
      {"2020-W01", at(2019, 12, 30), at(2019, 12, 30)},
      {"2020W014", at(2020, 1, 2), at(2020, 1, 2)},
      {"20-W01-1", at(2019, 12, 30), at(2019, 12, 30)},
      {"-20-W01-1", at(2019, 12, 30), at(2019, 12, 30)},
      {"-W05-3", at(2026, 1, 28), at(2026, 1, 28)},
      {"-W-3", at(2025, 12, 31), none},
      {"2020-W53", at(2020, 12, 28), at(2020, 12, 28)},
      {"2021-W53", at(2022, 1, 3), none},  // 2021 has 52 weeks
      {"2020-W54", none, none},
      {"2020-W00", none, none},
      {"2020-W01-8", none, none},
      {"2020-W01-0", none, none},
      // Reduced precision and times of day.
      {"20", at(2026, 1, 1), at(2026, 1, 1)},
      {"03:04", at(2026, 3, 16, 3, 4), at(2026, 3, 16, 3, 4)},
      {"T03:04", at(2026, 3, 16, 3, 4), at(2026, 3, 16, 3, 4)},
      {"03:04-05:00", at(2026, 3, 16, 3, 4, 0, -18000), at(2026, 3, 16, 3, 4, 0, -18000)},
      {"03:04+05:00", at(2026, 3, 16, 3, 4, 0, 18000), at(2026, 3, 16, 3, 4, 0, 18000)},
      {"-5", at(2025, 1, 1), none},  // one digit: the decade
      // Fractions, carried to the millisecond.
      {"10:30.5Z", at(2026, 3, 16, 10, 30, 30), at(2026, 3, 16, 10, 30, 30)},
      {"2020-01-02T10.5+05:00", at(2020, 1, 2, 10, 30, 0, 18000), at(2020, 1, 2, 10, 30, 0, 18000)},
      {"2020-01-02T10:30.01", at(2020, 1, 2, 10, 30, 0.6), at(2020, 1, 2, 10, 30, 0.6)},
      {"2020-01-02T10:30:00,25Z", at(2020, 1, 2, 10, 30, 0.25), at(2020, 1, 2, 10, 30, 0.25)},
      {"2020-01-02T10:00:00.9996Z", at(2020, 1, 2, 10, 0, 1), at(2020, 1, 2, 10, 0, 1)},
      {"2020-01-02T03:04:05.123456789012345678901234567890Z", at(2020, 1, 2, 3, 4, 5.123),
       at(2020, 1, 2, 3, 4, 5.123)},
      {"2020-01-02T10:30.5:20", none, none},
      {"10:30:15.5:20Z", at(2026, 3, 16, 10, 30, 15.5), at(2026, 3, 16, 10, 30, 15.5)},
      {"2020-01-02T10:30.5.5+05:00", none, none},  // a second decimal separator
      {"2020-01-02T10:30:15,5.5Z", none, none},
      {"2020-01-02T10:30.", at(2020, 1, 2, 10, 30), at(2020, 1, 2, 10, 30)},
      {"2020-01-02T10:.5Z", at(2020, 1, 2, 10, 0, 30), at(2020, 1, 2, 10, 0, 30)},
      {"2020-01-02T10:.Z", none, none},
      {"2020-01-02T05.", at(2020, 1, 2, 5), at(2020, 1, 2, 5)},
      // A separator with nothing after it reads nothing more.
      {"T03:", at(2026, 3, 16, 3), at(2026, 3, 16, 3)},
      {"2020-01-02T03:04:Z", at(2020, 1, 2, 3, 4), at(2020, 1, 2, 3, 4)},
      // Fields out of range are refused, never wrapped.
      {"2019-02-29", none, none},
      {"2020-02-29", at(2020, 2, 29), at(2020, 2, 29)},
      {"2020-04-31", none, none},
      {"2020-13-01", none, none},
      {"2020-00-10", none, none},
      {"2020-01-02T25:00", none, none},
      {"2020-01-02T10:60", none, none},
      {"2020-01-02T10:00:61", none, none},
      {"2020-01-02T23:59:60Z", at(2020, 1, 3), at(2020, 1, 3)},  // a leap second
      {"2020-01-02T24:00", at(2020, 1, 3), at(2020, 1, 3)},
      {"2020-01-02T24:00:01", none, none},
      {"2020-01-02T03:04+25:00", none, none},
      {"2020-01-02T03:04+05:60", none, none},
      {"2020-01-02T03:04+18:00", at(2020, 1, 2, 3, 4, 0, 64800), at(2020, 1, 2, 3, 4, 0, 64800)},
      // Digit counts.
      {"123456789", none, none},
      {"-12345", none, none},
      {"---2", at(2026, 3, 2), none},
      {"2020-01-0000000000000000000002", at(2020, 1, 2), at(2020, 1, 2)},  // fits 64 bits
      {"2020-01-9223372036854775808", none, none},                         // does not
      // Whitespace and trailing text.
      {"  2020-01-02T03:04:05Z \n", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      {"2020-01-02T03:04:05Z and more", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      {"2020-01-02T03:04+05:00:30", at(2020, 1, 2, 3, 4, 0, 18000), at(2020, 1, 2, 3, 4, 0, 18000)},
      {"2020-01-02T03:04:05+", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},  // a bare sign
      // Strict reads no zone after whitespace, and will not drop an offset written there; a "Z"
      // there names UTC, which the time is read in anyway.
      {"2020-01-02T03:04:05 +01:00", at(2020, 1, 2, 3, 4, 5, 3600), none},
      {"2020-01-02T03:04:05 Z", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      {"2020-01-02T03:04:05 and more", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      {"2020-01-02 03:04:05Z", at(2020, 1, 2, 3, 4, 5), at(2020, 1, 2, 3, 4, 5)},
      // Nothing to read.
      {"", none, none},
      {"   ", none, none},
      {"-", none, none},
      {"--", none, none},
      {"---", none, none},
      {"T", none, none},
      {"W", none, none},
      {"2020-01-02\xff", none, none},
      {"\xc0\xb2\xc0\xb0", none, none},  // overlong "20"
  };
}

// Every row is read both ways, and the trace names the text and mode of any failing read.
TEST_F(ISOParserTest, ReadsEveryFormAndRefusesWhatNamesNoDate) {
  for (const Row& row : rows()) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(row.text) + (strict ? " (strict)" : ""));
      auto expected = strict ? row.strict : row.lenient;
      auto got = read(row.text, strict);
      // Presence must match first. Instants are compared only when both exist, within a
      // microsecond, to absorb rounding of fractional seconds.
      EXPECT_EQ(got.has_value(), expected.has_value());
      if (got && expected) {
        EXPECT_NEAR(got->timeIntervalSince1970(), expected->timeIntervalSince1970(), 1e-6);
      }
    }
  }
}

// With UTC and a clock on 10 April, a bare day is checked against the current month: April has 30
// days, so "---31" is refused while "---30" gives 30 April.
TEST(ISOParserMonthTest, ADayBeyondTheCurrentMonthIsRefused) {
  testing_dates::PinnedSettings pinned("en_US", "UTC");
  FrozenClock clock(at(2026, 4, 10, 12));
  EXPECT_FALSE(read("---31", false));
  EXPECT_EQ(read("---30", false), at(2026, 4, 30));
}

TEST_F(ISOParserTest, KeepsTheZoneAndTheMillisecondsItRead) {
  auto parser = ISOParser::make("2020-01-02T03:04:05.678+01:30");
  ASSERT_TRUE(parser);
  ASSERT_TRUE(parser->date_components());
  // ".678" is kept as 678,000,000 nanoseconds, and +01:30 as 5400 seconds from GMT.
  EXPECT_EQ(parser->date_components()->nanosecond, 678'000'000);
  ASSERT_TRUE(parser->parsedTimeZone());
  EXPECT_EQ(parser->parsedTimeZone()->secondsFromGMT(*parser->parsedDate()), 5400);

  // A text without an offset yields a UTC zone, 0 seconds from GMT.
  auto utc = ISOParser::instantAndZone("2020-01-02T03:04:05");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->second.secondsFromGMT(utc->first), 0);
}

TEST_F(ISOParserTest, ARegionShowsTheResultButTheTextNamesTheInstant) {
  auto region = almanac_testing::region("America/New_York");
  // The instant comes from the text, read as UTC: the New York region is attached for display and
  // does not shift the time.
  auto shown = ISOParser::parse("2020-01-02T03:04:05", region, {});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->date(), at(2020, 1, 2, 3, 4, 5));
  EXPECT_EQ(shown->region(), region);

  // With no region, the result's zone is the text's +05:30 (19,800 s) and its locale en_US_POSIX.
  // The third argument does not show up as the locale.
  auto own = ISOParser::parse("2020-01-02T03:04:05+05:30", std::nullopt, std::string("ignored"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->region().timeZone().secondsFromGMT(own->date()), 19800);
  EXPECT_EQ(own->region().locale().identifier(), "en_US_POSIX");
}

TEST_F(ISOParserTest, TheTimeSeparatorCanBeReplacedByAnyCharacter) {
  struct Case {
    char32_t separator;
    const char* text;
    std::optional<Date> expected;
  };
  // The chosen character replaces ":" between hour, minute and second, and the zone offset too, as
  // "+01h00" shows. With '5' as separator, "03504" reads as hour 03 and minute 04, and even
  // characters that mark dates, zones or signs work as separators here.
  const Case cases[] = {
      {U'.', "2020-01-02T03.04.05Z", at(2020, 1, 2, 3, 4, 5)},
      {U'h', "2020-01-02T03h04h05+01h00", at(2020, 1, 2, 3, 4, 5, 3600)},
      // ":" after the minute still leads to the seconds, and the zone is read after them.
      {U'h', "10h30:15+05h00", at(2026, 3, 16, 10, 30, 15, 18000)},
      {U'h', "2020-01-02T03h", at(2020, 1, 2, 3)},
      {U'5', "2020-01-02T03504", at(2020, 1, 2, 3, 4)},
      {U'+', "2020-01-02T03+04", at(2020, 1, 2, 3, 4)},
      {U'-', "2020-01-02T03-04", at(2020, 1, 2, 3, 4)},
      // Texts that read as dates stay dates.
      {U'-', "20-01-02", at(2020, 1, 2)},
      {U'-', "20-045", at(2020, 2, 14)},
      {U'-', "20-W05-3", at(2020, 1, 29)},
      {U'-', "20-01-02T10-30Z", at(2020, 1, 2, 10, 30)},
      {U'T', "2020-01-02T03T04", at(2020, 1, 2, 3, 4)},
      {U'W', "2020-01-02T03W04", at(2020, 1, 2, 3, 4)},
      {U'Z', "2020-01-02T03Z04", at(2020, 1, 2, 3, 4)},
      {U' ', "2020-01-02T03 04", at(2020, 1, 2, 3, 4)},
      {U'\u00A0', "2020-01-02T03\u00A004", at(2020, 1, 2, 3, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parser = ISOParser::make(c.text, ISOParser::Options(c.separator, false));
    EXPECT_EQ(parser.has_value(), c.expected.has_value());
    if (parser && c.expected) {
      EXPECT_EQ(*parser->parsedDate(), *c.expected);
    }
  }
}

// Whatever character separates the time, a text that reads as a date keeps its day: only the
// hour and minute may follow the separator, never today's date in place of the text's.
TEST_F(ISOParserTest, NoTimeSeparatorTurnsADateIntoATimeOfToday) {
  struct Case {
    const char* text;
    int year, month, day;
  };
  const Case cases[] = {
      {"20-01-02", 2020, 1, 2},        {"20-045", 2020, 2, 14},
      {"20-W05-3", 2020, 1, 29},       {"20-01-02T10", 2020, 1, 2},
      {"2-01-02", 2002, 1, 2},         {"2020-01-02", 2020, 1, 2},
      {"20200102", 2020, 1, 2},        {"200102", 2020, 1, 2},
      {"20045", 2020, 2, 14},          {"2020045", 2020, 2, 14},
      {"20W05-3", 2020, 1, 29},        {"2020-W05-3", 2020, 1, 29},
      {"--12-25", 2026, 12, 25},       {"---25", 2026, 3, 25},
      {"-W05-3", 2026, 1, 28},         {"-20-01", 2020, 1, 1},
      {"2020-01-02T10", 2020, 1, 2},   {"20200102T10", 2020, 1, 2},
      {"2020-01-02 10", 2020, 1, 2},   {"20200102 10", 2020, 1, 2},
      {"20200102 10:30", 2020, 1, 2},  {"20200102T10:30", 2020, 1, 2},
      {"2020W053 10:30", 2020, 1, 29}, {"2020045 10:30", 2020, 2, 14},
  };
  // Every printable ASCII character from space (0x20) to '~' (0x7E) is tried as separator against
  // every case.
  for (char32_t separator = 0x20; separator < 0x7F; ++separator) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " separated by '" + char(separator) + "'");
      auto parser = ISOParser::make(c.text, ISOParser::Options(separator, false));
      ASSERT_TRUE(parser);
      ASSERT_TRUE(parser->parsedDate());
      // The parsed texts carry no offset and are read as UTC, so the components are taken in UTC
      // to recover the text's own day rather than Tokyo's.
      auto day = platform::Calendar(platform::Calendar::Identifier::gregorian);
      day.setTimeZone(*platform::TimeZone::withIdentifier("UTC"));
      auto parts = day.dateComponents(
          {platform::Calendar::Component::year, platform::Calendar::Component::month,
           platform::Calendar::Component::day},
          *parser->parsedDate());
      EXPECT_EQ(parts.year, c.year);
      EXPECT_EQ(parts.month, c.month);
      EXPECT_EQ(parts.day, c.day);
    }
    // An hour and a minute it separates stay a time of today where no date reading continues.
    if (separator == U'-' || separator == U'W' || (separator >= U'0' && separator <= U'9'))
      continue;
    // The expected day is 16 March because "today" comes from Tokyo, where the frozen clock
    // already reads 16 March.
    std::string time = std::string("03") + char(separator) + "04";
    SCOPED_TRACE(time);
    auto parser = ISOParser::make(time, ISOParser::Options(separator, false));
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->parsedDate(), at(2026, 3, 16, 3, 4));
  }
}

// Under the sanitizers: damaged and oversized texts end in a result or none, never in a crash,
// an endless loop or undefined behaviour.
TEST_F(ISOParserTest, DamagedAndHugeTextsEndInAResultOrNone) {
  // Characters the parser gives meaning to (digits, signs, separators, designators, decimal marks)
  // are swapped into each position to reach unusual branches.
  const std::string replacements = "0-T:WZ+ .,9";
  std::size_t results = 0;
  for (const Row& row : rows()) {
    std::string text = row.text;
    for (bool strict : {false, true}) {
      // Every prefix is read, from the empty text up to the whole row.
      for (std::size_t n = 0; n <= text.size(); ++n)
        results += read(text.substr(0, n), strict) ? 1 : 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        // Each character is deleted in turn, then replaced with each character from the list.
        results += read(text.substr(0, i) + text.substr(i + 1), strict) ? 1 : 0;
        for (char c : replacements) {
          std::string changed = text;
          changed[i] = c;
          results += read(changed, strict) ? 1 : 0;
        }
      }
    }
  }
  // The count only shows that the loops ran and that some damaged texts still parse.
  EXPECT_GT(results, 0u);

  // 10,000-digit runs overflow a 64-bit number in whichever field they appear.
  const std::string sevens(10'000, '7');
  const std::string nines(10'000, '9');
  struct Huge {
    std::string text;
    std::optional<Date> expected;
  };
  // 1 << 20 gives 1,048,576 dashes, with and without a trailing "W".
  const Huge huge[] = {
      {sevens, none},
      {"-" + sevens, none},
      {"2020-" + sevens, none},
      {"2020-01-" + sevens, none},
      {"2020-W" + sevens, none},
      {"2020-01-02T" + sevens, none},
      {"2020-01-02T03:" + sevens, none},
      {"2020-01-02T03:04:" + sevens, none},
      {"2020-01-02T03:04:05+" + sevens, none},
      {"2020-01-02T03:04:" + std::string(400, '9') + ".5Z", none},
      {std::string(1 << 20, '-'), none},
      {std::string(1 << 20, '-') + "W", none},
      // A fraction of any length is rounded to the millisecond.
      {"2020-01-02T03:04:05." + sevens, at(2020, 1, 2, 3, 4, 5.778)},
      {"2020-01-02T03:04:05." + nines + "Z", at(2020, 1, 2, 3, 4, 6)},
      {"2020-01-02T03:04:05." + std::string(400, '0') + "1Z", at(2020, 1, 2, 3, 4, 5)},
  };
  for (const Huge& h : huge) {
    for (bool strict : {false, true}) {
      // Only the first 24 characters are traced, so huge texts do not flood the output.
      SCOPED_TRACE(h.text.substr(0, 24));
      auto got = read(h.text, strict);
      ASSERT_EQ(got.has_value(), h.expected.has_value());
      if (got) {
        EXPECT_NEAR(got->timeIntervalSince1970(), h.expected->timeIntervalSince1970(), 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace almanac
