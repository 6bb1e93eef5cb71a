/*
 * Shows a sign-in form beside a painted banner and rearranges the two as the width changes. The
 * constructor creates the widgets once and ends in applyLayout, which places them; resizeEvent
 * calls it again when the width crosses the isNarrow limit, and rebuild does so on request. The
 * buttons do nothing until attach connects them to the controller, whose signInAccepted signal
 * then empties the fields.
 */
#include "ui/widgets/start_screen_view.hpp"

#include <QBoxLayout>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>

#include "ui/core/start_controller.hpp"
#include "ui/widgets/style.hpp"

namespace quorvex::ui {
namespace {

// The banner: the background image covering it, the logo and name at the
// top left, the slogan at the bottom left.
class StartBanner final : public QWidget {
 public:
  StartBanner(const QString& assets, QWidget* parent) : QWidget(parent) {
    // A failed load leaves the pixmap null; paintEvent then draws a gradient in place of the
    // background, or leaves the logo out.
    background_.load(QDir(assets).filePath("images/bg.png"));
    logo_.load(QDir(assets).filePath("images/logo.png"));
    setMinimumHeight(120);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (background_.isNull()) {
      QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
      gradient.setColorAt(0, QColor(0x1B, 0x10, 0x3C));
      gradient.setColorAt(1, style::kAccent);
      painter.fillRect(rect(), gradient);
    } else {
      // Expanding covers the whole widget and lets the excess hang over evenly: a 1200x600 image
      // on a 600x400 banner becomes 800x400 and is drawn from x = -100.
      const QPixmap scaled = background_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
      painter.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    }
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSize(14);
    painter.setFont(font);
    if (!logo_.isNull()) painter.drawPixmap(QRect(24, 24, 30, 30), logo_);
    painter.drawText(QRect(24 + 30 + 8, 24, width() - 80, 30), Qt::AlignVCenter | Qt::AlignLeft, "Quorvex");
    font.setPointSize(18);
    painter.setFont(font);
    const QRect slogan(24, height() - 24 - 70, width() - 48, 70);
    painter.drawText(slogan, Qt::AlignLeft | Qt::AlignBottom, "The more planets,\nThe more crystals.");
  }

 private:
  QPixmap background_;
  QPixmap logo_;
};

}  // namespace

StartScreenView::StartScreenView(const QString& assets, QWidget* parent) : QWidget(parent) {
  setObjectName("startScreen");
  setStyleSheet("#startScreen { background: #F5F5F7; }");
  page_ = new QWidget(this);
  auto* column = new QVBoxLayout(page_);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(0);
  column->addStretch(1);
  column->addWidget(style::text("Welcome back, citizen", 24, true));
  column->addSpacing(8);
  column->addWidget(style::text("Sign in to connect to your planets and explore new planets.", 14));
  column->addSpacing(24);
  name_ = new QLineEdit(page_);
  name_->setMinimumHeight(44);
  column->addWidget(style::labelledField(name_, "Name *", page_));
  column->addSpacing(24);
  apiKey_ = new QLineEdit(page_);
  apiKey_->setEchoMode(QLineEdit::Password);
  apiKey_->setMinimumHeight(44);
  column->addWidget(style::labelledField(apiKey_, "API Key *", page_));
  column->addSpacing(12);
  QLabel* warning = style::text("Do NOT type your Email or Password here.", 10);
  warning->setAlignment(Qt::AlignCenter);
  column->addWidget(warning);
  column->addSpacing(12);
  signIn_ = style::button("Sign In", style::ButtonRole::kPrimary, page_);
  signIn_->setMinimumHeight(60);
  QFont buttonFont = signIn_->font();
  buttonFont.setPointSize(16);
  signIn_->setFont(buttonFont);
  column->addWidget(signIn_);
  column->addSpacing(24);
  auto* applyRow = new QHBoxLayout();
  applyRow->addStretch(1);
  QLabel* notCitizen = style::text("Not a citizen? ", 10);
  notCitizen->setWordWrap(false);
  QFont italic = notCitizen->font();
  italic.setItalic(true);
  notCitizen->setFont(italic);
  applyRow->addWidget(notCitizen);
  applyNow_ = style::button("Apply Now", style::ButtonRole::kLink, page_);
  applyNow_->setStyleSheet("QPushButton { color: #FF9800; }");
  applyRow->addWidget(applyNow_);
  applyRow->addStretch(1);
  column->addLayout(applyRow);
  column->addStretch(1);

  // Below the page's own height (the smallest window with the narrow banner
  // leaves about 240 px) the page scrolls rather than squeezing its fields.
  auto* area = new QScrollArea(this);
  // The page is resized with the viewport, which gives the stretches above and below the form room
  // to centre it.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(page_);
  area->setStyleSheet("QScrollArea { background: transparent; } QScrollArea > QWidget > QWidget { background: transparent; }");
  pageArea_ = area;

  banner_ = new StartBanner(assets, this);
  layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // Must come last, because it uses layout_, pageArea_ and banner_. The width is still a default
  // here; resizeEvent corrects the arrangement once the real size is known.
  applyLayout();
}

// Call once per view: each call adds another set of connections, so a second would submit every
// sign-in twice. The field texts are read at the click or Return and passed on as typed, even when
// empty.
void StartScreenView::attach(StartController* start) {
  auto submit = [this, start] { start->signIn(name_->text(), apiKey_->text()); };
  connect(signIn_, &QPushButton::clicked, this, submit);
  connect(apiKey_, &QLineEdit::returnPressed, this, submit);
  connect(applyNow_, &QPushButton::clicked, start, &StartController::applyNow);
  connect(start, &StartController::signInAccepted, this, [this] {
    name_->clear();
    apiKey_->clear();
  });
}

void StartScreenView::rebuild() {
  applyLayout();
  update();
}

// applyLayout runs first so that narrow_ is current for the height below. The banner's height is
// fixed, so it is recomputed on each narrow resize: a view 600 pixels high gives 240.
void StartScreenView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isNarrow(event->size().width()) != narrow_) applyLayout();
  if (narrow_) banner_->setFixedHeight(static_cast<int>(height() * 0.4));
}

// Takes both widgets out and adds them back, because the order of adding decides which comes
// first. removeWidget does not delete them, and on the first call, with the layout still empty, it
// has no effect.
void StartScreenView::applyLayout() {
  narrow_ = isNarrow(width());
  layout_->removeWidget(pageArea_);
  layout_->removeWidget(banner_);
  if (narrow_) {
    layout_->setDirection(QBoxLayout::TopToBottom);
    banner_->setMinimumWidth(0);
    banner_->setMaximumWidth(QWIDGETSIZE_MAX);
    banner_->setFixedHeight(static_cast<int>(height() * 0.4));
    layout_->addWidget(banner_, 0);
    layout_->addWidget(pageArea_, 1);
  } else {
    layout_->setDirection(QBoxLayout::LeftToRight);
    // Undoes setFixedHeight, which sets minimum and maximum alike; otherwise the banner would keep
    // its narrow height beside the page.
    banner_->setMinimumHeight(0);
    banner_->setMaximumHeight(QWIDGETSIZE_MAX);
    layout_->addWidget(pageArea_, 1);
    layout_->addWidget(banner_, 1);
  }
}

}  // namespace quorvex::ui
