/*
 * Stacks everything the controllers ask to show in one widget. The routes fill it, and overlays
 * are plain child widgets that layoutOverlays places and raises by hand, after each change and on
 * each resize. Loading and notices share mask_, so a new one replaces the old. Dialogs live in
 * dialogs_, whose order is their stacking order, and their buttons and outside clicks report to
 * the handler of their spec, which decides whether to call closeDialog.
 */
#include "ui/widgets/root_view.hpp"

#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/core/app_context.hpp"
#include "ui/core/home_controller.hpp"
#include "ui/core/start_controller.hpp"
#include "ui/widgets/home_screen_view.hpp"
#include "ui/widgets/start_screen_view.hpp"
#include "ui/widgets/style.hpp"

namespace quorvex::ui {
namespace {

// The object name is part of the selector, so the border and background apply to this frame and
// are not passed on to the labels and buttons inside it.
QWidget* card(QWidget* parent, const QString& objectName) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(objectName);
  frame->setStyleSheet(QString("QFrame#%1 { background: white; border-radius: 12px; border: 1px solid #DDDDDD; }").arg(objectName));
  return frame;
}

}  // namespace

// The start screen goes into the stack first, which makes it the current route until showHome adds
// another.
RootView::RootView(AppContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName("root");
  setStyleSheet(style::appStyleSheet());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  routes_ = new QStackedWidget(this);
  layout->addWidget(routes_);
  start_ = new StartScreenView(context.paths.assets, routes_);
  routes_->addWidget(start_);
  overlayTimer_.setSingleShot(true);
  connect(&overlayTimer_, &QTimer::timeout, this, &RootView::clearOverlay);
  // Single shot: the card is removed once, and the pointer is cleared with it because
  // layoutOverlays and showNewsCard test it.
  newsTimer_.setSingleShot(true);
  connect(&newsTimer_, &QTimer::timeout, this, [this] {
    delete newsCard_;
    newsCard_ = nullptr;
  });
}

RootView::~RootView() = default;

void RootView::attach(StartController* start) { start_->attach(start); }

// The card is a child of the mask and is deleted with it, so both pointers are reset. Stopping the
// timer keeps a pending notice timeout from removing whatever overlay is shown next.
void RootView::clearOverlay() {
  overlayTimer_.stop();
  delete mask_;
  mask_ = nullptr;
  overlayCard_ = nullptr;
}

// A window 1024 wide gives 520, one 500 wide gives 404, and one 200 wide gives the lower bound of
// 160.
int RootView::noticeTextWidth() const {
  // Room for the card's margins and some window around it.
  return std::max(160, std::min(520, width() - 96));
}

void RootView::showLoading() {
  clearOverlay();
  // A transparent mask over everything keeps input away while a request runs.
  mask_ = new QWidget(this);
  mask_->setObjectName("loadingMask");
  mask_->setAttribute(Qt::WA_StyledBackground);
  mask_->setStyleSheet("#loadingMask { background: transparent; }");
  overlayCard_ = card(mask_, "loadingCard");
  auto* column = new QVBoxLayout(overlayCard_);
  column->setContentsMargins(24, 16, 24, 16);
  QLabel* text = style::text("Loading...", 12, true, overlayCard_);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  layoutOverlays();
  mask_->show();
}

// Acts only on the loading mask. A notice that has already replaced it stays for its full time.
void RootView::dismissLoading() {
  if (mask_ && mask_->objectName() == "loadingMask") clearOverlay();
}

// Clearing first also removes a loading overlay, so input works again as soon as the error
// appears. The notice leaves by itself after two seconds.
void RootView::showErrorNotice(const QString& message) {
  clearOverlay();
  mask_ = new QWidget(this);
  mask_->setObjectName("noticeMask");
  // Clicks pass through the notice to whatever lies below, unlike the loading mask.
  mask_->setAttribute(Qt::WA_TransparentForMouseEvents);
  overlayCard_ = card(mask_, "errorCard");
  auto* column = new QVBoxLayout(overlayCard_);
  column->setContentsMargins(24, 16, 24, 16);
  auto* icon = new QLabel(overlayCard_);
  icon->setPixmap(style::icon("error", style::kError, 32));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  QLabel* text = style::text(message, 11, false, overlayCard_);
  text->setAlignment(Qt::AlignCenter);
  style::fitNoticeText(text, noticeTextWidth());
  column->addWidget(text);
  layoutOverlays();
  mask_->show();
  overlayTimer_.start(2000);
}

void RootView::showNotice(const QString& message) {
  clearOverlay();
  mask_ = new QWidget(this);
  mask_->setObjectName("noticeMask");
  mask_->setAttribute(Qt::WA_TransparentForMouseEvents);
  overlayCard_ = card(mask_, "noticeCard");
  auto* column = new QVBoxLayout(overlayCard_);
  column->setContentsMargins(24, 16, 24, 16);
  QLabel* text = style::text(message, 11, false, overlayCard_);
  text->setAlignment(Qt::AlignCenter);
  style::fitNoticeText(text, noticeTextWidth());
  column->addWidget(text);
  layoutOverlays();
  mask_->show();
  overlayTimer_.start(2000);
}

// A new card replaces the old one, and restarting the timer gives it its own full eight seconds.
void RootView::showNewsCard(const QString& title, const QString& action, std::function<void()> onAction) {
  delete newsCard_;
  newsCard_ = card(this, "newsCard");
  auto* column = new QVBoxLayout(newsCard_);
  column->setContentsMargins(16, 12, 16, 12);
  QLabel* text = style::text(title, 11, false, newsCard_);
  text->setStyleSheet("color: black;");
  column->addWidget(text);
  QPushButton* button = style::button(action, style::ButtonRole::kLink, newsCard_);
  connect(button, &QPushButton::clicked, this, [onAction = std::move(onAction)] { onAction(); });
  column->addWidget(button, 0, Qt::AlignLeft);
  newsCard_->setFixedWidth(320);
  // The width is fixed first so that the height follows from the title at that width.
  // layoutOverlays needs the final size to place the card in the corner.
  newsCard_->adjustSize();
  layoutOverlays();
  newsCard_->show();
  newsTimer_.start(8000);
}

void RootView::openDialog(const DialogSpec& spec) {
  // An open dialog with the same id is replaced, which keeps ids unique in dialogs_ and lets
  // findDialog stop at the first match.
  closeDialog(spec.id);
  OpenDialog open;
  open.id = spec.id;
  open.closeOnOutsideClick = spec.closeOnOutsideClick;
  open.onButton = spec.onButton;
  open.mask = new QWidget(this);
  open.mask->setObjectName("dialogMask");
  open.mask->setAttribute(Qt::WA_StyledBackground);
  open.mask->setStyleSheet("#dialogMask { background: rgba(0, 0, 0, 90); }");
  // eventFilter reads this property to find the entry that belongs to a clicked mask.
  open.mask->setProperty("dialogId", spec.id);
  open.mask->installEventFilter(this);
  open.card = card(open.mask, "dialogCard");
  open.card->setProperty("dialogId", spec.id);
  auto* column = new QVBoxLayout(open.card);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(10);
  auto* titleRow = new QHBoxLayout();
  auto* icon = new QLabel(open.card);
  icon->setPixmap(style::icon("info", style::kAccent, 24));
  titleRow->addWidget(icon);
  titleRow->addSpacing(10);
  titleRow->addWidget(style::text(spec.title, 13, true, open.card), 1);
  column->addLayout(titleRow);
  if (!spec.image.isEmpty()) {
    QPixmap image(QDir(context_.paths.assets).filePath(spec.image));
    // A picture that can't be loaded is left out and the dialog opens without it.
    if (!image.isNull()) {
      auto* picture = new QLabel(open.card);
      // Only shrinks: an image 800 wide becomes 360, one 200 wide stays at 200.
      picture->setPixmap(image.scaledToWidth(std::min(360, image.width()), Qt::SmoothTransformation));
      picture->setAlignment(Qt::AlignCenter);
      column->addWidget(picture);
    }
  }
  for (const DialogText& paragraph : spec.paragraphs) {
    column->addWidget(style::text(paragraph.text, 10, paragraph.bold, open.card));
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  for (const DialogButton& button : spec.buttons) {
    // The last button is the dialog's main answer.
    const bool main = &button == &spec.buttons.back();
    QPushButton* push =
        style::button(button.label, main ? style::ButtonRole::kPrimary : style::ButtonRole::kSecondary, open.card);
    push->setObjectName("dialogButton_" + button.key);
    // The click handler keeps the id and looks the dialog up when pressed. A pointer or iterator
    // into dialogs_ would not survive the vector growing or losing an entry.
    const QString key = button.key;
    const QString id = spec.id;
    connect(push, &QPushButton::clicked, this, [this, id, key] {
      auto it = findDialog(id);
      if (it == dialogs_.end() || !it->onButton) return;
      auto handler = it->onButton;  // the handler may close the dialog
      handler(key);
    });
    buttons->addWidget(push);
  }
  column->addLayout(buttons);
  open.card->setFixedWidth(440);
  open.card->adjustSize();
  dialogs_.push_back(open);
  layoutOverlays();
  open.mask->show();
}

// Usually reached from a click inside the dialog itself, so the mask is hidden now and deleted
// only once control is back in the event loop. An unknown id does nothing.
void RootView::closeDialog(const QString& id) {
  auto it = findDialog(id);
  if (it == dialogs_.end()) return;
  it->mask->hide();
  it->mask->deleteLater();
  dialogs_.erase(it);
}

// Moving the entry to the end is what raises it, since layoutOverlays raises the masks in vector
// order. With update on top of exit, raising exit gives update, exit.
void RootView::raiseDialog(const QString& id) {
  auto it = findDialog(id);
  if (it == dialogs_.end()) return;
  OpenDialog open = *it;
  dialogs_.erase(it);
  dialogs_.push_back(open);
  layoutOverlays();
}

std::vector<RootView::OpenDialog>::iterator RootView::findDialog(const QString& id) {
  return std::find_if(dialogs_.begin(), dialogs_.end(), [&](const OpenDialog& open) { return open.id == id; });
}

std::vector<RootView::OpenDialog>::const_iterator RootView::findDialog(const QString& id) const {
  return std::find_if(dialogs_.begin(), dialogs_.end(), [&](const OpenDialog& open) { return open.id == id; });
}

QWidget* RootView::dialog(const QString& id) const {
  auto it = findDialog(id);
  return it == dialogs_.end() ? nullptr : it->card;
}

QStringList RootView::dialogStack() const {
  QStringList ids;
  for (const OpenDialog& open : dialogs_) ids << open.id;
  return ids;
}

// Handles presses on a dialog's mask, including those its card ignored and passed up to it. An
// outside click calls the handler with a null key, and it is the handler that closes the dialog.
bool RootView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    const QString id = watched->property("dialogId").toString();
    auto it = findDialog(id);
    if (it != dialogs_.end() && watched == it->mask) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // The card is a direct child of the mask, so its geometry and the mouse position use the
      // same coordinates.
      if (!it->card->geometry().contains(mouse->position().toPoint()) && it->closeOnOutsideClick &&
          it->onButton) {
        // Copied because the handler may call closeDialog, which erases the entry that holds it.
        auto handler = it->onButton;
        handler(QString());
      }
      // The press stops here even when it does nothing, so it never reaches the widgets under a
      // modal dialog.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void RootView::showHome(HomeController* home) {
  if (home_) closeHome();
  home_ = new HomeScreenView(context_, home, routes_);
  routes_->addWidget(home_);
  routes_->setCurrentWidget(home_);
}

// Deletion is deferred because the request may come from a widget inside the home screen. home_ is
// cleared at once, so homeScreen() returns null from here on.
void RootView::closeHome() {
  if (!home_) return;
  routes_->removeWidget(home_);
  home_->deleteLater();
  home_ = nullptr;
  routes_->setCurrentWidget(start_);
  // Dialogs over the home screen go with it.
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    // Dialogs with other ids, such as exit, stay open over the start screen.
    if (it->id == "update" || it->id == "firstTask" || it->id == "anotherTask") {
      it->mask->deleteLater();
      it = dialogs_.erase(it);
    } else {
      ++it;
    }
  }
}

void RootView::rebuildStart() { start_->rebuild(); }

void RootView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutOverlays();
}

void RootView::layoutOverlays() {
  // Bottom to top: the news card, then the dialogs with the newest above the
  // older ones, then the loading overlay, so that a modal layer's dimming
  // also covers the news card and keeps it from being clicked.
  if (newsCard_) {
    newsCard_->move(width() - newsCard_->width() - 16, height() - newsCard_->height() - 16);
    newsCard_->raise();
  }
  for (OpenDialog& open : dialogs_) {
    open.mask->setGeometry(rect());
    // The height is taken again on each pass before centring. A card 440 wide in a window of 1024
    // stands at x = 292.
    open.card->adjustSize();
    open.card->move((width() - open.card->width()) / 2, (height() - open.card->height()) / 2);
    open.mask->raise();
  }
  if (mask_) {
    mask_->setGeometry(rect());
    overlayCard_->adjustSize();
    overlayCard_->move((width() - overlayCard_->width()) / 2, (height() - overlayCard_->height()) / 2);
    mask_->raise();
  }
}

}  // namespace quorvex::ui
