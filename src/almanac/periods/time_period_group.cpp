/*
 * Holds a list of shared periods from which null pointers are removed on every replacement or
 * in-place edit. It offers read-only traversal: indexed access, filtering, iteration, splitting
 * into runs at separators, and an equality that ignores order by start. Traversals work on the
 * list returned by `periods()`.
 */
#include "almanac/periods/time_period_group.h"

#include <algorithm>

#include "almanac/periods/stable_merge_sort.h"

namespace almanac {
namespace {

std::vector<TimePeriodPointer> withoutEmpty(std::vector<TimePeriodPointer> periods) {
  std::erase(periods, nullptr);
  return periods;
}

// No start first, then the latest start first.
bool laterStartFirst(const TimePeriodPointer& a, const TimePeriodPointer& b) {
  auto aStart = a->start();
  auto bStart = b->start();
  if (!aStart) return bStart.has_value();
  if (!bStart) return false;
  return periods_detail::numberBefore(aStart->timeIntervalSince1970(),
                                      bStart->timeIntervalSince1970(), /*descending=*/true);
}

}  // namespace

TimePeriodGroup::TimePeriodGroup(std::vector<TimePeriodPointer> periods)
    : periods_(withoutEmpty(std::move(periods))) {}

void TimePeriodGroup::setPeriods(std::vector<TimePeriodPointer> periods) {
  periods_ = withoutEmpty(std::move(periods));
}

// The caller edits the vector directly, and any null pointer it leaves is erased afterwards.
void TimePeriodGroup::modifyPeriods(
    const std::function<void(std::vector<TimePeriodPointer>&)>& change) {
  change(periods_);
  std::erase(periods_, nullptr);
}

std::optional<double> TimePeriodGroup::span() const {
  auto first = start();
  auto last = end();
  if (!first || !last) return std::nullopt;
  return last->timeIntervalSince(*first);
}

TimePeriodPointer TimePeriodGroup::period(std::int64_t index) const {
  // Negative and out-of-range indices give a null pointer rather than failing.
  if (index < 0 || static_cast<std::uint64_t>(index) >= periods_.size()) return nullptr;
  return periods_[static_cast<std::size_t>(index)];
}

std::vector<TimePeriodPointer> TimePeriodGroup::filterPeriods(const Predicate& isIncluded) const {
  std::vector<TimePeriodPointer> result;
  for (const auto& period : periods()) {
    if (isIncluded(period)) result.push_back(period);
  }
  return result;
}

void TimePeriodGroup::forEachPeriod(const Body& body) const {
  for (const auto& period : periods())
    body(period);
}

std::vector<std::vector<TimePeriodPointer>> TimePeriodGroup::splitPeriods(
    std::int64_t maxSplits, bool omittingEmptySubsequences, const Predicate& isSeparator) const {
  const auto snapshot = periods();
  std::vector<std::vector<TimePeriodPointer>> runs;
  auto runStart = snapshot.begin();
  auto appendRun = [&](auto runEnd) {
    if (runStart == runEnd && omittingEmptySubsequences) return false;
    runs.emplace_back(runStart, runEnd);
    return true;
  };
  // With no splits allowed, or an empty list, the whole list is one run. An empty list yields no
  // runs at all when empty runs are omitted.
  if (maxSplits <= 0 || snapshot.empty()) {
    appendRun(snapshot.end());
    return runs;
  }
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (!isSeparator(*it)) continue;
    // The separator belongs to neither run. An omitted empty run is not counted toward
    // `maxSplits`. For example, [A, S, S, B] with omission gives [[A], [B]], and without it gives
    // [[A], [], [B]].
    bool appended = appendRun(it);
    runStart = it + 1;
    // Once the limit is reached, everything after this separator forms the last run, separators
    // included. For example, [A, S, B, S, C] with `maxSplits` 1 gives [[A], [B, S, C]].
    if (appended && static_cast<std::int64_t>(runs.size()) == maxSplits) break;
  }
  if (runStart != snapshot.end() || !omittingEmptySubsequences) appendRun(snapshot.end());
  return runs;
}

bool operator==(const TimePeriodGroup& a, const TimePeriodGroup& b) {
  const auto aPeriods = a.periods();
  const auto bPeriods = b.periods();
  if (aPeriods.size() != bPeriods.size()) return false;
  // Both lists are stable-sorted by latest start first, so periods that share a start keep their
  // list order. For example, [(1,2), (1,3)] and [(1,3), (1,2)] compare unequal.
  auto left = periods_detail::stableMergeSorted(aPeriods, laterStartFirst);
  auto right = periods_detail::stableMergeSorted(bPeriods, laterStartFirst);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!left[i]->hasSameBounds(*right[i])) return false;
  }
  return true;
}

}  // namespace almanac
