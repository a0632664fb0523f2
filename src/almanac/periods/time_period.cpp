/*
 * Measures, compares and shifts periods whose bounds come from `start()` and `end()`, either of
 * which may be missing. A missing bound makes spans and distances the largest double, counts the
 * largest integer, and relations `none`. Component counts come from the start's calendar, and only
 * when that calendar can place both bounds. `move`, `extend` and `reduce` change the period in
 * place through `setStart`/`setEnd`. The `TimePeriod` methods build new shared periods instead and
 * give nullptr when calendar arithmetic on a bound fails.
 */
#include "almanac/periods/time_period.h"

#include <cmath>
#include <limits>

#include "almanac/date_components_arithmetic.h"

namespace almanac {
namespace {

using Component = platform::Calendar::Component;

// Returned by `timeSpan` and `distanceTo` when any bound involved is missing.
constexpr double unboundedSpan = std::numeric_limits<double>::max();
// Returned by `duration` when the calendar gives no count for the component.
constexpr std::int64_t uncountable = std::numeric_limits<std::int64_t>::max();

// A new date at the instant plus the seconds, in the date's region, without its formatter.
DateInRegion newDate(const DateInRegion& date, double seconds) {
  return DateInRegion(date.date() + seconds, date.region());
}

std::optional<DateInRegion> newDate(const std::optional<DateInRegion>& date, double seconds) {
  if (!date) return std::nullopt;
  return newDate(*date, seconds);
}

// Only the instant moves; the region and the attached formatter stay.
std::optional<DateInRegion> movedInPlace(std::optional<DateInRegion> date, double seconds) {
  // An empty optional comes back empty, so an open side stays open.
  if (date) date->addTimeInterval(seconds);
  return date;
}

bool sameInstant(const DateInRegion& a, const DateInRegion& b) {
  // Exact comparison of the seconds since 1970, with no tolerance.
  return a.timeIntervalSince1970() == b.timeIntervalSince1970();
}

// Whether the calendar can place the instant at all: beyond its range it would clamp or wrap
// the date and count from a wrong one.
bool calendarReaches(const DateInRegion& date) {
  return date.calendar().dateInterval(Component::second, date.date()).has_value();
}

// The overlap test shared by both forms of `sharesTimeWith`; both periods bounded.
bool overlaps(const DateInRegion& sStart, const DateInRegion& sEnd, const DateInRegion& pStart,
              const DateInRegion& pEnd) {
  // True when the other period crosses this one's start, lies within it (bounds inclusive), or
  // crosses its end. For this [10,20] and the other [20,30], all three tests fail: periods that
  // only touch do not share time.
  if (pStart < sStart && pEnd > sStart) return true;
  if (pStart >= sStart && pEnd <= sEnd) return true;
  return pStart < sEnd && pEnd > sEnd;
}

}  // namespace

double TimePeriodProtocol::timeSpan() const {
  auto s = start();
  auto e = end();
  if (!s || !e) return unboundedSpan;
  // The absolute value, so bounds given in reverse order still give a positive span.
  return std::fabs(e->timeIntervalSince1970() - s->timeIntervalSince1970());
}

std::int64_t TimePeriodProtocol::duration(Component component) const {
  return difference(component).value_or(uncountable);
}

std::int64_t TimePeriodProtocol::durationInYears() const {
  return duration(Component::year);
}
std::int64_t TimePeriodProtocol::durationInMonths() const {
  return duration(Component::month);
}
std::int64_t TimePeriodProtocol::durationInWeeks() const {
  // Weeks are counted with the week-of-month component.
  return duration(Component::weekOfMonth);
}
std::int64_t TimePeriodProtocol::durationInDays() const {
  return duration(Component::day);
}
std::int64_t TimePeriodProtocol::durationInHours() const {
  return duration(Component::hour);
}
std::int64_t TimePeriodProtocol::durationInMinutes() const {
  return duration(Component::minute);
}
std::int64_t TimePeriodProtocol::durationInSeconds() const {
  return duration(Component::second);
}

std::optional<platform::DateComponents> TimePeriodProtocol::componentsBetweenBounds(
    const platform::Calendar::ComponentSet& components) const {
  auto s = start();
  auto e = end();
  // Both bounds must exist and be placeable by their calendars; the count uses the start's
  // calendar for both.
  if (!s || !e || !calendarReaches(*s) || !calendarReaches(*e)) return std::nullopt;
  return s->calendar().dateComponents(components, s->date(), e->date());
}

std::optional<std::int64_t> TimePeriodProtocol::difference(Component component) const {
  auto components = componentsBetweenBounds({component});
  if (!components) return std::nullopt;
  auto value = components->value(component);
  // A component the calendar leaves out, or sets to the undefined marker, is no count.
  if (!value || *value == platform::DateComponents::undefined) return std::nullopt;
  return value;
}

bool TimePeriodProtocol::isInstant(double tolerance) const {
  auto s = start();
  auto e = end();
  if (!s || !e) return false;
  // The tolerance is inclusive, and a period missing a bound is never an instant.
  return tolerance >= std::fabs(s->timeIntervalSince1970() - e->timeIntervalSince1970());
}

TimePeriodRelation TimePeriodProtocol::relationToPeriod(const TimePeriodProtocol& other) const {
  using R = TimePeriodRelation;
  auto sStart = start();
  auto sEnd = end();
  auto pStart = other.start();
  auto pEnd = other.end();
  if (!sStart || !sEnd || !pStart || !pEnd) return R::none;
  // Not earlier rather than later or equal, so that an instant that is not a number also
  // makes the period unrelated.
  if (!(*sStart < *sEnd) || !(*pStart < *pEnd)) return R::none;

  const DateInRegion& ss = *sStart;
  const DateInRegion& se = *sEnd;
  const DateInRegion& ps = *pStart;
  const DateInRegion& pe = *pEnd;
  // The tests run in this order, and each assumes every earlier one failed. For this [10,20] and
  // the other [5,15]: 15 is not before 10 and not equal to it, then 5 < 10 and 15 < 20 give
  // `startInside`.
  if (pe < ss) return R::after;
  if (sameInstant(pe, ss)) return R::startTouching;
  if (ps < ss && pe < se) return R::startInside;
  if (sameInstant(ps, ss) && pe > se) return R::insideStartTouching;
  if (sameInstant(ps, ss) && pe < se) return R::enclosingStartTouching;
  if (ps > ss && pe < se) return R::enclosing;
  if (ps > ss && sameInstant(pe, se)) return R::enclosingEndTouching;
  if (sameInstant(ps, ss) && sameInstant(pe, se)) return R::exactMatch;
  if (ps < ss && pe > se) return R::inside;
  if (ps < ss && sameInstant(pe, se)) return R::insideEndTouching;
  if (ps < se && pe > se) return R::endInside;
  if (sameInstant(ps, se) && pe > se) return R::endTouching;
  if (ps > se) return R::before;
  return R::none;
}

bool TimePeriodProtocol::liesBefore(const TimePeriodProtocol& other) const {
  return relationToPeriod(other) == TimePeriodRelation::before;
}

bool TimePeriodProtocol::liesAfter(const TimePeriodProtocol& other) const {
  return relationToPeriod(other) == TimePeriodRelation::after;
}

// True only for the `before` and `after` relations.
bool TimePeriodProtocol::isSeparatedFrom(const TimePeriodProtocol& other) const {
  return liesBefore(other) || liesAfter(other);
}

bool TimePeriodProtocol::isNotSeparatedFrom(const TimePeriodProtocol& other) const {
  // Every other relation counts, including `none` from a missing or empty period, so such periods
  // are never separated.
  auto relation = relationToPeriod(other);
  return relation != TimePeriodRelation::after && relation != TimePeriodRelation::before;
}

double TimePeriodProtocol::distanceTo(const TimePeriodProtocol& other) const {
  auto sStart = start();
  auto sEnd = end();
  auto pStart = other.start();
  auto pEnd = other.end();
  if (!sStart || !sEnd || !pStart || !pEnd) return unboundedSpan;
  // This is the gap from the earlier period's end to the later one's start. Periods that touch or
  // overlap are at distance 0.
  if (*sEnd < *pStart) return std::fabs(pStart->timeIntervalSince(*sEnd));
  if (*pEnd < *sStart) return std::fabs(sStart->timeIntervalSince(*pEnd));
  return 0;
}

bool TimePeriodProtocol::liesWithin(const TimePeriodProtocol& other) const {
  auto sStart = start();
  auto sEnd = end();
  auto pStart = other.start();
  auto pEnd = other.end();
  if (!sStart || !sEnd || !pStart || !pEnd) return false;
  // Inclusive on both sides, so equal bounds still lie within.
  return *pStart <= *sStart && *pEnd >= *sEnd;
}

bool TimePeriodProtocol::includesDate(const DateInRegion& date, IntervalType intervalType) const {
  auto s = start();
  auto e = end();
  if (!s || !e) return false;
  // A closed interval includes both bounds; any other interval type excludes them.
  if (intervalType == IntervalType::closed) return *s <= date && date <= *e;
  return *s < date && date < *e;
}

bool TimePeriodProtocol::sharesTimeWith(const TimePeriodProtocol& other) const {
  return sharesTimeWithBounded(other);
}

bool TimePeriodProtocol::sharesTimeWithBounded(const TimePeriodProtocol& other) const {
  auto sStart = start();
  auto sEnd = end();
  auto pStart = other.start();
  auto pEnd = other.end();
  if (!sStart || !sEnd || !pStart || !pEnd) return false;
  return overlaps(*sStart, *sEnd, *pStart, *pEnd);
}

bool TimePeriodProtocol::hasSameBounds(const TimePeriodProtocol& other) const {
  auto same = [](const std::optional<DateInRegion>& a, const std::optional<DateInRegion>& b) {
    // A side open in both periods counts as the same; open in only one of them does not.
    if (!a || !b) return !a && !b;
    return sameInstant(*a, *b);
  };
  return same(start(), other.start()) && same(end(), other.end());
}

void TimePeriodProtocol::move(double seconds) {
  // Only defined bounds move; each keeps its region and formatter.
  if (hasDefinedStart()) setStart(movedInPlace(start(), seconds));
  if (hasDefinedEnd()) setEnd(movedInPlace(end(), seconds));
}

void TimePeriodProtocol::extend(double seconds, TimePeriodAnchor anchor) {
  switch (anchor) {
    case TimePeriodAnchor::beginning:
      // Anchored at the beginning, the start stays and the end moves by `seconds`.
      if (hasDefinedEnd()) setEnd(movedInPlace(end(), seconds));
      return;
    case TimePeriodAnchor::center:
      // Each side moves by half, so 10 s widens [100,200] to [95,205]; the bounds are rebuilt as
      // new dates.
      if (hasDefinedStart()) setStart(newDate(start(), -seconds / 2));
      if (hasDefinedEnd()) setEnd(newDate(end(), seconds / 2));
      return;
    case TimePeriodAnchor::end:
      // Anchored at the end, only the start moves, earlier by `seconds`.
      if (hasDefinedStart()) setStart(movedInPlace(start(), -seconds));
      return;
  }
}

void TimePeriodProtocol::reduce(double seconds, TimePeriodAnchor anchor) {
  switch (anchor) {
    case TimePeriodAnchor::beginning:
      // The mirror of `extend`: the same anchors, with the bounds moving towards each other.
      if (hasDefinedEnd()) setEnd(movedInPlace(end(), -seconds));
      return;
    case TimePeriodAnchor::center:
      if (hasDefinedStart()) setStart(movedInPlace(start(), seconds / 2));
      if (hasDefinedEnd()) setEnd(movedInPlace(end(), -seconds / 2));
      return;
    case TimePeriodAnchor::end:
      if (hasDefinedStart()) setStart(movedInPlace(start(), seconds));
      return;
  }
}

std::shared_ptr<TimePeriod> TimePeriod::fromStart(const DateInRegion& start, double seconds) {
  // A negative `seconds` gives an end before the start.
  return std::make_shared<TimePeriod>(start, newDate(start, seconds));
}

std::shared_ptr<TimePeriod> TimePeriod::fromEnd(const DateInRegion& end, double seconds) {
  return std::make_shared<TimePeriod>(newDate(end, -seconds), end);
}

std::shared_ptr<TimePeriod> TimePeriod::fromStart(const DateInRegion& start,
                                                  const platform::DateComponents& components) {
  auto end = start.adding(components);
  // Nullptr when the calendar cannot add the components to the start.
  if (!end) return nullptr;
  return std::make_shared<TimePeriod>(start, std::move(end));
}

std::shared_ptr<TimePeriod> TimePeriod::fromEnd(const DateInRegion& end,
                                                const platform::DateComponents& components) {
  // The end minus the components is found by adding their negation; either step failing gives
  // nullptr.
  auto back = negated(components);
  if (!back) return nullptr;
  auto start = end.adding(*back);
  if (!start) return nullptr;
  return std::make_shared<TimePeriod>(std::move(start), end);
}

std::shared_ptr<TimePeriod> TimePeriod::widestPeriod() {
  // From the distant past to the distant future, as `DateInRegion` defines them.
  return std::make_shared<TimePeriod>(DateInRegion::distantPast(), DateInRegion::distantFuture());
}

std::shared_ptr<TimePeriod> TimePeriod::moved(double seconds) const {
  // Open sides stay open, since `newDate` passes an empty optional through.
  return std::make_shared<TimePeriod>(newDate(start(), seconds), newDate(end(), seconds));
}

std::shared_ptr<TimePeriod> TimePeriod::moved(const platform::DateComponents& components) const {
  const std::optional<DateInRegion> from = start();
  const std::optional<DateInRegion> to = end();
  std::optional<DateInRegion> movedStart;
  std::optional<DateInRegion> movedEnd;
  if (from) {
    movedStart = from->adding(components);
    // If either bound cannot be moved, there is no period at all; a missing bound stays missing.
    if (!movedStart) return nullptr;
  }
  if (to) {
    movedEnd = to->adding(components);
    if (!movedEnd) return nullptr;
  }
  return std::make_shared<TimePeriod>(std::move(movedStart), std::move(movedEnd));
}

std::shared_ptr<TimePeriod> TimePeriod::extended(double seconds, TimePeriodAnchor anchor) const {
  switch (anchor) {
    case TimePeriodAnchor::beginning:
      // Only the end moves, later by `seconds`.
      return std::make_shared<TimePeriod>(start(), newDate(end(), seconds));
    case TimePeriodAnchor::center:
      // Unlike `extend`, each bound moves by the full `seconds`: [10,20] extended by 5 becomes
      // [5,25].
      return std::make_shared<TimePeriod>(newDate(start(), -seconds), newDate(end(), seconds));
    case TimePeriodAnchor::end:
      break;
  }
  // Reached for the end anchor: the start moves earlier and the end stays.
  return std::make_shared<TimePeriod>(newDate(start(), -seconds), end());
}

std::shared_ptr<TimePeriod> TimePeriod::reduced(double seconds, TimePeriodAnchor anchor) const {
  switch (anchor) {
    case TimePeriodAnchor::beginning:
      // Only the end moves, earlier by `seconds`.
      return std::make_shared<TimePeriod>(start(), newDate(end(), -seconds));
    case TimePeriodAnchor::center:
      // Each bound moves inwards by half: [10,20] reduced by 4 becomes [12,18].
      return std::make_shared<TimePeriod>(newDate(start(), seconds / 2),
                                          newDate(end(), -seconds / 2));
    case TimePeriodAnchor::end:
      break;
  }
  // Reached for the end anchor: the start moves later by `seconds` and the end stays.
  return std::make_shared<TimePeriod>(newDate(start(), seconds), end());
}

}  // namespace almanac
