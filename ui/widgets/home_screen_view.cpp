/*
 * Builds the main screen as a side menu beside a stack of scrollable pages, and keeps it in step
 * with the controller. The constructor creates the fixed widgets once. After that, the
 * controller's changed signal leads to rebuild, which reads the context and the controller again
 * and recreates the dashboard and the lists of tasks and folders. User input goes the other way:
 * handlers test home_ and pass the action to the controller, without editing the lists themselves.
 * The widgets must exist before the first rebuild or showPage, which use them unchecked.
 */
#include "ui/widgets/home_screen_view.hpp"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/core/app_context.hpp"
#include "ui/core/home_controller.hpp"
#include "ui/core/json_text.hpp"
#include "ui/widgets/ring_chart.hpp"
#include "ui/widgets/style.hpp"
#include "ui/widgets/toggle_switch.hpp"

namespace quorvex::ui {
namespace {

// A frame that runs an action when it is clicked.
class Tappable final : public QFrame {
 public:
  Tappable(std::function<void()> onTap, QWidget* parent) : QFrame(parent), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Acts on release, not on press, so a user can still back out by dragging off the frame: the
  // rect() test then drops the click. An empty onTap_ makes the frame inert. The action may end in
  // a rebuild that discards this very frame, which works because clearLayout defers the deletion
  // of widgets.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

// Empties a layout for refilling. takeAt(0) hands over ownership of the first item and returns
// null once none are left, which ends the loop. Deleting an item does not delete the widget it
// manages, so both have to be dealt with.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Deferred, because a rebuild can be reached from a click handler of one of these widgets, and
    // deleting it at once would destroy an object whose signal is still being delivered. Children,
    // such as the cards inside their container, go with their parent.
    if (QWidget* widget = item->widget()) widget->deleteLater();
    if (QLayout* inner = item->layout()) {
      // A nested layout is its own item.
      clearLayout(inner);
      // Skips the delete at the end of the loop: item and inner are the same object, so reaching
      // it would free the layout twice.
      delete inner;
      continue;
    }
    delete item;
  }
}

// The button has no text, so the tooltip is the only wording that tells the user what it does.
QPushButton* iconButton(const QString& role, const QColor& colour, const QString& tip, QWidget* parent) {
  QPushButton* button = style::button(QString(), style::ButtonRole::kIcon, parent);
  button->setIcon(QIcon(style::icon(role, colour, 20)));
  button->setToolTip(tip);
  button->setFixedSize(32, 32);
  return button;
}

// Starts hidden, so that it takes no room in the layout until buildExploreLists has an error text
// to show.
QLabel* errorLabel(QWidget* parent) {
  QLabel* label = style::text("", 9, false, parent);
  label->setStyleSheet("color: #FF5252;");
  label->hide();
  return label;
}

}  // namespace

// The order matters: makeMenu fills menuButtons_, which showPage indexes, and buildExplore and
// buildSettings create the fields that rebuild fills in. The two calls at the end pick up the
// state the controller already has, since its signals report only later changes.
HomeScreenView::HomeScreenView(AppContext& context, HomeController* home, QWidget* parent)
    : QWidget(parent), context_(context), home_(home) {
  setObjectName("homeScreen");
  setStyleSheet("#homeScreen { background: #F0F1F5; }");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(makeMenu());
  pages_ = new QStackedWidget(this);
  dashboard_ = new QWidget();
  dashboardLayout_ = new QVBoxLayout(dashboard_);
  dashboardLayout_->setContentsMargins(16, 16, 16, 16);
  dashboardLayout_->setSpacing(16);
  explore_ = new QWidget();
  settings_ = new QWidget();
  // The order of these calls fixes the stack indices, and showPage uses the controller's page
  // numbers directly as indices. The empty widget at 1 keeps Explore at 2 and Settings at 3;
  // removing it would shift both.
  pages_->addWidget(scrolling(dashboard_));
  pages_->addWidget(new QWidget());  // page 1: empty, never selected
  pages_->addWidget(scrolling(explore_));
  pages_->addWidget(scrolling(settings_));
  row->addWidget(pages_, 1);
  buildExplore();
  buildSettings();
  connect(home, &HomeController::changed, this, &HomeScreenView::rebuild);
  connect(home, &HomeController::pageChanged, this, &HomeScreenView::showPage);
  showPage(home->page());
  rebuild();
}

// The scroll area takes ownership of the content. Being resizable, it stretches the content to the
// viewport, so the page's layout follows the window's width. The style sheet clears the viewport's
// child too, which lets the screen's grey background show through.
QWidget* HomeScreenView::scrolling(QWidget* content) {
  auto* area = new QScrollArea();
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(content);
  area->setStyleSheet("QScrollArea { background: transparent; } QScrollArea > QWidget > QWidget { background: transparent; }");
  return area;
}

QWidget* HomeScreenView::makeMenu() {
  menu_ = new QFrame(this);
  menu_->setObjectName("sideMenu");
  menu_->setStyleSheet("#sideMenu { background: white; }");
  auto* column = new QVBoxLayout(menu_);
  column->setContentsMargins(8, 16, 8, 16);
  column->setSpacing(4);
  auto* logo = new QLabel(menu_);
  QPixmap pixmap(QDir(context_.paths.assets).filePath("images/logo.png"));
  // If the picture can't be loaded, the label stays empty and the menu still works.
  if (!pixmap.isNull()) logo->setPixmap(pixmap.scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  logo->setAlignment(Qt::AlignCenter);
  column->addWidget(logo);
  column->addSpacing(16);
  const std::pair<const char*, const char*> entries[] = {{"Dashboard", "dashboard"}, {"Explore", "explore"}, {"Settings", "settings"}};
  const int pages[] = {HomeController::kDashboard, HomeController::kExplore, HomeController::kSettings};
  for (int i = 0; i < 3; ++i) {
    QPushButton* button = style::button(entries[i].first, style::ButtonRole::kMenu, menu_);
    button->setCheckable(true);
    button->setIcon(QIcon(style::icon(entries[i].second, style::kAccent, 20)));
    // Keeps the title apart from the button's text, because resizeEvent blanks the text in the
    // compact menu and needs the title to restore it.
    button->setProperty("title", entries[i].first);
    const int page = pages[i];
    // A checkable button flips its own state when clicked, so a click on the current page's entry
    // would uncheck it. Calling showPage directly sets the checks right again, even if the
    // controller sends no pageChanged because the page is the same. It also switches the page when
    // home_ is null.
    connect(button, &QPushButton::clicked, this, [this, page] {
      if (home_) home_->openPage(page);
      showPage(page);
    });
    column->addWidget(button);
    menuButtons_.push_back(button);
  }
  column->addStretch(1);
  menu_->setFixedWidth(200);
  return menu_;
}

int HomeScreenView::shownPage() const { return pages_->currentIndex(); }

void HomeScreenView::showPage(int page) {
  pages_->setCurrentIndex(page);
  const int pages[] = {HomeController::kDashboard, HomeController::kExplore, HomeController::kSettings};
  // Checks at most one entry; a page without a menu button leaves all three unchecked.
  for (int i = 0; i < 3; ++i) menuButtons_[static_cast<std::size_t>(i)]->setChecked(pages[i] == page);
}

// Handles two separate thresholds, each acting only when it is crossed, so that dragging the
// window's edge does not rebuild widgets at every step. Going from 640 to 590 pixels folds the
// menu to icons once; going on to 500 leaves the menu alone. A width of exactly 600 still has the
// full menu.
void HomeScreenView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  context_.windowWidth = event->size().width();
  const bool compact = event->size().width() < 600;
  if (compact != compact_) {
    compact_ = compact;
    menu_->setFixedWidth(compact ? 52 : 200);
    for (QPushButton* button : menuButtons_) button->setText(compact ? QString() : button->property("title").toString());
  }
  const bool narrow = isNarrowWindow(event->size().width());
  if (narrow != narrow_) {
    narrow_ = narrow;
    // The narrow state decides whether the summary sits beside the cards or below them, so only
    // the dashboard needs to be built again.
    buildDashboard();
  }
}

// A link leads either to the Explore page of this screen or to a page of the web service, opened
// through the context's URL opener. webPath is not used in the first case.
void HomeScreenView::openLink(bool explorePage, const QString& webPath) {
  if (explorePage) {
    if (home_) home_->openPage(HomeController::kExplore);
    showPage(HomeController::kExplore);
    return;
  }
  context_.urls->open(context_.webService->pageUrl(webPath));
}

// Does nothing until the controller reports the screen as shown. The test of home_ here also
// covers buildExploreLists, which uses the pointer without testing it.
void HomeScreenView::rebuild() {
  if (!home_ || !home_->shown()) return;
  buildDashboard();
  buildExploreLists();
  // Showing the stored setting must not look like a user's flip of the switch: the toggled handler
  // would send the value straight back through setLaunchAtStartup.
  launch_->blockSignals(true);
  launch_->setChecked(home_->launchAtStartup());
  launch_->blockSignals(false);
  version_->setText("Version: " + context_.session.appVersion);
}

// Throws away the whole page and builds it again from the context's dashboard data. It does not
// touch home_, so resizeEvent can call it whatever state the controller is in.
void HomeScreenView::buildDashboard() {
  clearLayout(dashboardLayout_);
  dashboardLayout_->addWidget(style::text("Dashboard", 20, true));
  const DashboardModel& board = context_.dashboard;

  auto* cards = new QWidget();
  cards->setObjectName("dashboardCards");
  auto* grid = new QGridLayout(cards);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(16);
  for (std::size_t i = 0; i < board.cards.size(); ++i) {
    const DashboardCard& card = board.cards[i];
    // The link is captured by copy, because the card belongs to the dashboard data, which may have
    // been replaced by the time of the click.
    auto* frame = new Tappable([this, link = card.link] { openLink(link.explorePage, link.webPath); }, cards);
    frame->setObjectName("card");
    frame->setStyleSheet("QFrame#card { background: white; border-radius: 12px; }");
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 16, 16, 16);
    auto* top = new QHBoxLayout();
    top->addWidget(style::text(card.title, 11, true), 1);
    auto* square = new QLabel();
    square->setPixmap(style::icon(card.icon, card.colour, 28));
    square->setFixedSize(40, 40);
    square->setAlignment(Qt::AlignCenter);
    // A pale version of the card's colour: alpha 40 of 255 is about 16 percent. HexArgb is needed
    // below because the default form of name() leaves the alpha out.
    QColor tint = card.colour;
    tint.setAlpha(40);
    square->setStyleSheet(QString("background: %1; border-radius: 8px;").arg(tint.name(QColor::HexArgb)));
    top->addWidget(square);
    column->addLayout(top);
    QLabel* value = style::text(card.value, 22, true);
    // Limits the value to two lines of text plus 4 pixels, so one long value can't stretch its row
    // of the grid. With a line spacing of 30 the limit is 64.
    value->setMaximumHeight(value->fontMetrics().lineSpacing() * 2 + 4);
    column->addWidget(value);
    auto* action = style::text(card.action + " \u203A", 9);
    // The card's colour marks its icon; as text on white some of those colours
    // (the amber of Critical Events) would be unreadable.
    action->setObjectName("cardAction");
    action->setStyleSheet(QString("color: %1;").arg(style::readableOn(card.colour, Qt::white).name()));
    column->addWidget(action);
    // Fills two columns row by row: card 3 goes to row 1, column 1, and card 4 to row 2, column 0.
    grid->addWidget(frame, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }

  // Stays null when the sources add up to nothing; the cards then have the full width in a wide
  // window too.
  QWidget* summary = nullptr;
  if (board.total() > 0) {
    QVBoxLayout* content = nullptr;
    summary = style::box("Get Extra Crystals", &content);
    summary->setObjectName("crystalSummary");
    summary->setStyleSheet("QFrame#crystalSummary { background: white; border-radius: 12px; }");
    auto* chart = new RingChart(summary);
    std::vector<RingChart::Section> sections;
    // The ring gets every source, while the rows below skip those without a positive value.
    for (const CrystalSource& source : board.sources) sections.push_back({source.value, source.colour});
    chart->setSections(sections);
    content->addWidget(chart);
    for (const CrystalSource& source : board.sources) {
      if (source.value <= 0) continue;
      auto* row = new Tappable([this, link = source.link] { openLink(link.explorePage, link.webPath); }, summary);
      row->setObjectName("source");
      row->setStyleSheet("QFrame#source { border: 1px solid #E0E0E0; border-radius: 8px; }");
      auto* line = new QHBoxLayout(row);
      auto* icon = new QLabel();
      icon->setPixmap(style::icon(source.icon, source.colour, 24));
      line->addWidget(icon);
      auto* texts = new QVBoxLayout();
      texts->addWidget(style::text(source.title, 10, true));
      QLabel* subtitle = style::text(source.subtitle, 9);
      subtitle->setStyleSheet("color: #888888;");
      texts->addWidget(subtitle);
      line->addLayout(texts, 1);
      line->addWidget(style::text(decimalText(source.value), 11, true));
      content->addWidget(row);
    }
  }
  if (summary && !narrow_) {
    auto* both = new QHBoxLayout();
    both->setSpacing(16);
    // The stretch factors share the width 5 to 3 as far as the widgets' size limits allow: of 816
    // pixels, 16 are spacing, 500 go to the cards and 300 to the summary.
    both->addWidget(cards, 5);
    both->addWidget(summary, 3, Qt::AlignTop);
    dashboardLayout_->addLayout(both);
  } else {
    dashboardLayout_->addWidget(cards);
    if (summary) dashboardLayout_->addWidget(summary);
  }
  dashboardLayout_->addStretch(1);
}

// Runs once, from the constructor. Fields, buttons and connections made here last as long as the
// page; only tasksLayout_ and foldersLayout_ are left empty, for buildExploreLists to refill on
// each rebuild.
void HomeScreenView::buildExplore() {
  auto* column = new QVBoxLayout(explore_);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  column->addWidget(style::text("Explore", 20, true));

  QVBoxLayout* content = nullptr;
  column->addWidget(style::box("Explore new planets", &content));
  content->addWidget(style::text(
      "Select the temporary and destination directory for the exploring, the remain space of temporary "
      "directory should be 239G at least.",
      10));
  auto* temporaryRow = new QHBoxLayout();
  temporary_ = new QLineEdit();
  temporary_->setMinimumHeight(34);
  temporaryRow->addWidget(style::labelledField(temporary_, "Temporary directory"), 1);
  QPushButton* browse = style::button("Browse...", style::ButtonRole::kSecondary);
  temporaryRow->addWidget(browse, 0, Qt::AlignBottom);
  content->addLayout(temporaryRow);
  temporaryError_ = errorLabel(explore_);
  content->addWidget(temporaryError_);
  auto* destinationRow = new QHBoxLayout();
  destination_ = new QComboBox();
  destination_->setMinimumHeight(34);
  destinationRow->addWidget(style::labelledField(destination_, "Destination directory"), 1);
  QPushButton* add = style::button("Add...", style::ButtonRole::kSecondary);
  destinationRow->addWidget(add, 0, Qt::AlignBottom);
  content->addLayout(destinationRow);
  destinationError_ = errorLabel(explore_);
  content->addWidget(destinationError_);
  auto* buttons = new QHBoxLayout();
  QPushButton* start = style::button("Start New Task", style::ButtonRole::kPrimary);
  QPushButton* clean = style::button("Clean Temporary Files", style::ButtonRole::kSuccess);
  buttons->addWidget(start);
  buttons->addWidget(clean);
  buttons->addStretch(1);
  content->addLayout(buttons);

  QVBoxLayout* tasks = nullptr;
  column->addWidget(style::box("Tasks of exploring new planets", &tasks));
  tasksLayout_ = new QVBoxLayout();
  tasks->addLayout(tasksLayout_);

  QVBoxLayout* folders = nullptr;
  column->addWidget(style::box("Exploiting my planets", &folders));
  localCount_ = style::text("", 10);
  folders->addWidget(localCount_);
  foldersLayout_ = new QVBoxLayout();
  folders->addLayout(foldersLayout_);
  QPushButton* addDirectory = style::button("Add Directory", style::ButtonRole::kSecondary);
  folders->addWidget(addDirectory, 0, Qt::AlignLeft);
  column->addStretch(1);

  // textEdited reports typing but not setText, so a rebuild that fills in the field does not send
  // the text back to the controller.
  connect(temporary_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (home_) home_->folders().setTemporaryFolder(text);
  });
  connect(browse, &QPushButton::clicked, this, [this] { if (home_) home_->folders().browseTempFolder(); });
  connect(add, &QPushButton::clicked, this, [this] { if (home_) home_->folders().addDestinationFolder(); });
  // activated is likewise sent only for a choice made by the user, not when a rebuild refills the
  // box.
  connect(destination_, &QComboBox::activated, this, [this](int index) {
    if (home_ && index >= 0) home_->folders().selectDestination(destination_->itemText(index));
  });
  connect(start, &QPushButton::clicked, this, [this] { if (home_) home_->startPlotTask(); });
  connect(clean, &QPushButton::clicked, this, [this] { if (home_) home_->cleanTemporaryFiles(); });
  connect(addDirectory, &QPushButton::clicked, this, [this] { if (home_) home_->folders().addPlotFolder(); });
}

// Needs a valid home_, which rebuild has checked before the call.
void HomeScreenView::buildExploreLists() {
  PlotFolders& folders = home_->folders();
  // Replaces the text only if it differs, since setText moves the cursor to the end and clears the
  // undo history, which would disturb a user who is typing here.
  if (temporary_->text() != folders.temporaryFolder()) temporary_->setText(folders.temporaryFolder());
  const auto showError = [](QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
  };
  showError(temporaryError_, home_->tasks().temporaryError());
  showError(destinationError_, home_->tasks().destinationError());

  // Clearing and refilling passes through several current indices. With signals blocked, no
  // listener reacts to them, and for the same reason the field's label has to be refreshed by hand
  // afterwards.
  destination_->blockSignals(true);
  destination_->clear();
  destination_->addItems(folders.plotFolders());
  // Index -1 shows no selection. It results both when no destination is chosen and when the chosen
  // one is not among the plot folders, as indexOf then returns -1.
  destination_->setCurrentIndex(folders.destinationFolder() ? folders.plotFolders().indexOf(*folders.destinationFolder()) : -1);
  destination_->blockSignals(false);
  style::refreshFieldLabel(destination_);

  clearLayout(tasksLayout_);
  if (home_->tasks().tasks().empty()) tasksLayout_->addWidget(style::text("No tasks.", 10));
  for (const PlotTask& task : home_->tasks().tasks()) {
    auto* row = new QHBoxLayout();
    auto* open = iconButton("folder", style::kAccent, "Open", explore_);
    // Copied for the handler, as the task itself may be gone from the list when the button is
    // clicked.
    const QString destination = task.destination;
    connect(open, &QPushButton::clicked, this, [this, destination] { if (home_) home_->folders().openFolder(destination); });
    row->addWidget(open);
    auto* middle = new QVBoxLayout();
    middle->addWidget(style::text(task.message.isEmpty() ? "Initializing" : task.message, 10, true));
    auto* bar = new QProgressBar();
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    QColor colour = style::kAccent;
    // Progress is a fraction, scaled to the bar's range of 1000: 0.25 becomes 250, and a negative
    // value becomes 0. The final states ignore it: "ok" fills the bar, and "error" stops it at 800
    // however far the task had come.
    double value = task.progress;
    if (task.status == "ok") {
      colour = style::kOk;
      value = 1.0;
    } else if (task.status == "error") {
      colour = style::kError;
      value = 0.8;
    }
    bar->setValue(static_cast<int>(std::max(0.0, value) * 1000));
    bar->setStyleSheet(QString("QProgressBar { background: #E0E0E0; border: none; border-radius: 4px; }"
                               "QProgressBar::chunk { background: %1; border-radius: 4px; }").arg(colour.name()));
    middle->addWidget(bar);
    row->addLayout(middle, 1);
    // A finished plot's row is cleared away; any other row's removal also
    // ends its process.
    auto* remove = iconButton(task.status == "ok" ? "clear" : "remove", task.status == "ok" ? style::kOk : style::kError,
                              "Remove", explore_);
    remove->setObjectName(task.status == "ok" ? "clearTask" : "removeTask");
    // The handler keeps the id and not the row's position, which shifts when other tasks are
    // removed.
    const int id = task.id;
    connect(remove, &QPushButton::clicked, this, [this, id] { if (home_) home_->tasks().removePlotTask(id); });
    row->addWidget(remove);
    tasksLayout_->addLayout(row);
  }

  localCount_->setText("Total count in the local: " + QString::number(folders.localPlanetCount()));
  clearLayout(foldersLayout_);
  if (folders.plotFolders().isEmpty()) foldersLayout_->addWidget(style::text("No directories yet.", 10));
  for (const QString& folder : folders.plotFolders()) {
    auto* row = new QHBoxLayout();
    auto* open = iconButton("folder", style::kAccent, "Open", explore_);
    // Captures its own copy of the path, so the button still names the right folder if the list
    // changes before the click.
    connect(open, &QPushButton::clicked, this, [this, folder] { if (home_) home_->folders().openFolder(folder); });
    row->addWidget(open);
    row->addWidget(style::text(folder, 10), 1);
    auto* remove = iconButton("remove", style::kError, "Remove", explore_);
    connect(remove, &QPushButton::clicked, this, [this, folder] { if (home_) home_->folders().removePlotFolder(folder); });
    row->addWidget(remove);
    foldersLayout_->addLayout(row);
  }
}

// Builds the fixed controls only. The switch's state and the version number are filled in by
// rebuild, so until the screen is shown they hold no real values.
void HomeScreenView::buildSettings() {
  auto* column = new QVBoxLayout(settings_);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  column->addWidget(style::text("Settings", 20, true));
  QVBoxLayout* content = nullptr;
  column->addWidget(style::box("", &content));
  auto* launchRow = new QHBoxLayout();
  launchRow->addWidget(style::text("Launch at startup", 11), 1);
  launch_ = new ToggleSwitch();
  launch_->setObjectName("launchAtStartup");
  launch_->setAccessibleName("Launch at startup");
  launchRow->addWidget(launch_);
  content->addLayout(launchRow);
  auto line = [&] {
    auto* rule = new QFrame();
    rule->setFrameShape(QFrame::HLine);
    rule->setStyleSheet("color: #E0E0E0;");
    content->addWidget(rule);
  };
  line();
  auto* versionRow = new QHBoxLayout();
  version_ = style::text("Version: ", 11);
  versionRow->addWidget(version_, 1);
  QPushButton* check = style::button("Check Update", style::ButtonRole::kSecondary);
  versionRow->addWidget(check);
  content->addLayout(versionRow);
  line();
  QPushButton* signOut = style::button("Sign Out", style::ButtonRole::kDanger);
  content->addWidget(signOut, 0, Qt::AlignLeft);
  column->addStretch(1);
  // Runs for the user's own flips; rebuild blocks the signal while it sets the switch.
  connect(launch_, &ToggleSwitch::toggled, this, [this](bool on) { if (home_) home_->setLaunchAtStartup(on); });
  connect(check, &QPushButton::clicked, this, [this] { if (home_) home_->checkUpdate(); });
  connect(signOut, &QPushButton::clicked, this, [this] { if (home_) home_->signOut(); });
}

}  // namespace quorvex::ui
