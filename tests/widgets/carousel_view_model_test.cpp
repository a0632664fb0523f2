/*
 * Tests the carousel view model under a virtual main clock and a scoped standard-defaults store.
 * Each test builds a model on a 300-wide view, then drives it with drags, timer ticks and clock
 * advances. It reads back the active index, offsets, scales and the caller's bound index. With
 * wrap-around, a copy of the last item goes before the data and a copy of the first after it, so
 * displayed positions run one above data indices. A landing on a copy is followed, within 0.1
 * clock seconds, by an unanimated jump to the real item. A recording subclass shows which
 * overridable members the base goes through.
 */
#include "widgets/carousel/carousel_view_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "widgets/support/temp_folder.h"

namespace widgets {
namespace {

using Model = CarouselViewModel<std::string, std::string>;
using Strings = std::vector<std::string>;

// Serves as the element-to-id function for string data, so two equal strings count as the same
// item.
std::string itself(const std::string& text) {
  return text;
}

class CarouselViewModelTest : public testing::Test {
 protected:
  // A carousel 300 points wide with headspace 10 and spacing 10: items 260 wide.
  std::shared_ptr<Model> make(Strings data, int index, bool isWrap,
                              CarouselAutoScroll autoScroll = CarouselAutoScroll::inactive(),
                              double sidesScaling = 0.8) {
    *index_ = index;
    // The binding points at the shared index_, so the test can read every value the model writes
    // back to the caller.
    auto model = Model::make(std::move(data), itself, Binding<int>::to(index_), 10, 10,
                             sidesScaling, isWrap, autoScroll);
    // Gives an item width of 300 − 2×10 − 2×10 = 260 and a page step of 260 + 10 = 270; a resting
    // content offset is 20 − 270 × active position.
    model->setViewSize(Size{300, 100});
    return model;
  }
  // Ending with the same translation as the last change means the end alone decides whether the
  // page changes.
  void drag(Model& model, double translation) {
    model.dragChanged(DragValue{Size{translation, 0}});
    model.dragEnded(DragValue{Size{translation, 0}});
  }
  // The model keeps this flag in standard defaults: a wrap jump leaves it false and setActiveIndex
  // leaves it true.
  bool animatedOffset() const {
    return platform::UserDefaults::standard().boolForKey(CarouselViewModelBase::kAnimatedOffsetKey);
  }

  widgets_test::ScopedStandardDefaults defaults_;
  // Scheduled wrap jumps and timer ticks only run when the test advances this clock, so their
  // order is fixed.
  platform::VirtualMainClock clock_;
  // Shared between the binding and the test, so writes by the model are visible here.
  std::shared_ptr<int> index_ = std::make_shared<int>(0);
};

TEST_F(CarouselViewModelTest, WrappingLaysOutCopiesAtBothEnds) {
  auto model = make({"A", "B", "C"}, 0, true);
  // Displayed position 1 is the real A, with position 0 a copy of C and position 4 a copy of A.
  EXPECT_EQ(model->displayedData(), (Strings{"C", "A", "B", "C", "A"}));
  EXPECT_EQ(model->activeIndex(), 1);
  EXPECT_DOUBLE_EQ(model->itemWidth(), 260);
  // Active position 1: 20 − 270 × 1 = −250.
  EXPECT_DOUBLE_EQ(model->contentOffset(), 20 - 270);
  for (int p = 0; p < model->displayedCount(); ++p) {
    EXPECT_EQ(model->displayedElement(p), model->displayedData()[p]);
  }
  // Without wrap-around the data is laid out as it stands.
  auto plain = make({"A", "B", "C"}, 2, false);
  EXPECT_EQ(plain->displayedData(), (Strings{"A", "B", "C"}));
  EXPECT_EQ(plain->activeIndex(), 2);
  // Position 2 without copies: 20 − 540 = −520.
  EXPECT_DOUBLE_EQ(plain->contentOffset(), 20 - 2 * 270);
}

TEST_F(CarouselViewModelTest, DraggingBackFromTheFirstItemJumpsToTheRealLastOneLater) {
  auto model = make({"A", "B", "C"}, 0, true);
  // +100 is more than 260 / 3 ≈ 86.7, so the row moves back one page, onto the leading copy of C
  // at position 0.
  drag(*model, 100);
  EXPECT_EQ(model->activeIndex(), 0);
  EXPECT_EQ(model->displayedElement(0), "C");
  EXPECT_EQ(*index_, 0) << "a copy being active leaves the caller's index alone";
  EXPECT_TRUE(model->offsetAnimation().has_value());
  clock_.advance(0.05);
  EXPECT_EQ(model->activeIndex(), 0);
  clock_.advance(0.05);
  // By 0.1 seconds the jump has moved to position 3, the real C, and only now is data index 2
  // written back.
  EXPECT_EQ(model->activeIndex(), 3);
  EXPECT_EQ(*index_, 2);
  EXPECT_FALSE(animatedOffset());
  EXPECT_FALSE(model->offsetAnimation().has_value()) << "the jump is not animated";
  // The next page change animates again.
  drag(*model, -100);
  EXPECT_TRUE(model->offsetAnimation().has_value());
}

TEST_F(CarouselViewModelTest, LandingOnTheTrailingCopyJumpsToTheFirstItem) {
  // Data index 2 sits at displayed position 3 once the leading copy is counted.
  auto model = make({"A", "B", "C"}, 2, true);
  EXPECT_EQ(model->activeIndex(), 3);
  drag(*model, -100);
  // Position 4 is the trailing copy of A, so the caller still reads 2 until the jump.
  EXPECT_EQ(model->activeIndex(), 4);
  EXPECT_EQ(*index_, 2);
  clock_.advance(0.1);
  EXPECT_EQ(model->activeIndex(), 1);
  EXPECT_EQ(*index_, 0);
}

TEST_F(CarouselViewModelTest, TheViewModelLivesUntilAScheduledJumpHasRun) {
  auto model = make({"A", "B", "C"}, 0, true);
  std::weak_ptr<Model> weak = model;
  drag(*model, 100);
  // Only the pending jump still refers to the model here; it keeps the model alive until it has
  // run and then lets it go.
  model.reset();
  EXPECT_FALSE(weak.expired());
  clock_.advance(0.1);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(*index_, 2);
}

TEST_F(CarouselViewModelTest, DraggingIsHeldWithinOnePageAndNeedsMoreThanAThird) {
  auto model = make({"A", "B", "C"}, 1, false);
  // +500 is held to one page step, 270, and the auto-advance timer is off while a drag is in
  // progress.
  model->dragChanged(DragValue{Size{500, 0}});
  EXPECT_DOUBLE_EQ(model->dragOffset(), 270);
  EXPECT_FALSE(model->isTimerActive());
  // The vertical part of a drag is ignored.
  model->dragChanged(DragValue{Size{-500, 3}});
  EXPECT_DOUBLE_EQ(model->dragOffset(), -270);
  model->dragChanged(DragValue{Size{-40, 0}});
  EXPECT_DOUBLE_EQ(model->dragOffset(), -40);
  // 20 − 270 (position 1) − 40 (drag) = −290.
  EXPECT_DOUBLE_EQ(model->contentOffset(), 20 - 270 - 40);

  // About 86.67: a drag of exactly a third stays on its page; only more than a third moves it.
  const double threshold = 260.0 / 3;
  drag(*model, threshold);
  EXPECT_EQ(model->activeIndex(), 1);
  EXPECT_DOUBLE_EQ(model->dragOffset(), 0);
  // Ending a drag switches the timer back on, even when the page stays.
  EXPECT_TRUE(model->isTimerActive());
  drag(*model, -threshold);
  EXPECT_EQ(model->activeIndex(), 1);
  drag(*model, threshold + 0.5);
  EXPECT_EQ(model->activeIndex(), 0);
  EXPECT_EQ(*index_, 0);
  // Beyond the first item the row springs back to it.
  drag(*model, 250);
  EXPECT_EQ(model->activeIndex(), 0);
  drag(*model, -250);
  drag(*model, -250);
  drag(*model, -250);
  EXPECT_EQ(model->activeIndex(), 2);
  EXPECT_EQ(*index_, 2);
}

TEST_F(CarouselViewModelTest, EveryWriteOfTheActiveIndexIsAnnouncedAndWrittenBack) {
  auto model = make({"A", "B", "C"}, 1, false);
  int notices = 0;
  auto token = model->objectWillChange().subscribe([&] { ++notices; });
  *index_ = 99;
  // Writing the index the model already has still announces one change and writes it back.
  model->setActiveIndex(1);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(*index_, 1);
  EXPECT_TRUE(animatedOffset());

  auto wrapped = make({"A", "B", "C"}, 0, true);
  *index_ = 99;
  // Positions 4 and 0 are copies, so they leave the caller's index at 99; position 3 is the real
  // C, so it writes data index 2.
  wrapped->setActiveIndex(4);
  EXPECT_EQ(*index_, 99);
  wrapped->setActiveIndex(0);
  EXPECT_EQ(*index_, 99);
  wrapped->setActiveIndex(3);
  EXPECT_EQ(*index_, 2);
}

TEST_F(CarouselViewModelTest, ASingleItemNeverWrapsAndStaysCentred) {
  // One item turns wrap-around off and gives no auto-scroll timer even with the standard
  // auto-scroll.
  auto model = make({"only"}, 0, true, CarouselAutoScroll::standard());
  EXPECT_FALSE(model->isWrapEffective());
  EXPECT_EQ(model->displayedData(), (Strings{"only"}));
  // Position 0 with no copies: offset 20 − 0 = 20.
  EXPECT_DOUBLE_EQ(model->contentOffset(), 20);
  EXPECT_FALSE(model->autoScrollTimer().has_value());
  drag(*model, 200);
  EXPECT_EQ(model->activeIndex(), 0);
  drag(*model, -200);
  EXPECT_EQ(model->activeIndex(), 0);
  clock_.advance(1);
  EXPECT_EQ(model->activeIndex(), 0);
}

TEST_F(CarouselViewModelTest, SideItemsAreScaledWithinZeroToOne) {
  auto model = make({"A", "B", "C"}, 1, false, CarouselAutoScroll::inactive(), 0.8);
  EXPECT_DOUBLE_EQ(model->itemScale("B"), 1);
  EXPECT_DOUBLE_EQ(model->itemScale("A"), 0.8);
  // A side scaling of 1.5 is held to 1 and −0.2 to 0; the active item stays at 1 either way.
  EXPECT_DOUBLE_EQ(make({"A", "B"}, 0, false, CarouselAutoScroll::inactive(), 1.5)->itemScaleAt(1),
                   1);
  EXPECT_DOUBLE_EQ(make({"A", "B"}, 0, false, CarouselAutoScroll::inactive(), -0.2)->itemScaleAt(1),
                   0);
  EXPECT_DOUBLE_EQ(make({"A", "B"}, 0, false, CarouselAutoScroll::inactive(), -0.2)->itemScaleAt(0),
                   1);
  // A copy shares its identity with the item it copies, so both read as active.
  auto wrapped = make({"A", "B", "C"}, 0, true);
  EXPECT_DOUBLE_EQ(wrapped->itemScaleAt(1), 1);
  EXPECT_DOUBLE_EQ(wrapped->itemScaleAt(4), 1);
  // Position 0 is the copy of C, a side item, so it gets the side scaling.
  EXPECT_DOUBLE_EQ(wrapped->itemScaleAt(0), 0.8);
  // An active position outside the list leaves nothing at full height.
  wrapped->setActiveIndex(5);
  // Position 5 is past the five displayed positions (0 … 4), and even the real A then reads 0, not
  // the side scaling.
  EXPECT_DOUBLE_EQ(wrapped->itemScaleAt(1), 0);
}

// A model derived from the carousel's sees every read and write of the members it takes over:
// the drag, the timer and the page change go through them, not past them.
class RecordingModel : public Model {
 public:
  // Built by its constructor, not make: no wrap-around and auto-scroll every 2 seconds.
  RecordingModel(Strings data, Binding<int> index)
      : Model(std::move(data), itself, std::move(index), 10, 10, 0.8, false,
              CarouselAutoScroll::active(2)) {}
  void setIndex(int value) override {
    said.push_back("index " + std::to_string(value));
    Model::setIndex(value);
  }
  void setDragOffset(double value) override {
    said.push_back("drag " + std::to_string(int(value)));
    Model::setDragOffset(value);
  }
  // Keeps its own tick count, so the base reads and writes the count only through timing() and
  // setTiming().
  double timing() const override { return timing_; }
  void setTiming(double value) override {
    said.push_back("timing " + std::to_string(int(value)));
    timing_ = value;
  }
  void setIsTimerActive(bool value) override {
    said.push_back(value ? "timer on" : "timer off");
    Model::setIsTimerActive(value);
  }
  // Overrides the view size, so no setViewSize call is made and itemWidth still comes out as 260.
  Size viewSize() const override { return Size{300, 100}; }

  std::vector<std::string> said;

 private:
  double timing_ = 0;
};

TEST_F(CarouselViewModelTest, ADerivedModelTakesOverItsMembers) {
  auto model = std::make_shared<RecordingModel>(Strings{"A", "B", "C"}, Binding<int>::to(index_));
  EXPECT_DOUBLE_EQ(model->itemWidth(), 260) << "the derived model's view size";
  model->dragChanged(DragValue{Size{-500, 0}});
  model->dragEnded(DragValue{Size{-100, 0}});
  model->setTimerActive(false);
  model->handleTimerTick();
  model->setTimerActive(true);
  model->handleTimerTick();
  model->handleTimerTick();
  // The −500 drag is held to −270 and stops the timer. Ending at −100 clears the drag, resets the
  // count, restarts the timer and moves to index 1. The first tick after the pause is ignored,
  // with no timing entry. After resuming, two ticks reach the interval of 2, advance to index 2
  // and reset the count.
  EXPECT_EQ(model->said,
            (Strings{"drag -270", "timer off", "drag 0", "timing 0", "timer on", "index 1",
                     "timer off", "timer on", "timing 1", "timing 2", "index 2", "timing 0"}));
  EXPECT_EQ(*index_, 2);
}

TEST_F(CarouselViewModelTest, ElementsWithTheirOwnIdentityNeedNoIdentityFunction) {
  struct Page {
    int id;
    std::string text;
  };
  auto index = std::make_shared<int>(1);
  // No identity function is passed; with Page the model reads each element's id, so identity is
  // the int id.
  auto model =
      CarouselViewModel<Page, int>::make({{7, "a"}, {8, "b"}, {9, "c"}}, Binding<int>::to(index),
                                         10, 10, 0.5, false, CarouselAutoScroll::inactive());
  // Only id 8 matches the active index 1; the text is not compared.
  EXPECT_DOUBLE_EQ(model->itemScale(Page{8, "other text"}), 1);
  EXPECT_DOUBLE_EQ(model->itemScale(Page{7, "b"}), 0.5);
}

TEST_F(CarouselViewModelTest, TheAutomaticAdvanceCountsWholeSeconds) {
  auto model = make({"A", "B", "C"}, 0, false, CarouselAutoScroll::active(5));
  auto timer = model->autoScrollTimer();
  ASSERT_TRUE(timer.has_value());
  // The timer ticks once a second whatever the auto-scroll interval; the model counts ticks up to
  // the interval.
  EXPECT_DOUBLE_EQ(timer->interval(), 1.0);
  // The model does not tick itself here; the test feeds each tick into handleTimerTick and holds
  // the subscription.
  auto ticks = timer->subscribe([model] { model->handleTimerTick(); });
  clock_.advance(4);
  EXPECT_EQ(model->activeIndex(), 0);
  EXPECT_DOUBLE_EQ(model->timing(), 4);
  clock_.advance(1);
  EXPECT_EQ(model->activeIndex(), 1);
  EXPECT_DOUBLE_EQ(model->timing(), 0);

  // A drag resets the count.
  clock_.advance(3);
  // A drag of 0 changes no page but still resets the count, so four more ticks do not advance.
  drag(*model, 0);
  clock_.advance(4);
  EXPECT_EQ(model->activeIndex(), 1);
  clock_.advance(1);
  EXPECT_EQ(model->activeIndex(), 2);

  // Paused ticks are ignored and the count resumes where it stopped.
  clock_.advance(2);
  model->setTimerActive(false);
  clock_.advance(30);
  EXPECT_EQ(model->activeIndex(), 2);
  model->setTimerActive(true);
  clock_.advance(2);
  EXPECT_EQ(model->activeIndex(), 2);
  clock_.advance(1);
  EXPECT_EQ(model->activeIndex(), 0) << "without wrap-around the last item goes back to the first";
  EXPECT_TRUE(model->offsetAnimation().has_value());

  // Cancelling the subscription stops the ticks, so no further advance follows.
  ticks.cancel();
  clock_.advance(10);
  EXPECT_EQ(model->activeIndex(), 0);
}

TEST_F(CarouselViewModelTest, IntervalsOfZeroOrLessMeanFiveSecondsAndInactiveHasNoTimer) {
  // An interval of 0 or below falls back to 5 seconds.
  EXPECT_EQ(make({"A", "B"}, 0, false, CarouselAutoScroll::active(0))->autoScrollInterval(), 5.0);
  EXPECT_EQ(make({"A", "B"}, 0, false, CarouselAutoScroll::active(-3))->autoScrollInterval(), 5.0);
  EXPECT_EQ(make({"A", "B"}, 0, false, CarouselAutoScroll::active(2))->autoScrollInterval(), 2.0);
  auto inactive = make({"A", "B"}, 0, false, CarouselAutoScroll::inactive());
  EXPECT_FALSE(inactive->autoScrollInterval().has_value());
  EXPECT_FALSE(inactive->autoScrollTimer().has_value());
}

TEST_F(CarouselViewModelTest, WrappedAutoAdvanceReturnsToTheFirstItemWithoutAnimation) {
  auto model = make({"A", "B", "C"}, 2, true, CarouselAutoScroll::active(1));
  auto ticks = model->autoScrollTimer()->subscribe([model] { model->handleTimerTick(); });
  // One tick moves from position 3 to the trailing copy at 4; the jump back to position 1 follows
  // 0.1 seconds later, unanimated.
  clock_.advance(1);
  EXPECT_EQ(model->activeIndex(), 4);
  clock_.advance(0.1);
  EXPECT_EQ(model->activeIndex(), 1);
  EXPECT_EQ(*index_, 0);
  EXPECT_FALSE(model->offsetAnimation().has_value());
  // At 2 seconds in total the next tick comes, and this page change animates again.
  clock_.advance(0.9);
  EXPECT_EQ(model->activeIndex(), 2);
  EXPECT_TRUE(model->offsetAnimation().has_value());
}

TEST_F(CarouselViewModelTest, TheOffsetSpringIsCriticallyDamped) {
  auto animation = make({"A", "B"}, 0, false)->offsetAnimation();
  ASSERT_TRUE(animation.has_value());
  // The default offset spring of a non-wrapping model, with a second field of 1.0, the value the
  // spring test below finds arrives without overshoot.
  EXPECT_EQ(*animation, (SpringAnimation{0.5, 1.0, 0}));
  // Without wrap-around the flag is never consulted.
  platform::UserDefaults::standard().setBool(false, CarouselViewModelBase::kAnimatedOffsetKey);
  EXPECT_TRUE(make({"A", "B"}, 0, false)->offsetAnimation().has_value());
  EXPECT_FALSE(make({"A", "B"}, 0, true)->offsetAnimation().has_value());
}

// Plain tests: the child process that dies must leave no temporary folder behind.
std::shared_ptr<Model> makeAt(Strings data, int index, bool isWrap) {
  // A constant binding, so the model has no caller's index to write back to.
  return Model::make(std::move(data), itself, Binding<int>::constant(index), 10, 10, 0.8, isWrap,
                     CarouselAutoScroll::inactive());
}

TEST(CarouselViewModelDeathTest, AnIndexNotLessThanTheCountStopsTheProgram) {
  // Two items with index 2, and no items with index 0, each end the program with this message.
  EXPECT_DEATH(makeAt({"A", "B"}, 2, false), "The index should be less than the count of data ");
  EXPECT_DEATH(makeAt({}, 0, false), "The index should be less than the count of data ");
  // Below the data is not past its count: no stop, and no item is drawn as the active one.
  auto below = makeAt({"A", "B"}, -1, false);
  // −1 is accepted and kept as the active index.
  EXPECT_EQ(below->activeIndex(), -1);
  EXPECT_DOUBLE_EQ(below->itemScaleAt(0), 0);
}

TEST(SpringAnimation, ACriticallyDampedSpringArrivesWithoutOvershoot) {
  SpringAnimation spring{0.5, 1.0, 0};
  double previous = 0;
  // Sampled every 0.02 seconds up to 2: the value never falls and never passes the target 100.
  for (double t = 0; t < 2; t += 0.02) {
    double value = spring.evaluate(0, 100, 0, t).value;
    EXPECT_GE(value, previous);
    EXPECT_LE(value, 100);
    previous = value;
  }
  EXPECT_NEAR(spring.evaluate(0, 100, 0, 2).value, 100, 1e-4);
  SpringAnimation bouncy{0.5, 0.3, 0};
  // With 0.3 in place of 1.0 the spring passes the target by 0.3 seconds and settles by 10.
  EXPECT_GT(bouncy.evaluate(0, 100, 0, 0.3).value, 100);
  EXPECT_NEAR(bouncy.evaluate(0, 100, 0, 10).value, 100, 1e-3);
}

TEST(SpringAnimation, ANewTargetStartsFromTheCurrentValueAndVelocity) {
  AnimatedValue value(0);
  // Retargeting at 10.1 starts from the value reached on the way to 100, with no jump.
  value.animateTo(100, SpringAnimation{}, 10.0);
  double midway = value.valueAt(10.1);
  value.animateTo(-50, SpringAnimation{}, 10.1);
  EXPECT_DOUBLE_EQ(value.valueAt(10.1), midway);
  // Velocity still points toward the old target at the moment of retargeting, yet the value has
  // settled on −50 by 13.
  EXPECT_GT(value.velocityAt(10.1), 0);
  EXPECT_TRUE(value.isSettledAt(13));
  EXPECT_DOUBLE_EQ(value.valueAt(13), -50);
}

}  // namespace
}  // namespace widgets
