/*
 * Keeps a list of shared periods together with the collection's own start and end, which it
 * updates incrementally on append or insert and recomputes from scratch on removal. Sorting builds
 * a "comes before" function from the sort type, stable-sorts a copy of the list and installs the
 * result. The query helpers return new collections that hold the same period objects. Their bounds
 * stay absent, because they are built through the constructor rather than by appending.
 */
#include "almanac/periods/time_period_collection.h"

#include "almanac/periods/stable_merge_sort.h"

namespace almanac {
namespace {

using Bound = std::optional<DateInRegion> (TimePeriodProtocol::*)() const;

// Without the bound before with it; both without, or both with and tied, neither first.
TimePeriodCollection::Comparator byBound(Bound bound, SortMode mode) {
  // With no date, a period goes first: two periods without one tie, and a period that has one
  // never precedes one that lacks it, whichever direction is chosen.
  return [bound, descending = mode == SortMode::descending](const TimePeriodProtocol& a,
                                                            const TimePeriodProtocol& b) {
    auto aDate = (a.*bound)();
    auto bDate = (b.*bound)();
    if (!aDate) return bDate.has_value();
    if (!bDate) return false;
    // Dated periods are compared by seconds since 1970, with the direction applied inside
    // `numberBefore`.
    return periods_detail::numberBefore(aDate->timeIntervalSince1970(),
                                        bDate->timeIntervalSince1970(), descending);
  };
}

std::shared_ptr<TimePeriodCollection> query(
    const std::vector<TimePeriodPointer>& periods,
    const std::function<bool(const TimePeriodProtocol&)>& isIncluded) {
  // Periods are collected in list order, and the constructor leaves the answer's bounds absent.
  std::vector<TimePeriodPointer> found;
  for (const auto& period : periods) {
    if (isIncluded(*period)) found.push_back(period);
  }
  return std::make_shared<TimePeriodCollection>(std::move(found));
}

}  // namespace

TimePeriodCollection::Comparator TimePeriodCollection::comparator(const SortType& type) {
  if (auto s = type.as<SortType::start>()) return byBound(&TimePeriodProtocol::start, s->mode);
  if (auto e = type.as<SortType::end>()) return byBound(&TimePeriodProtocol::end, e->mode);
  if (auto d = type.as<SortType::duration>()) {
    return [descending = d->mode == SortMode::descending](const TimePeriodProtocol& a,
                                                          const TimePeriodProtocol& b) {
      return periods_detail::numberBefore(a.timeSpan(), b.timeSpan(), descending);
    };
  }
  // The variant has only these four cases and the first three have returned, so this pointer is
  // not null.
  return type.as<SortType::custom>()->comesBefore;
}

void TimePeriodCollection::appendPeriod(const TimePeriodPointer& period) {
  if (!period) return;
  // The period is pushed before widening, so in `widenBounds` a count of 1 identifies the first
  // period.
  list().push_back(period);
  widenBounds(*period);
}

void TimePeriodCollection::appendPeriods(const std::vector<TimePeriodPointer>& periods) {
  for (const auto& period : periods) {
    if (!period) continue;
    list().push_back(period);
    widenBounds(*period);
  }
}

void TimePeriodCollection::appendGroup(const TimePeriodGroup& group) {
  for (const auto& period : group.makeIterator()) {
    if (!period) continue;
    list().push_back(period);
    widenBounds(*period);
  }
}

// An index equal to the count is accepted and appends at the end; for example, with 3 periods,
// index 3 inserts last and index 4 is refused.
bool TimePeriodCollection::insertPeriod(const TimePeriodPointer& period, std::int64_t index) {
  auto& periods = list();
  if (!period || index < 0 || static_cast<std::uint64_t>(index) > periods.size()) return false;
  periods.insert(periods.begin() + static_cast<std::ptrdiff_t>(index), period);
  widenBounds(*period);
  return true;
}

bool TimePeriodCollection::removePeriod(std::int64_t index) {
  auto& periods = list();
  if (index < 0 || static_cast<std::uint64_t>(index) >= periods.size()) return false;
  periods.erase(periods.begin() + static_cast<std::ptrdiff_t>(index));
  // The removed period may have supplied the earliest start or latest end, and that cannot be
  // undone incrementally, so the bounds are rebuilt from all remaining periods.
  recomputeBounds();
  return true;
}

void TimePeriodCollection::removeAllPeriods() {
  list().clear();
  recomputeBounds();
}

void TimePeriodCollection::sortPeriods(const SortType& type) {
  auto before = comparator(type);
  // The result goes to `sorted` and replaces the list only after sorting finishes, so a throwing
  // comparator leaves the list untouched. Order does not affect the earliest start or latest end,
  // so the bounds are not recomputed.
  auto sorted = periods_detail::stableMergeSorted(
      periods(),
      [&](const TimePeriodPointer& a, const TimePeriodPointer& b) { return before(*a, *b); });
  setPeriods(std::move(sorted));
}

std::shared_ptr<TimePeriodCollection> TimePeriodCollection::sortedPeriods(
    const SortType& type) const {
  // The copy shares the receiver's period objects and, built by the constructor, has absent
  // bounds.
  auto copy = std::make_shared<TimePeriodCollection>(periods());
  copy->sortPeriods(type);
  return copy;
}

std::shared_ptr<TimePeriodCollection> TimePeriodCollection::periodsWithin(
    const TimePeriodProtocol& period) const {
  return query(periods(), [&](const TimePeriodProtocol& q) { return q.liesWithin(period); });
}

std::shared_ptr<TimePeriodCollection> TimePeriodCollection::periodsIncluding(
    const DateInRegion& date) const {
  return query(periods(), [&](const TimePeriodProtocol& q) {
    return q.includesDate(date, IntervalType::closed);
  });
}

std::shared_ptr<TimePeriodCollection> TimePeriodCollection::periodsNotSeparatedFrom(
    const TimePeriodProtocol& period) const {
  return query(periods(),
               [&](const TimePeriodProtocol& q) { return q.isNotSeparatedFrom(period); });
}

std::shared_ptr<TimePeriodCollection> TimePeriodCollection::periodsSharingTimeWith(
    const TimePeriodProtocol& period) const {
  // This uses the bounded variant, so a period that lacks a bound is never included.
  return query(periods(),
               [&](const TimePeriodProtocol& q) { return q.sharesTimeWithBounded(period); });
}

std::shared_ptr<TimePeriodCollection> TimePeriodCollection::selectPeriods(
    const Predicate& isIncluded) const {
  auto selection = std::make_shared<TimePeriodCollection>();
  for (const auto& period : periods()) {
    // The predicate receives the shared pointer, and `appendPeriod` keeps the selection's bounds
    // current.
    if (isIncluded(period)) selection->appendPeriod(period);
  }
  return selection;
}

void TimePeriodCollection::widenBounds(const TimePeriodProtocol& period) {
  // For the first period the collection's bounds are still absent, and `earlierOf` would then keep
  // them absent, so the period's bounds are copied directly.
  if (numberOfPeriods() == 1) {
    setStart(period.start());
    setEnd(period.end());
    return;
  }
  // An absent start or end in any period makes the corresponding collection bound absent, and it
  // stays that way for later appends.
  setStart(earlierOf(start(), period.start()));
  setEnd(laterOf(end(), period.end()));
}

void TimePeriodCollection::recomputeBounds() {
  const auto& periods = list();
  if (periods.empty()) {
    setStart(std::nullopt);
    setEnd(std::nullopt);
    return;
  }
  // The fold is seeded from the first period, because seeding from absent bounds would make
  // `earlierOf` and `laterOf` answer absent.
  setStart(periods.front()->start());
  setEnd(periods.front()->end());
  for (std::size_t i = 1; i < periods.size(); ++i) {
    setStart(earlierOf(start(), periods[i]->start()));
    setEnd(laterOf(end(), periods[i]->end()));
  }
}

std::optional<DateInRegion> TimePeriodCollection::earlierOf(
    const std::optional<DateInRegion>& a, const std::optional<DateInRegion>& b) const {
  if (!a || !b) return std::nullopt;
  // `<=` keeps `a` on a tie. For example, with a at 10:00 and b at 09:00 the answer is b.
  return *a <= *b ? a : b;
}

std::optional<DateInRegion> TimePeriodCollection::laterOf(
    const std::optional<DateInRegion>& a, const std::optional<DateInRegion>& b) const {
  if (!a || !b) return std::nullopt;
  return *a >= *b ? a : b;
}

}  // namespace almanac
