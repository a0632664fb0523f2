/*
 * Implements DateInRegion's calendar arithmetic: adding components, moving to the start or end of
 * a unit, setting or truncating fields, rounding minutes, and finding related or next dates. Each
 * method reads fields from this date, builds DateComponents or a unit query, asks the region's
 * calendar or time zone for a new instant, and wraps that instant with the same region; only
 * convertTo changes the region. When a calendar lookup fails, a method either returns nullopt or
 * falls back to this date unchanged, depending on its return type. Many methods chain: dateAt's
 * cases call dateAtStartOf, dateByAdding and dateBySet, and the weekday helpers build on dayInEra
 * and nextWeekday.
 */
#include <cmath>

#include "almanac/calculation_options.h"
#include "almanac/date_components_arithmetic.h"
#include "almanac/date_in_region.h"

namespace almanac {

namespace {

using Policy = platform::Calendar::MatchingPolicy;

// The searches that keep a date's time of day: the next matching time, a time inside a gap
// moved on by the gap, the first of two repeated times.
std::optional<platform::Date> searchForward(const platform::Calendar& calendar, platform::Date date,
                                            const platform::DateComponents& matching) {
  // Gives nullopt when the calendar finds no match, and every caller then falls back to the date
  // it started from.
  return calendar.nextDate(date, matching, Policy::nextTimePreservingSmallerComponents,
                           platform::Calendar::RepeatedTimePolicy::first,
                           platform::Calendar::SearchDirection::forward);
}

}  // namespace

// Addition goes through the region's calendar rather than the raw instant, so months and days
// follow that calendar's rules. A calendar that cannot add gives nullopt.
std::optional<DateInRegion> DateInRegion::adding(const platform::DateComponents& components) const {
  auto date = region_.calendar().dateByAdding(components, date_);
  if (!date) return std::nullopt;
  return DateInRegion(*date, region_);
}

// calendar, timeZone and isLeapMonth are not amounts, so they add zero seconds instead. A failed
// addition also gives this date back, so the result is never empty.
DateInRegion DateInRegion::dateByAdding(std::int64_t count, Component component) const {
  platform::DateComponents components;
  switch (component) {
    case Component::calendar:
    case Component::timeZone:
    case Component::isLeapMonth:
      components.second = 0;
      break;
    default:
      components.setValue(count, component);
      break;
  }
  return adding(components).value_or(*this);
}

// Moves the instant itself with no calendar, so adding 86400 across a daylight-saving change does
// not keep the clock time.
DateInRegion DateInRegion::addingTimeInterval(double seconds) const {
  return DateInRegion(date_ + seconds, region_);
}

DateInRegion DateInRegion::dateAtStartOf(Component component) const {
  // The unit search takes only components that name a calendar unit; any other stops here.
  unit(component);
  // The day's start alone, without the length the unit search also finds.
  if (component == Component::day)
    return DateInRegion(region_.calendar().startOfDay(date_), region_);
  // The interval of the unit that contains this date. When the calendar gives none, the date comes
  // back as it is.
  auto interval = region_.calendar().dateInterval(component, date_);
  if (!interval) return *this;
  return DateInRegion(interval->start, region_);
}

DateInRegion DateInRegion::dateAtEndOf(Component component) const {
  unit(component);
  auto interval = region_.calendar().dateInterval(component, date_);
  if (!interval) return *this;
  // The end is 1 ms before the next unit begins: a day starting at 00:00 and lasting 86400 s ends
  // at 23:59:59.999.
  return DateInRegion(interval->start + interval->duration - 0.001, region_);
}

// Each component is applied to the previous result, in list order, so {month, day} first finds the
// month's start and then that day's start.
DateInRegion DateInRegion::dateAtStartOf(const std::vector<Component>& components) const {
  DateInRegion result = *this;
  for (Component component : components)
    result = result.dateAtStartOf(component);
  return result;
}

// Same chaining as the start form: each end is taken from the previous end, in list order.
DateInRegion DateInRegion::dateAtEndOf(const std::vector<Component>& components) const {
  DateInRegion result = *this;
  for (Component component : components)
    result = result.dateAtEndOf(component);
  return result;
}

// year to nanosecond take the given value or this date's own; a key mapped to nullopt passes
// nullopt to setValue rather than keeping this date's value. Week fields are set only when given.
// A calendar that cannot resolve the fields gives nullopt.
std::optional<DateInRegion> DateInRegion::dateBySet(
    const std::map<Component, std::optional<std::int64_t>>& values) const {
  auto own = dateComponents();
  platform::DateComponents components;
  for (Component component : {Component::year, Component::month, Component::day, Component::hour,
                              Component::minute, Component::second, Component::nanosecond}) {
    auto found = values.find(component);
    components.setValue(found != values.end() ? found->second : own.value(component), component);
  }
  for (Component component : {Component::weekday, Component::weekOfYear, Component::weekdayOrdinal,
                              Component::yearForWeekOfYear}) {
    auto found = values.find(component);
    if (found != values.end()) components.setValue(found->second, component);
  }
  // Without its era a year would be read in the calendar's default era.
  components.era = own.era;
  auto date = region_.calendar().date(components, date_);
  if (!date) return std::nullopt;
  return DateInRegion(*date, region_);
}

// Each missing argument keeps this date's hour, minute or second, and the search follows the
// options' matching policy, repeated-time policy and direction.
std::optional<DateInRegion> DateInRegion::dateBySet(std::optional<std::int64_t> hour,
                                                    std::optional<std::int64_t> min,
                                                    std::optional<std::int64_t> secs,
                                                    std::optional<std::int64_t> ms,
                                                    const TimeCalculationOptions& options) const {
  const auto& calendar = region_.calendar();
  auto date = calendar.date(platform::bySettingHour, hour.value_or(this->hour()),
                            min.value_or(minute()), secs.value_or(second()), date_,
                            options.matchingPolicy, options.repeatedTimePolicy, options.direction);
  if (!date) return std::nullopt;
  // Milliseconds replace the fraction of the second: a found instant 100.7 s after 1970 with ms
  // 250 becomes 100.25.
  if (ms) {
    double whole = std::floor(date->timeIntervalSince1970());
    *date = platform::Date::fromTimeIntervalSince1970(whole + static_cast<double>(*ms) / 1000.0);
  }
  return DateInRegion(*date, region_);
}

// Fields not listed keep this date's values. Listed month and day become 1, listed time fields
// become 0, and any other listed field is ignored. The year stays, so truncating month and day of
// 15 Mar 2024 10:30 gives 1 Jan 2024 10:30.
std::optional<DateInRegion> DateInRegion::dateTruncated(const std::vector<Component>& at) const {
  auto components = dateComponents();
  for (Component component : at) {
    switch (component) {
      case Component::month:
        components.month = 1;
        break;
      case Component::day:
        components.day = 1;
        break;
      case Component::hour:
      case Component::minute:
      case Component::second:
      case Component::nanosecond:
        components.setValue(0, component);
        break;
      default:
        break;
    }
  }
  auto date = region_.calendar().date(components, date_);
  if (!date) return std::nullopt;
  return DateInRegion(*date, region_);
}

// Truncates the given field and every smaller one. From hour, 15 Mar 10:30:45 becomes 15 Mar
// 00:00:00. year and the remaining components give the date back unchanged.
std::optional<DateInRegion> DateInRegion::dateTruncated(Component from) const {
  switch (from) {
    case Component::month:
      return dateTruncated({Component::month, Component::day, Component::hour, Component::minute,
                            Component::second, Component::nanosecond});
    case Component::day:
      return dateTruncated({Component::day, Component::hour, Component::minute, Component::second,
                            Component::nanosecond});
    case Component::hour:
      return dateTruncated(
          {Component::hour, Component::minute, Component::second, Component::nanosecond});
    case Component::minute:
      return dateTruncated({Component::minute, Component::second, Component::nanosecond});
    case Component::second:
      return dateTruncated({Component::second, Component::nanosecond});
    case Component::nanosecond:
      return dateTruncated({Component::nanosecond});
    default:
      return *this;
  }
}

DateInRegion DateInRegion::dateRoundedAt(const RoundDateMode& mode) const {
  enum class Kind { nearest, ceil, floor };
  // Each mode becomes a direction and a step in minutes. The final return covers toFloor30Mins,
  // the only case left at that point.
  auto [kind, n] = std::visit(
      [](const auto& value) -> std::pair<Kind, std::int64_t> {
        using T = std::decay_t<decltype(value)>;
        using M = RoundDateMode;
        if constexpr (std::is_same_v<T, M::toMins>) return {Kind::nearest, value.minutes};
        if constexpr (std::is_same_v<T, M::toCeilMins>) return {Kind::ceil, value.minutes};
        if constexpr (std::is_same_v<T, M::toFloorMins>) return {Kind::floor, value.minutes};
        if constexpr (std::is_same_v<T, M::to5Mins>) return {Kind::nearest, 5};
        if constexpr (std::is_same_v<T, M::to10Mins>) return {Kind::nearest, 10};
        if constexpr (std::is_same_v<T, M::to30Mins>) return {Kind::nearest, 30};
        if constexpr (std::is_same_v<T, M::toCeil5Mins>) return {Kind::ceil, 5};
        if constexpr (std::is_same_v<T, M::toCeil10Mins>) return {Kind::ceil, 10};
        if constexpr (std::is_same_v<T, M::toCeil30Mins>) return {Kind::ceil, 30};
        if constexpr (std::is_same_v<T, M::toFloor5Mins>) return {Kind::floor, 5};
        if constexpr (std::is_same_v<T, M::toFloor10Mins>) return {Kind::floor, 10};
        return {Kind::floor, 30};
      },
      mode.value());
  // No step of zero or fewer minutes rounds anything.
  if (n <= 0) return *this;
  std::int64_t m = minute();
  std::int64_t s = second();
  // r is how far the minute lies past the last multiple of n counted from the top of the hour.
  std::int64_t r = m % n;
  // The choice between up and down looks at the minute's last digit, not at the step.
  if (kind == Kind::nearest) kind = m % 10 >= 5 ? Kind::ceil : Kind::floor;
  std::int64_t minuteLength = static_cast<std::int64_t>(*unitLength(Component::minute));
  // Rounding up adds what is left of the step minus the seconds already gone; rounding down takes
  // off r minutes and the seconds. If unitLength gives 60, with n=15 at 10:07:20 r is 7, so ceil
  // adds 8*60-20 = 460 s to reach 10:15:00, and floor adds -(420+20) s to reach 10:00:00.
  std::int64_t shift = kind == Kind::ceil ? (n - r) * minuteLength - s : -(r * minuteLength + s);
  // Sub-second parts are not included in the shift, and a failed addition gives this date back.
  return dateByAdding(shift, Component::second);
}

// Each related type is worked out from this date. Failed lookups give this date back, and a
// missing daylight-saving transition keeps this instant.
DateInRegion DateInRegion::dateAt(const DateRelatedType& type) const {
  using T = DateRelatedType;
  const platform::Calendar& calendar = region_.calendar();
  auto startOf = [](const DateInRegion& date, Component unit) { return date.dateAtStartOf(unit); };
  auto nextTransition = [&] {
    auto transition = region_.timeZone().nextDaylightSavingTimeTransition(date_);
    return DateInRegion(transition.value_or(date_), region_);
  };
  return std::visit(
      [&](const auto& value) -> DateInRegion {
        using C = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<C, T::nearestMinute>) {
          std::int64_t n = value.minute;
          if (n <= 0) return *this;
          // Rounds half up to a multiple of n, keeping the seconds: with n=15 and minute 38,
          // (38+7)/15*15 = 45.
          return dateBySet({{Component::minute, (minute() + n / 2) / n * n}}).value_or(*this);
        } else if constexpr (std::is_same_v<C, T::nearestHour>) {
          std::int64_t n = value.hour;
          if (n <= 0) return *this;
          // The hour is rounded the same way and the minute is set to 0, while the seconds stay as
          // they are.
          return dateBySet({{Component::hour, (hour() + n / 2) / n * n}, {Component::minute, 0}})
              .value_or(*this);
        } else if constexpr (std::is_same_v<C, T::nextWeekday>) {
          // Weeks from Monday, in this date's own zone and locale.
          platform::Calendar mondayFirst = calendar;
          mondayFirst.setFirstWeekday(2);
          platform::DateComponents matching;
          matching.weekday = value.weekday.rawValue();
          // Only the weekday is matched here, unlike nextWeekday below, which also matches the
          // hour, minute and second.
          auto found = searchForward(mondayFirst, date_, matching);
          return DateInRegion(found.value_or(date_), region_);
        } else if constexpr (std::is_same_v<C, T::startOfDay>) {
          return DateInRegion(calendar.startOfDay(date_), region_);
        } else if constexpr (std::is_same_v<C, T::endOfDay>) {
          // The next day's start minus one second, so the end is 23:59:59 with no fraction, unlike
          // dateAtEndOf.
          return dateByAdding(1, Component::day)
              .dateAt(T::startOfDay{})
              .dateByAdding(-1, Component::second);
        } else if constexpr (std::is_same_v<C, T::startOfWeek>) {
          // The week unit's start: a date made from the week fields alone lands centuries away
          // in calendars whose week-year ICU counts apart (the Chinese one).
          return startOf(*this, Component::weekOfYear);
        } else if constexpr (std::is_same_v<C, T::endOfWeek>) {
          // Seven days after the week's start, minus one second.
          return dateAt(T::startOfWeek{})
              .dateByAdding(7, Component::day)
              .dateByAdding(-1, Component::second);
        } else if constexpr (std::is_same_v<C, T::startOfMonth>) {
          // Day 1 at midnight of this month; nanosecond is cleared too, so no fraction is left.
          return dateBySet({{Component::day, 1},
                            {Component::hour, 0},
                            {Component::minute, 0},
                            {Component::second, 0},
                            {Component::nanosecond, 0}})
              .value_or(*this);
        } else if constexpr (std::is_same_v<C, T::endOfMonth>) {
          // Moves forward the days left in the month, then to that day's last millisecond: from 10
          // Apr in a 30-day month it moves 20 days and ends at 30 Apr 23:59:59.999.
          return dateByAdding(daysInMonth() - day(), Component::day).dateAtEndOf(Component::day);
        } else if constexpr (std::is_same_v<C, T::tomorrow>) {
          return dateByAdding(1, Component::day);
        } else if constexpr (std::is_same_v<C, T::tomorrowAtStart>) {
          return startOf(dateByAdding(1, Component::day), Component::day);
        } else if constexpr (std::is_same_v<C, T::yesterday>) {
          return dateByAdding(-1, Component::day);
        } else if constexpr (std::is_same_v<C, T::yesterdayAtStart>) {
          return startOf(dateByAdding(-1, Component::day), Component::day);
        } else if constexpr (std::is_same_v<C, T::nextDSTDate> ||
                             std::is_same_v<C, T::nextDSTTransition>) {
          // Both types give the same result: the zone's next transition after this instant.
          return nextTransition();
        } else if constexpr (std::is_same_v<C, T::prevMonth> || std::is_same_v<C, T::nextMonth>) {
          std::int64_t step = std::is_same_v<C, T::nextMonth> ? 1 : -1;
          // Adds or subtracts a month, then goes to that month's start and to the start of that
          // day, giving midnight on the first of the month.
          return startOf(startOf(dateByAdding(step, Component::month), Component::month),
                         Component::day);
        } else if constexpr (std::is_same_v<C, T::prevWeek> || std::is_same_v<C, T::nextWeek>) {
          std::int64_t step = std::is_same_v<C, T::nextWeek> ? 1 : -1;
          // The week's start follows the region calendar's own first weekday, not the Monday-first
          // copy used for nextWeekday.
          return startOf(startOf(dateByAdding(step, Component::weekOfYear), Component::weekOfYear),
                         Component::day);
        } else {
          static_assert(std::is_same_v<C, T::nextYear> || std::is_same_v<C, T::prevYear>);
          std::int64_t step = std::is_same_v<C, T::nextYear> ? 1 : -1;
          // Midnight at the start of the next or previous year.
          return startOf(dateByAdding(step, Component::year), Component::year);
        }
      },
      type.value());
}

// The weekday is matched together with this hour, minute and second, so the result keeps the clock
// time. With no match the result is this date.
DateInRegion DateInRegion::nextWeekday(WeekDay weekday) const {
  platform::DateComponents matching;
  matching.weekday = weekday.rawValue();
  matching.hour = hour();
  matching.minute = minute();
  matching.second = second();
  auto found = searchForward(region_.calendar(), date_, matching);
  return DateInRegion(found.value_or(date_), region_);
}

// With no month, only the day and the time are matched: from 20 Mar, day 15 finds 15 Apr at the
// same clock time.
DateInRegion DateInRegion::nextDate(std::int64_t day, std::optional<std::int64_t> month) const {
  platform::DateComponents matching;
  matching.day = day;
  matching.month = month;
  matching.hour = hour();
  matching.minute = minute();
  matching.second = second();
  auto found = searchForward(region_.calendar(), date_, matching);
  return DateInRegion(found.value_or(date_), region_);
}

DateInRegion DateInRegion::dateAt(std::int64_t dayOfMonth, std::optional<std::int64_t> monthNumber,
                                  std::optional<std::int64_t> yearNumber) const {
  // A year the caller gives is read with no era; without one, this date's own year and era are
  // both kept.
  return dayInEra(dayOfMonth, monthNumber, yearNumber.value_or(year()),
                  yearNumber ? std::nullopt : std::optional(era()));
}

DateInRegion DateInRegion::dayInEra(std::int64_t dayOfMonth,
                                    std::optional<std::int64_t> monthNumber,
                                    std::int64_t yearNumber,
                                    std::optional<std::int64_t> eraNumber) const {
  platform::DateComponents components;
  // This date's own year counts within its era: without one the calendar reads it in its
  // current era (Heisei 30 would become Reiwa 30). A year the caller gives is read as given.
  components.era = eraNumber;
  components.year = yearNumber;
  components.month = monthNumber.value_or(month());
  components.day = dayOfMonth;
  components.hour = hour();
  components.minute = minute();
  components.second = second();
  components.nanosecond = nanosecond();
  components.timeZone = region_.timeZone();
  components.calendar = region_.calendar();
  // No reference date is passed, so the components must place the date by themselves. A failure
  // gives this date back.
  auto date = region_.calendar().date(components);
  if (!date) return *this;
  return DateInRegion(*date, region_);
}

DateInRegion DateInRegion::dateAt(std::int64_t weekdayOrdinal, WeekDay weekday,
                                  std::optional<std::int64_t> monthNumber,
                                  std::optional<std::int64_t> yearNumber) const {
  return weekdayInEra(weekdayOrdinal, weekday, monthNumber, yearNumber.value_or(year()),
                      yearNumber ? std::nullopt : std::optional(era()));
}

DateInRegion DateInRegion::weekdayInEra(std::int64_t weekdayOrdinal, WeekDay weekday,
                                        std::optional<std::int64_t> monthNumber,
                                        std::int64_t yearNumber,
                                        std::optional<std::int64_t> eraNumber) const {
  // Starts on day 1 of the month. For the 2nd Tuesday when the 1st is a Thursday, steps is 2,
  // giving the 6th and then the 13th. When day 1 already falls on the weekday, it counts as the
  // first and one step fewer is taken. An ordinal of 0 or less takes no steps.
  DateInRegion date = dayInEra(1, monthNumber, yearNumber, eraNumber);
  std::int64_t steps = weekdayOrdinal;
  if (date.weekday() == weekday.rawValue()) --steps;
  for (std::int64_t i = 0; i < steps; ++i)
    date = date.nextWeekday(weekday);
  return date;
}

DateInRegion DateInRegion::nextDate(std::int64_t weekdayOrdinal, WeekDay weekday,
                                    std::optional<std::int64_t> monthNumber) const {
  // Finds the occurrence in this year. If it is not later than this date, the next month is tried
  // when no month was given, otherwise the same month a year on.
  DateInRegion date = dateAt(weekdayOrdinal, weekday, monthNumber, std::nullopt);
  if (date > *this) return date;
  if (!monthNumber) return dateAt(weekdayOrdinal, weekday, month() + 1, std::nullopt);
  // The year after this date's own, in its era.
  return weekdayInEra(weekdayOrdinal, weekday, monthNumber, year() + 1, era());
}

DateInRegion DateInRegion::dateAfter(std::int64_t weeks, WeekDay on) const {
  // After adding the weeks, a target earlier in the week than the landed day first steps back a
  // week, so nextWeekday finds it within the landed week. Example: landing on a Wednesday with
  // Monday as the target gives the Monday two days before.
  DateInRegion date = dateByAdding(weeks, Component::weekOfMonth);
  if (date.weekday() == on.rawValue()) return date;
  if (on.rawValue() < date.weekday()) date = date.dateByAdding(-1, Component::weekOfMonth);
  return date.nextWeekday(on);
}

std::vector<DateInRegion> DateInRegion::datesForWeekday(WeekDay weekday, std::int64_t inMonth,
                                                        std::int64_t ofYear, const Region& region) {
  // Midnight on the 1st of the month; an empty list if that date cannot be built.
  auto first = fromNumbers(ofYear, inMonth, 1, 0, 0, 0, 0, region);
  if (!first) return {};
  // Runs from the 1st to the month's last day at 23:59:59.999, so a start of day on the last day
  // still falls inside the range.
  return datesForWeekday(weekday, *first, first->dateAt(DateRelatedType::endOfMonth{}), region);
}

std::int64_t DateInRegion::monthDays() const {
  // The number of days in the month holding this date, or 0 when the calendar gives no range.
  auto days = region_.calendar().range(Component::day, Component::month, date_);
  return days ? days->count() : 0;
}

DateInRegion DateInRegion::convertTo(const std::optional<CalendarConvertible>& calendar,
                                     const std::optional<ZoneConvertible>& timezone,
                                     const std::optional<LocaleConvertible>& locale) const {
  platform::Calendar base = calendar ? calendar->toCalendar() : region_.calendar();
  // With no zone given, the zone comes from the chosen calendar, so a new calendar brings its own
  // zone rather than this date's.
  platform::TimeZone zone = timezone ? timezone->toTimezone() : base.timeZone();
  // A calendar given without a locale takes this date's.
  platform::Locale chosen = locale ? locale->toLocale() : base.locale().value_or(region_.locale());
  // The instant stays the same; only the region used to read it changes.
  return DateInRegion(date_, Region(base, zone, chosen));
}

std::optional<DateInRegion> operator+(const DateInRegion& date,
                                      const platform::DateComponents& components) {
  return date.adding(components);
}

std::optional<DateInRegion> operator-(const DateInRegion& date,
                                      const platform::DateComponents& components) {
  // Subtraction adds the negated components, and a negation that fails gives nullopt.
  auto negative = negated(components);
  if (!negative) return std::nullopt;
  return date.adding(*negative);
}

std::optional<DateInRegion> operator+(const DateInRegion& date, const ComponentValues& values) {
  // Values that do not form date components give nullopt.
  auto components = dateComponents(values);
  if (!components) return std::nullopt;
  return date.adding(*components);
}

std::optional<DateInRegion> operator-(const DateInRegion& date, const ComponentValues& values) {
  // Values that cannot be negated give nullopt; otherwise the negated values are added through the
  // + operator above.
  auto negative = negated(values);
  if (!negative) return std::nullopt;
  return date + *negative;
}

}  // namespace almanac
