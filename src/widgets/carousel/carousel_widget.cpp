/*
 * Paints the carousel from its view model. The model's change notice only schedules a repaint, and
 * each paint first moves the animated offset, item width and per-position scales toward the
 * model's current values, then draws the visible items. A 16 ms timer keeps repainting only while
 * some spring is still moving. Mouse press, move and release become the model's drag gesture, the
 * model's auto-scroll timer is subscribed while shown, and application activity pauses or resumes
 * the advance.
 */
#include "widgets/carousel/carousel_widget.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "platform/foundation/process_info.h"

namespace widgets {

CarouselWidgetBase::CarouselWidgetBase(QWidget* parent) : QWidget(parent) {
  // About sixty repaints a second; syncToModel starts and stops it.
  frameTimer_.setInterval(16);
  connect(&frameTimer_, &QTimer::timeout, this, [this] { update(); });
  // Without an application object, activity changes are never forwarded.
  if (qGuiApp) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
              applicationActivityChanged(state == Qt::ApplicationActive);
            });
  }
}

CarouselWidgetBase::~CarouselWidgetBase() = default;

double CarouselWidgetBase::now() {
  return platform::systemUptime();
}

void CarouselWidgetBase::bindModel(std::shared_ptr<CarouselViewModelBase> model) {
  // Cancels the old subscriptions before replacing the model, so the old model no longer triggers
  // repaints or ticks.
  willChange_.cancel();
  timerSubscription_.cancel();
  model_ = std::move(model);
  willChange_ = model_->objectWillChange().subscribe([this] { update(); });
  // Existing scales are kept and the list grows or shrinks to the new laid-out count; added
  // positions start at 0.
  scales_.resize(static_cast<std::size_t>(model_->displayedCount()), AnimatedValue(0, 0.0005));
  // The model needs a size before itemWidth and contentOffset mean anything.
  model_->setViewSize(Size{static_cast<double>(width()), static_cast<double>(height())});
  if (isVisible()) startTimer();
  update();
}

void CarouselWidgetBase::startTimer() {
  timerSubscription_.cancel();
  auto timer = model_->autoScrollTimer();
  if (!timer) return;
  // Weak, so a tick after the model is replaced or destroyed does nothing.
  std::weak_ptr<CarouselViewModelBase> weak = model_;
  timerSubscription_ = timer->subscribe([weak] {
    if (auto model = weak.lock()) model->handleTimerTick();
  });
}

void CarouselWidgetBase::syncToModel() {
  model_->setViewSize(Size{static_cast<double>(width()), static_cast<double>(height())});
  const double t = now();
  // The first layout appears in place; later changes move along the spring, if there is one.
  std::optional<SpringAnimation> animation;
  if (laidOut_) animation = model_->offsetAnimation();
  // Only a changed target restarts a spring; every paint calls this, so restarting on each call
  // would reset springs in flight.
  if (double target = model_->contentOffset(); !laidOut_ || target != offset_.target()) {
    offset_.animateTo(target, animation, t);
  }
  if (double target = model_->itemWidth(); !laidOut_ || target != itemWidth_.target()) {
    itemWidth_.animateTo(target, animation, t);
  }
  for (std::size_t p = 0; p < scales_.size(); ++p) {
    double target = model_->itemScaleAt(static_cast<int>(p));
    if (!laidOut_ || target != scales_[p].target()) scales_[p].animateTo(target, animation, t);
  }
  laidOut_ = true;
  // Keeps repainting while any value moves and stops the frame timer once all have settled.
  if (isAnimating()) {
    if (!frameTimer_.isActive()) frameTimer_.start();
  } else {
    frameTimer_.stop();
  }
}

bool CarouselWidgetBase::isAnimating() const {
  const double t = now();
  if (!offset_.isSettledAt(t) || !itemWidth_.isSettledAt(t)) return true;
  for (const auto& scale : scales_) {
    if (!scale.isSettledAt(t)) return true;
  }
  return false;
}

double CarouselWidgetBase::displayedOffset() const {
  return offset_.valueAt(now());
}

double CarouselWidgetBase::displayedItemWidth() const {
  return itemWidth_.valueAt(now());
}

void CarouselWidgetBase::applicationActivityChanged(bool active) {
  if (model_) model_->setTimerActive(active);
}

void CarouselWidgetBase::paintEvent(QPaintEvent*) {
  // Model changes only call update(), so they reach the drawn values here.
  syncToModel();
  QPainter painter(this);
  painter.setClipRect(rect());
  const double t = now();
  const double itemWidth = itemWidth_.valueAt(t);
  // Before the widget has a usable size the item width can be zero or negative, and nothing is
  // drawn.
  if (itemWidth <= 0) return;
  const double offset = offset_.valueAt(t);
  const double step = itemWidth + model_->spacing();
  const double h = height();
  for (std::size_t p = 0; p < scales_.size(); ++p) {
    // Position p sits p pages right of the row's offset: offset 30, width 200 and spacing 10 put
    // position 2 at x 450.
    const double x = offset + static_cast<double>(p) * step;
    // Items wholly outside the widget, and items scaled to zero, are skipped.
    if (x + itemWidth < 0 || x > width()) continue;
    const double scale = scales_[p].valueAt(t);
    if (scale <= 0) continue;
    QRectF frame(x, 0, itemWidth, h);
    painter.save();
    // Scaling about the frame's centre shrinks a side item toward the row's middle.
    painter.translate(frame.center());
    painter.scale(1, scale);
    painter.translate(-frame.center());
    paintEntry(painter, frame, static_cast<int>(p));
    painter.restore();
  }
}

void CarouselWidgetBase::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!model_) return;
  // While shown, the row springs to its new place as for any other change; a carousel not yet
  // on screen takes its size in place when it is first drawn.
  if (!isVisible()) {
    // Clearing laidOut_ makes the next sync snap to the new size instead of springing.
    laidOut_ = false;
    return;
  }
  syncToModel();
}

void CarouselWidgetBase::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (model_) startTimer();
}

void CarouselWidgetBase::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Stops ticks while hidden; showEvent subscribes a fresh timer.
  timerSubscription_.cancel();
}

void CarouselWidgetBase::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressPosition_ = event->position();
  dragging_ = false;
}

void CarouselWidgetBase::mouseMoveEvent(QMouseEvent* event) {
  if (!pressPosition_ || !model_) return QWidget::mouseMoveEvent(event);
  const QPointF translation = event->position() - *pressPosition_;
  auto gesture = model_->dragGesture();
  // Moves stay silent until the pointer first leaves the minimum distance. After that every move
  // is reported, even back inside it.
  if (!dragging_ && std::hypot(translation.x(), translation.y()) < gesture.minimumDistance) return;
  dragging_ = true;
  gesture.onChanged(DragValue{Size{translation.x(), translation.y()}});
}

void CarouselWidgetBase::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressPosition_) {
    return QWidget::mouseReleaseEvent(event);
  }
  const QPointF translation = event->position() - *pressPosition_;
  pressPosition_.reset();
  // A press released before crossing the minimum distance is not a drag and reports nothing.
  if (!dragging_ || !model_) return;
  dragging_ = false;
  // Builds a fresh gesture whose handlers hold the model weakly.
  model_->dragGesture().onEnded(DragValue{Size{translation.x(), translation.y()}});
}

}  // namespace widgets
