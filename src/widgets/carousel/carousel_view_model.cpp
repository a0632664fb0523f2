/*
 * Implements the carousel's state changes, which all run through setActiveIndex. It maps a
 * laid-out position back to the caller's index, stores the position and then lets checkWrapJump
 * schedule a delayed jump when the row rests on a wrap copy. Timer ticks and drag ends both finish
 * in setActiveIndex, so they share that path. A process-wide user-defaults flag tells
 * offsetAnimation whether to spring: checkWrapJump sets it and the jumps clear it. Each modify
 * helper reads through the virtual getter and writes through the virtual setter, so a derived
 * model's overrides are used.
 */
#include "widgets/carousel/carousel_view_model.h"

#include <algorithm>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

namespace widgets {
namespace {

// Stops the program when the bound index is not less than dataCount; otherwise returns it
// unchanged.
int checkedIndex(const Binding<int>& index, int dataCount) {
  int value = index.get();
  if (value >= dataCount) platform::fatal("The index should be less than the count of data ");
  return value;
}

// Reads the value, lets `change` edit it, and writes it back through `set`.
template <class T, class Get, class Set>
void modifyThrough(const std::function<void(T&)>& change, Get get, Set set) {
  // Working on a copy means `set` runs once, with all its side effects, even when `change` leaves
  // the value as it was.
  T value = get();
  change(value);
  set(std::move(value));
}

// offsetAnimation reads this flag back; false drops the spring for a wrapping carousel's next
// offset change.
void setAnimatedOffset(bool value) {
  platform::UserDefaults::standard().setBool(value, CarouselViewModelBase::kAnimatedOffsetKey);
}

}  // namespace

// With effective wrap the laid-out list starts with a copy of the last item, so the caller's index
// is shifted by one: index 2 of 4 items becomes active position 3.
CarouselViewModelBase::CarouselViewModelBase(int dataCount, Binding<int> index, double spacing,
                                             double headspace, bool isWrap, double sidesScaling,
                                             CarouselAutoScroll autoScroll,
                                             std::function<double(int)> itemScales)
    : index_(std::move(index)),
      dataCount_(dataCount),
      spacing_(spacing),
      headspace_(headspace),
      isWrap_(isWrap),
      sidesScaling_(sidesScaling),
      autoScroll_(autoScroll),
      itemScales_(std::move(itemScales)),
      activeIndex_(*this, checkedIndex(index_, dataCount) + (dataCount >= 2 && isWrap ? 1 : 0)) {}

void CarouselViewModelBase::modifyIndex(const std::function<void(int&)>& change) {
  modifyThrough<int>(
      change, [this] { return index(); }, [this](int v) { setIndex(v); });
}

void CarouselViewModelBase::modifyActiveIndex(const std::function<void(int&)>& change) {
  modifyThrough<int>(
      change, [this] { return activeIndex(); }, [this](int v) { setActiveIndex(v); });
}

void CarouselViewModelBase::modifyDragOffset(const std::function<void(double&)>& change) {
  modifyThrough<double>(
      change, [this] { return dragOffset(); }, [this](double v) { setDragOffset(v); });
}

void CarouselViewModelBase::modifyViewSize(const std::function<void(Size&)>& change) {
  modifyThrough<Size>(
      change, [this] { return viewSize(); }, [this](Size v) { setViewSize(v); });
}

void CarouselViewModelBase::modifyTiming(const std::function<void(double&)>& change) {
  modifyThrough<double>(
      change, [this] { return timing(); }, [this](double v) { setTiming(v); });
}

void CarouselViewModelBase::modifyIsTimerActive(const std::function<void(bool&)>& change) {
  modifyThrough<bool>(
      change, [this] { return isTimerActive(); }, [this](bool v) { setIsTimerActive(v); });
}

// Without wrap, positions equal indices. With wrap, positions 1 to dataCount map to index position
// - 1, and the copies at 0 and dataCount + 1 leave the caller's index alone until the jump lands
// on the real item. For example, with 3 items position 4 keeps the index, then the jump to
// position 1 sets index 0.
void CarouselViewModelBase::setActiveIndex(int value) {
  if (!isWrapEffective()) {
    setIndex(value);
  } else if (value >= 1 && value <= dataCount_) {
    setIndex(value - 1);
  }
  activeIndex_.set(value);
  checkWrapJump();
}

// Position 0 gives the offset headspace + spacing, and position n - 1 gives that minus n - 1
// pages. The comparison is exact, so it only matches when no drag offset is left over.
void CarouselViewModelBase::checkWrapJump() {
  // Re-enables the spring for this change first; a jump clears it again afterwards.
  setAnimatedOffset(true);
  if (!isWrapEffective()) return;
  const int n = displayedCount();
  const double leading = headspace_ + spacing_;
  const double trailing = (headspace_ + spacing_) - (n - 1) * (itemWidth() + spacing_);
  const double offset = contentOffset();
  // The strong pointer keeps the model alive until the delayed jump runs; shared_from_this needs
  // shared ownership, which make provides.
  auto self = shared_from_this();
  if (offset == leading) {
    // The delay lets the spring toward the copy finish before the silent move to the real last
    // item at position n - 2.
    platform::DispatchQueue::main()->asyncAfter(kWrapJumpDelay, [self] { self->jumpToLastItem(); });
  } else if (offset == trailing) {
    platform::DispatchQueue::main()->asyncAfter(kWrapJumpDelay,
                                                [self] { self->jumpToFirstItem(); });
  }
}

void CarouselViewModelBase::jumpToLastItem() {
  // Position displayedCount() - 2 holds the real last item. The flag is cleared after
  // setActiveIndex because that call sets it back to true.
  setActiveIndex(displayedCount() - 2);
  setAnimatedOffset(false);
}

void CarouselViewModelBase::jumpToFirstItem() {
  setActiveIndex(1);
  setAnimatedOffset(false);
}

double CarouselViewModelBase::sideScale() const {
  return std::clamp(sidesScaling_, 0.0, 1.0);
}

// Returns no interval with fewer than two items or with the advance off; a non-positive configured
// value falls back to 5 seconds.
std::optional<double> CarouselViewModelBase::autoScrollInterval() const {
  if (dataCount_ < 2 || !autoScroll_.isActive()) return std::nullopt;
  double seconds = *autoScroll_.seconds();
  return seconds > 0 ? seconds : 5.0;
}

std::optional<SpringAnimation> CarouselViewModelBase::offsetAnimation() const {
  // Only a wrapping carousel honours the flag; without wrap every offset change springs.
  if (isWrapEffective() && !platform::UserDefaults::standard().boolForKey(kAnimatedOffsetKey)) {
    return std::nullopt;
  }
  return SpringAnimation{.response = 0.5, .dampingFraction = 1.0, .blendDuration = 0};
}

std::optional<TimerPublisher> CarouselViewModelBase::autoScrollTimer() const {
  auto interval = autoScrollInterval();
  if (!interval || *interval <= 0) return std::nullopt;
  // The publisher ticks once per kTimerInterval whatever the advance interval is; handleTimerTick
  // counts the ticks up to it.
  return TimerPublisher(kTimerInterval);
}

DragGesture CarouselViewModelBase::dragGesture() {
  std::weak_ptr<CarouselViewModelBase> weak = weak_from_this();
  return DragGesture{
      .minimumDistance = 10,
      .onChanged =
          [weak](const DragValue& value) {
            if (auto self = weak.lock()) self->dragChanged(value);
          },
      .onEnded =
          [weak](const DragValue& value) {
            if (auto self = weak.lock()) self->dragEnded(value);
          },
  };
}

void CarouselViewModelBase::handleTimerTick() {
  if (!isTimerActive()) return;
  // With a 3-second interval the third tick brings timing to 3, advances one position and resets
  // the count.
  setTiming(timing() + 1);
  if (auto interval = autoScrollInterval(); interval && timing() < *interval) return;
  const int n = displayedCount();
  // From the last laid-out position the advance goes back to 0.
  setActiveIndex(activeIndex() == n - 1 ? 0 : activeIndex() + 1);
  setTiming(0);
}

void CarouselViewModelBase::dragChanged(const DragValue& value) {
  setAnimatedOffset(true);
  const double page = itemWidth() + spacing_;
  const double t = value.translation.width;
  // Clamps the drag to one page either way: with itemWidth 200 and spacing 10, a 350-point drag
  // shows as 210.
  setDragOffset(t > 0 ? std::min(t, page) : std::max(t, -page));
  // Pauses the automatic advance until dragEnded turns it back on.
  setIsTimerActive(false);
}

void CarouselViewModelBase::dragEnded(const DragValue& value) {
  // The drag offset is cleared before the position changes, so contentOffset, and with it
  // checkWrapJump's comparison, sees the settled row.
  setDragOffset(0);
  setTiming(0);
  setIsTimerActive(true);
  const double threshold = itemWidth() / 3;
  const double t = value.translation.width;
  int next = activeIndex();
  // A drag past a third of an item width moves one position against the drag's direction: width
  // 300 with translation +120 moves back one.
  if (t > threshold) {
    next -= 1;
  } else if (t < -threshold) {
    next += 1;
  }
  // Clamped into the laid-out list, so a drag at either end stays put.
  setActiveIndex(std::clamp(next, 0, displayedCount() - 1));
}

}  // namespace widgets
