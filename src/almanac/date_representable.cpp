/*
 * Builds every shared answer of a date from the three things its kind supplies: the instant, the
 * region and the attached formatter. Component getters read the kind's own `allComponents`
 * breakdown. Derived numbers and the day tests ask the region's calendar directly. The formatter
 * helpers take the attached formatter, else the thread's shared one, and change it in place before
 * handing it back. Differences come from the calendar's breakdown of the span between two
 * instants.
 */
#include "almanac/date_representable.h"

#include <cstdlib>

#include "almanac/date_components_arithmetic.h"
#include "almanac/date_in_region.h"
#include "almanac/formatter_cache.h"

namespace almanac {

namespace {

// The calendar week that holds the date, as the calendar finds the unit: a date made from the
// week fields alone lands in another year in calendars whose week-year ICU counts apart (the
// Chinese one).
std::optional<platform::DateInterval> weekOf(const platform::Calendar& calendar,
                                             platform::Date date) {
  return calendar.dateInterval(Component::weekOfYear, date);
}

}  // namespace

// A single calendar call fills all sixteen components, so every getter built on it reads from one
// consistent breakdown.
platform::DateComponents DateRepresentable::componentsInRegion() const {
  return calendar().dateComponents(allCalendarComponents(), date());
}

platform::Calendar DateRepresentable::calendar() const {
  return region().calendar();
}

// Read from the kind's own breakdown, so that a kind that supplies its components otherwise is
// answered from them. The breakdown holds every component asked for here.
std::int64_t DateRepresentable::component(Component component) const {
  auto value = allComponents().value(component);
  // A component missing from the breakdown stops the process instead of yielding a made-up value.
  if (!value) std::abort();
  return *value;
}

std::int64_t DateRepresentable::era() const {
  return component(Component::era);
}
std::int64_t DateRepresentable::year() const {
  return component(Component::year);
}
std::int64_t DateRepresentable::month() const {
  return component(Component::month);
}
std::int64_t DateRepresentable::day() const {
  return component(Component::day);
}
std::int64_t DateRepresentable::hour() const {
  return component(Component::hour);
}
std::int64_t DateRepresentable::minute() const {
  return component(Component::minute);
}
std::int64_t DateRepresentable::second() const {
  return component(Component::second);
}
std::int64_t DateRepresentable::nanosecond() const {
  return component(Component::nanosecond);
}
std::int64_t DateRepresentable::weekday() const {
  return component(Component::weekday);
}
std::int64_t DateRepresentable::weekdayOrdinal() const {
  return component(Component::weekdayOrdinal);
}
std::int64_t DateRepresentable::weekOfYear() const {
  return component(Component::weekOfYear);
}
std::int64_t DateRepresentable::weekOfMonth() const {
  return component(Component::weekOfMonth);
}
std::int64_t DateRepresentable::yearForWeekOfYear() const {
  return component(Component::yearForWeekOfYear);
}

std::int64_t DateRepresentable::daysInMonth() const {
  auto range = calendar().range(Component::day, Component::month, date());
  // The calendar's day range within the month, counted: February 2024 in the Gregorian calendar
  // gives 29. A date the calendar cannot place gives 0.
  return range ? range->count() : 0;
}

std::int64_t DateRepresentable::dayNumberInYear() const {
  return calendar().ordinality(Component::day, Component::year, date()).value_or(0);
}

std::int64_t DateRepresentable::millisecondsInDay() const {
  platform::Calendar cal = calendar();
  platform::Date instant = date();
  // The calendar supplies the start of the day, so a day that begins at 01:00 after a clock change
  // is counted from 01:00. For example, 01:00:05.7 on a day that began at midnight gives 3605
  // whole seconds, returned as 3605000.
  auto elapsed = cal.dateComponents({Component::second}, cal.startOfDay(instant), instant);
  return elapsed.second.value_or(0) * 1000;
}

std::int64_t DateRepresentable::roundedHour() const {
  platform::Calendar cal = calendar();
  platform::Date instant = date();
  std::int64_t minutes = minute();
  // Minute 45 gives +15 and lands on the next hour; minute 12 gives -12. Because the calendar adds
  // the minutes, 23:45 moves to 00:00 of the next day and the result is 0.
  std::int64_t shift = minutes > 29 ? 60 - minutes : -minutes;
  // If the calendar makes no date, the hour is read from the unshifted instant.
  platform::Date shifted = cal.dateByAdding(Component::minute, shift, instant).value_or(instant);
  return cal.component(Component::hour, shifted);
}

std::int64_t DateRepresentable::weekStartDay() const {
  platform::Calendar cal = calendar();
  auto week = weekOf(cal, date());
  // When the calendar finds no week interval, the instant's own day is used.
  return cal.component(Component::day, week ? week->start : date());
}

std::int64_t DateRepresentable::weekEndDay() const {
  platform::Calendar cal = calendar();
  auto week = weekOf(cal, date());
  // The interval's end is the first instant of the next week, so stepping back one millisecond
  // reads the week's last day.
  return cal.component(Component::day, week ? week->end() - 0.001 : date());
}

std::int64_t DateRepresentable::quarter() const {
  // The calendar's own rule, so that this and the components' quarter never disagree.
  return component(Component::quarter);
}

double DateRepresentable::daylightSavingOffset() const {
  return region().timeZone().daylightSavingTimeOffset(date());
}

bool DateRepresentable::fallsInToday() const {
  return calendar().isDateInToday(date());
}
bool DateRepresentable::fallsInYesterday() const {
  return calendar().isDateInYesterday(date());
}
bool DateRepresentable::fallsInTomorrow() const {
  return calendar().isDateInTomorrow(date());
}
bool DateRepresentable::fallsInWeekend() const {
  return calendar().isDateInWeekend(date());
}
bool DateRepresentable::fallsBeforeNow() const {
  // Each call reads the clock again, so two calls can answer differently for the same date.
  return date() < platform::Date::now();
}
bool DateRepresentable::fallsAfterNow() const {
  return date() > platform::Date::now();
}

std::shared_ptr<platform::DateFormatter> DateRepresentable::configured(
    const std::optional<std::string>& pattern, const Adjust& adjust) const {
  auto formatter = customFormatter();
  if (!formatter) formatter = sharedFormatter();
  // The pattern is set before `adjust` runs, so the step can still replace it. The formatter is
  // the shared or attached object, so these changes remain for its later users.
  if (pattern) formatter->setDateFormat(*pattern);
  if (adjust) adjust(*formatter);
  return formatter;
}

// The kind's own formatter, brought into the region before the caller's step runs.
std::shared_ptr<platform::DateFormatter> DateRepresentable::regionFormatter(
    const std::optional<std::string>& pattern, const Adjust& adjust) const {
  // This goes through the virtual `formatter`, so the kind chooses which formatter to use. Zone,
  // calendar and locale are set before the caller's step, which lets the step override them.
  return formatter(pattern, [this, &adjust](platform::DateFormatter& f) {
    Region own = region();
    f.setTimeZone(own.timeZone());
    f.setCalendar(own.calendar());
    f.setLocale(own.locale());
    if (adjust) adjust(f);
  });
}

std::shared_ptr<platform::DateFormatter> DateRepresentable::sharedFormatter() const {
  return sharedDateFormatter(region(), std::nullopt);
}

DateInRegion DateRepresentable::inRegion(const Region& region) const {
  // Only the instant is carried over; the result has no attached formatter.
  return DateInRegion(date(), region);
}

std::string DateRepresentable::relativeText(
    const std::optional<DateInRegion>& since,
    platform::RelativeDateTimeFormatter::DateTimeStyle dateTimeStyle,
    platform::RelativeDateTimeFormatter::UnitsStyle unitsStyle) const {
  platform::RelativeDateTimeFormatter formatter;
  formatter.setDateTimeStyle(dateTimeStyle);
  formatter.setUnitsStyle(unitsStyle);
  return formatter.localizedString(date(), since ? since->date() : platform::Date::now());
}

std::map<Component, std::int64_t> DateRepresentable::componentDifferences(
    const platform::Calendar::ComponentSet& components, const DateRepresentable& other) const {
  auto difference = calendar().dateComponents(components, date(), other.date());
  std::map<Component, std::int64_t> result;
  // Only components in the unit list can appear in the result, even if others were asked for. A
  // component is left out when the calendar left it unset or marked it undefined.
  for (Component unit : componentUnitList()) {
    auto value = difference.value(unit);
    if (value && *value != platform::DateComponents::undefined) result[unit] = *value;
  }
  return result;
}

std::optional<std::int64_t> DateRepresentable::componentDifference(
    Component component, const DateRepresentable& other) const {
  // Empty when the calendar leaves that component unset in the breakdown.
  return calendar().dateComponents({component}, date(), other.date()).value(component);
}

}  // namespace almanac
