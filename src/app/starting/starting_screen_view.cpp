/*
 * Builds the starting screen: a logo that stays, over a state part that is rebuilt from the device
 * source and the screen-recording permission. The constructor makes the source once through the
 * factory and subscribes to its device-state and display-failure changes, and each change calls
 * rebuild. rebuild picks a row, looks up its content, drops every layout item after the logo and
 * adds new widgets. The background image is drawn only in paintEvent. The callback passed to
 * AppearingWidget records in the preferences that this is no longer the first run.
 */
#include "app/starting/starting_screen_view.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/bundle/localization.h"
#include "app/shell/appearing_widget.h"
#include "app/style/fit_layout.h"
#include "app/style/qt_style.h"
#include "widgets/activity-indicators/busy_indicator_view_widget.h"

namespace app {
namespace {

constexpr int kForegroundSpacing = 120;
// The stack's own spacing between the items of the state part.
constexpr int kStateSpacing = 8;
constexpr int kSidePadding = 32;
constexpr int kStateFontSize = 50;
constexpr int kNoteFontSize = 24;
constexpr int kIndicatorSize = 100;

}  // namespace

// makeViewModel may return null; the screen then shows the detached state, with no subscriptions
// and nothing to rebuild on.
StartingScreenView::StartingScreenView(const DeviceStatusSourceFactory& makeViewModel,
                                       PreferencesPtr preferences,
                                       std::shared_ptr<ScreenCapturePermission> permission,
                                       QWidget* parent)
    : QWidget(parent),
      viewModel_(makeViewModel()),
      preferences_(std::move(preferences)),
      permission_(std::move(permission)) {
  setObjectName(QStringLiteral("startingScreen"));
  applyDarkScheme(this);
  background_ = new ImageView("backgroudnologo", ImageScaling::fill, this);
  background_->hide();  // painted by this view, under everything

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  foreground_ = new AppearingWidget([this] { appeared(); }, this);
  foreground_->setObjectName(QStringLiteral("startingForeground"));
  layout_ = new FitLayout(foreground_, kSidePadding);
  auto* logo = new ImageView("Logo", ImageScaling::natural, foreground_);
  logo->setObjectName(QStringLiteral("Logo"));
  // The logo is item 0 with no spacing; rebuild's removeFrom(1) and its show loop both start after
  // it.
  layout_->addImage(logo, 0);
  outer->addWidget(foreground_);

  if (viewModel_) {
    // The handlers capture this; keeping the tokens as members ends both observations when the
    // view is destroyed.
    statusSubscription_ =
        viewModel_->observeDeviceStatus([this](streaming::DeviceStatus) { rebuild(); });
    failureSubscription_ = viewModel_->observeDisplayFailure([this] { rebuild(); });
  }
  // The observers report only later changes, so the first state is built here.
  rebuild();
}

StartingScreenView::~StartingScreenView() = default;

void StartingScreenView::appeared() {
  if (preferences_) preferences_->setIsNotFirstTime(true);
}

void StartingScreenView::rebuild() {
  // Without a permission object the screen counts as not allowed and shows the permission prompt.
  const bool allowed = permission_ && permission_->preflight();
  const auto status = viewModel_ ? viewModel_->deviceStatus() : streaming::DeviceStatus::Detached;
  const auto failure = viewModel_ ? viewModel_->displayFailure() : std::nullopt;
  row_ = startingRow(allowed, status, failure.has_value());
  const StartingRowContent content =
      startingRowContent(row_, viewModel_ && viewModel_->pointerKeptOut());

  // The logo stays; the state part below it is made anew.
  layout_->removeFrom(1);
  // The first item below the logo is 120 away, and every later item 8. Detached: the "usb" image
  // at 120, then its text at 8. Connected: its text at 120.
  int spacing = kForegroundSpacing;
  if (content.imageAbove) {
    auto* image = new ImageView(*content.imageAbove, ImageScaling::natural, foreground_);
    image->setObjectName(QString::fromStdString(*content.imageAbove));
    layout_->addImage(image, spacing);
    spacing = kStateSpacing;
  }
  // Only the refused-display row takes the failure's text into its own.
  const std::string said = row_ == StartingRow::displayRefused && failure
                               ? withReason(uiText(content.textKey), *failure)
                               : uiText(content.textKey);
  auto* text = new QLabel(QString::fromStdString(said), foreground_);
  text->setObjectName(QString::fromStdString(content.textKey));
  text->setFont(appFont("Quicksand-Bold", kStateFontSize));
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  layout_->addText(text, "Quicksand-Bold", kStateFontSize, spacing);
  if (content.noteKey) {
    auto* note = new QLabel(QString::fromStdString(uiText(*content.noteKey)), foreground_);
    note->setObjectName(QString::fromStdString(*content.noteKey));
    note->setFont(appFont("Quicksand-Medium", kNoteFontSize));
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    layout_->addText(note, "Quicksand-Medium", kNoteFontSize, kStateSpacing);
  }
  if (content.buttonKey) {
    auto* button = new CapsuleButton(QString::fromStdString(uiText(*content.buttonKey)),
                                     CapsuleLook::primary, foreground_);
    button->setObjectName(QString::fromStdString(*content.buttonKey));
    // A click asks for the permission; the row is not redrawn when the answer comes.
    connect(button, &QAbstractButton::clicked, this, [this] { requestPermission(); });
    layout_->addCapsule(button, kStateSpacing);
  }
  if (content.showsBusyIndicator) {
    auto* indicator =
        new widgets::BusyIndicatorView(widgets::Binding<bool>::constant(true),
                                       widgets::IndicatorType::FlickeringDots{8}, foreground_);
    indicator->setObjectName(QStringLiteral("busyIndicator"));
    QPalette palette = indicator->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    indicator->setPalette(palette);
    layout_->addFixed(indicator, QSize(kIndicatorSize, kIndicatorSize), kStateSpacing);
  }
  // Widgets added to an already visible parent stay hidden until shown, so every new item after
  // the logo is shown here.
  for (int i = 1; i < layout_->columnCount(); ++i) {
    if (QLayoutItem* item = layout_->itemAt(i); item && item->widget()) item->widget()->show();
  }
}

void StartingScreenView::requestPermission() {
  // The answer is not waited for: a grant shows the next time the device state redraws the
  // screen.
  if (!permission_ || permission_->preflight()) return;
  permission_->request();
}

void StartingScreenView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Black shows wherever the background image leaves the rect uncovered; background_ itself stays
  // hidden and is drawn only here.
  painter.fillRect(rect(), Qt::black);
  background_->render(painter, rect());
}

}  // namespace app
