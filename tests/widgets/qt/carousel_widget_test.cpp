/*
 * Tests the Qt carousel widget by rendering it inside a 300 by 100 black host and reading pixel
 * colours. It is driven by mouse events sent straight to it, a fake uptime and a virtual main
 * clock. The uptime moves the drawn spring, and the clock runs the view model's timer and wrap
 * jumps. The view model decides where the row rests, while the widget's displayed offset and item
 * width follow that rest position along a spring. The test checks these values both midway and
 * once settled.
 */
#include "widgets/carousel/carousel_widget.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

#include "platform/dispatch/main_queue.h"
#include "widgets/qt/support/qt_test_support.h"

namespace widgets {
namespace {

using widgets_test::near;
using widgets_test::render;

// The id doubles as the element's identity, so two swatches with one id count as the same item.
struct Swatch {
  std::string id;
  QColor color;
};

using SwatchCarousel = Carousel<Swatch, std::string>;

// Distinct from the black host, so each pixel read tells which item, or a gap, is there.
const QColor kRed(220, 0, 0);
const QColor kGreen(0, 200, 0);
const QColor kBlue(0, 0, 230);

void fill(QPainter& painter, const QRectF& frame, const Swatch& swatch) {
  painter.fillRect(frame, swatch.color);
}

void sendMouse(QWidget& widget, QEvent::Type type, QPointF position) {
  // A press carries the left button, a move reports no button but the left one held, and a release
  // reports no button held.
  QMouseEvent event(type, position, widget.mapToGlobal(position),
                    type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                    Qt::NoModifier);
  // Sent at once, so the view model has its new state by the time this returns.
  QCoreApplication::sendEvent(&widget, &event);
}

class CarouselWidgetTest : public testing::Test {
 protected:
  // A Qt application must exist before any widget is made.
  CarouselWidgetTest() { widgets_test::ensureApplication(); }

  // 300 by 100, headspace 10, spacing 10, sides at 0.8 of their height.
  void build(int index, bool isWrap,
             CarouselAutoScroll autoScroll = CarouselAutoScroll::inactive()) {
    *index_ = index;
    carousel_ = new SwatchCarousel({{"red", kRed}, {"green", kGreen}, {"blue", kBlue}},
                                   Binding<int>::to(index_), isWrap, 10, 10, 0.8, autoScroll, fill);
    // Without a host of this size the carousel would have no 300-wide view to lay out in.
    host_ = widgets_test::blackHost(carousel_, 300, 100);
  }
  // Renders afresh each call, so the colour reflects the animation at the current fake uptime.
  QColor at(int x, int y) { return render(*host_).pixelColor(x, y); }

  widgets_test::ScopedDefaultsFolder defaults_;
  widgets_test::FakeUptime uptime_;
  platform::VirtualMainClock clock_;
  std::shared_ptr<int> index_ = std::make_shared<int>(0);
  SwatchCarousel* carousel_ = nullptr;
  std::unique_ptr<QWidget> host_;
};

TEST_F(CarouselWidgetTest, TheActiveItemIsCentredWithItsNeighboursEdgesBeside) {
  build(1, false);
  ASSERT_EQ(carousel_->width(), 300);
  QImage image = render(*host_);
  // The active item spans x = 20 … 280 at full height.
  EXPECT_TRUE(near(image.pixelColor(21, 50), kGreen));
  // Row 1 still shows the active item, so it is drawn at the full 100-point height.
  EXPECT_TRUE(near(image.pixelColor(150, 1), kGreen));
  EXPECT_TRUE(near(image.pixelColor(278, 98), kGreen));
  // 10-point gaps, then 10 points of each neighbour.
  EXPECT_TRUE(near(image.pixelColor(15, 50), Qt::black));
  EXPECT_TRUE(near(image.pixelColor(285, 50), Qt::black));
  EXPECT_TRUE(near(image.pixelColor(5, 50), kRed));
  // Neighbours show 10 points each: red in x 0 … 10, blue in x 290 … 300.
  EXPECT_TRUE(near(image.pixelColor(295, 50), kBlue));
  // The neighbours are drawn at 0.8 of the height, centred: rows 10 … 90.
  EXPECT_TRUE(near(image.pixelColor(5, 5), Qt::black));
  // 0.8 × 100 = 80 rows, centred, leaves 10 rows of black above and below.
  EXPECT_TRUE(near(image.pixelColor(5, 12), kRed));
  EXPECT_TRUE(near(image.pixelColor(295, 95), Qt::black));
  EXPECT_TRUE(near(image.pixelColor(295, 88), kBlue));
}

TEST_F(CarouselWidgetTest, ADragPastAThirdMovesOnePageAlongTheSpring) {
  build(1, false);
  render(*host_);
  sendMouse(*carousel_, QEvent::MouseButtonPress, {150, 50});
  sendMouse(*carousel_, QEvent::MouseMove, {145, 50});
  // A 5-point move is under the drag's minimum distance and moves nothing.
  EXPECT_DOUBLE_EQ(carousel_->viewModel()->dragOffset(), 0) << "under the minimum distance";
  sendMouse(*carousel_, QEvent::MouseMove, {100, 50});
  EXPECT_DOUBLE_EQ(carousel_->viewModel()->dragOffset(), -50);
  // The release is 110 points left of the press, more than 260 / 3, so the row moves to index 2.
  sendMouse(*carousel_, QEvent::MouseButtonRelease, {40, 50});
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 2);
  EXPECT_EQ(*index_, 2);

  render(*host_);
  EXPECT_TRUE(carousel_->isAnimating());
  uptime_.advance(0.1);
  double midway = carousel_->displayedOffset();
  // Midway between the start at −250 and the new rest at −520.
  EXPECT_LT(midway, -250);
  EXPECT_GT(midway, -520);
  uptime_.advance(3);
  QImage settled = render(*host_);
  EXPECT_FALSE(carousel_->isAnimating());
  // The spring ends exactly on 20 − 2 × 270 = −520.
  EXPECT_DOUBLE_EQ(carousel_->displayedOffset(), 20 - 2 * 270);
  EXPECT_TRUE(near(settled.pixelColor(150, 50), kBlue));
  EXPECT_TRUE(near(settled.pixelColor(5, 50), kGreen));
  EXPECT_TRUE(near(settled.pixelColor(295, 50), Qt::black));
}

TEST_F(CarouselWidgetTest, AShortDragSpringsBack) {
  build(0, false);
  render(*host_);
  sendMouse(*carousel_, QEvent::MouseButtonPress, {150, 50});
  sendMouse(*carousel_, QEvent::MouseMove, {200, 50});
  render(*host_);
  uptime_.advance(3);
  render(*host_);
  // A +50 drag from the resting 20 gives 70; the row follows the drag at once.
  EXPECT_DOUBLE_EQ(carousel_->displayedOffset(), 70) << "the row follows the pointer";
  sendMouse(*carousel_, QEvent::MouseButtonRelease, {200, 50});
  // 50 is under a third of 260, so the page stays and the row springs back to 20.
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 0);
  render(*host_);
  uptime_.advance(0.1);
  EXPECT_GT(carousel_->displayedOffset(), 20);
  uptime_.advance(3);
  render(*host_);
  EXPECT_DOUBLE_EQ(carousel_->displayedOffset(), 20);
  EXPECT_TRUE(near(at(150, 50), kRed));
}

TEST_F(CarouselWidgetTest, TheWrapJumpMovesWithoutAnimation) {
  build(0, true);
  render(*host_);
  sendMouse(*carousel_, QEvent::MouseButtonPress, {100, 50});
  // +120 from index 0 lands on the leading copy of blue at position 0.
  sendMouse(*carousel_, QEvent::MouseMove, {220, 50});
  sendMouse(*carousel_, QEvent::MouseButtonRelease, {220, 50});
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 0);
  render(*host_);
  uptime_.advance(3);
  EXPECT_TRUE(near(at(150, 50), kBlue)) << "the copy of the last item";
  clock_.advance(0.1);
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 3);
  EXPECT_EQ(*index_, 2);
  QImage image = render(*host_);
  EXPECT_FALSE(carousel_->isAnimating());
  // The jump puts the row straight at 20 − 3 × 270 = −790, with no spring between.
  EXPECT_DOUBLE_EQ(carousel_->displayedOffset(), 20 - 3 * 270);
  EXPECT_TRUE(near(image.pixelColor(150, 50), kBlue));
  EXPECT_TRUE(near(image.pixelColor(5, 50), kGreen));
  EXPECT_TRUE(near(image.pixelColor(295, 50), kRed));
}

TEST_F(CarouselWidgetTest, TheTimerAdvancesOnlyWhileShownAndTheApplicationIsActive) {
  // Unlike the model tests, the widget feeds the timer's ticks to its model itself, once every 2
  // clock seconds.
  build(0, false, CarouselAutoScroll::active(2));
  clock_.advance(2);
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 1);

  // While the application is inactive, ticks do not advance the carousel.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  clock_.advance(1);
  clock_.advance(10);
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 1);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  clock_.advance(2);
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 2);

  // Hiding the host pauses the timer the same way.
  host_->hide();
  clock_.advance(10);
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 2);
  host_->show();
  clock_.advance(2);
  // Without wrap-around the step after the last item goes back to index 0.
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 0);
}

TEST_F(CarouselWidgetTest, RebuildingReadsTheCallersIndexAgain) {
  build(0, false);
  render(*host_);
  auto first = carousel_->viewModel();
  *index_ = 2;
  // The rebuilt view model reads the caller's index afresh; the drawn row springs from where the
  // old model left it.
  carousel_->rebuild();
  EXPECT_NE(carousel_->viewModel(), first);
  EXPECT_EQ(carousel_->viewModel()->activeIndex(), 2);
  render(*host_);
  EXPECT_TRUE(carousel_->isAnimating()) << "the row springs over to the new position";
  uptime_.advance(3);
  EXPECT_TRUE(near(at(150, 50), kBlue));
}

TEST_F(CarouselWidgetTest, AResizeSpringsTheRowToItsNewPlace) {
  build(1, false);
  render(*host_);
  // 200 − 40 gives an item width of 160 and a rest offset of 20 − 170 = −150.
  host_->resize(200, 100);
  QCoreApplication::processEvents();
  render(*host_);
  EXPECT_DOUBLE_EQ(carousel_->viewModel()->itemWidth(), 160);
  EXPECT_TRUE(carousel_->isAnimating()) << "a new size moves along the spring too";
  uptime_.advance(0.1);
  // From offset 20 - 270 and width 260 toward 20 - 170 and 160.
  EXPECT_GT(carousel_->displayedItemWidth(), 160);
  EXPECT_LT(carousel_->displayedItemWidth(), 260);
  EXPECT_GT(carousel_->displayedOffset(), -250);
  EXPECT_LT(carousel_->displayedOffset(), -150);
  uptime_.advance(3);
  QImage image = render(*host_);
  EXPECT_FALSE(carousel_->isAnimating());
  EXPECT_DOUBLE_EQ(carousel_->displayedOffset(), -150);
  EXPECT_TRUE(near(image.pixelColor(21, 50), kGreen));
  EXPECT_TRUE(near(image.pixelColor(178, 50), kGreen));
  // The active green spans x 20 … 180, then a 10-point gap, then blue at x 190 … 200.
  EXPECT_TRUE(near(image.pixelColor(195, 50), kBlue));
}

TEST_F(CarouselWidgetTest, ElementsCarryingAnIdNeedNoIdentityFunction) {
  // Not built with build(): the fixture's index stays 0, and items 0 and 1 share the id red.
  SwatchCarousel carousel({{"red", kRed}, {"red", kGreen}, {"blue", kBlue}},
                          Binding<int>::to(index_), false, 10, 10, 0.5,
                          CarouselAutoScroll::inactive(), fill);
  // Item 1 shares the active item's id, so it reads as active.
  EXPECT_DOUBLE_EQ(carousel.viewModel()->itemScaleAt(1), 1) << "same id as the active item";
  EXPECT_DOUBLE_EQ(carousel.viewModel()->itemScaleAt(2), 0.5);
}

}  // namespace
}  // namespace widgets
