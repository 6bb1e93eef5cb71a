/*
 * Drives the real widgets with simulated clicks and keys and checks what a user would see. The
 * Screens fixture puts a RootView over the harness's context as presenter and connects a
 * StartController to it, so a click runs through the controller and comes back as a change on the
 * screen. Tests that need the home screen queue their replies and then call signInThroughTheForm.
 * Results that arrive later are awaited with waitUntil, while layout changes are let through with
 * processEvents or a short spin. The ring chart's geometry is checked separately, without a
 * window.
 */
#include "ui/widgets/root_view.hpp"

#include <gmock/gmock.h>

#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "ui/core/plot_space.hpp"
#include "ui/test/fakes.hpp"
#include "ui/widgets/home_screen_view.hpp"
#include "ui/widgets/ring_chart.hpp"
#include "ui/widgets/start_screen_view.hpp"
#include "ui/widgets/style.hpp"
#include "ui/widgets/toggle_switch.hpp"

namespace quorvex::ui {
namespace {

using test::Harness;
using test::waitUntil;

// The real screens as the presenter, over the harness's facilities.
class Screens : public ::testing::Test {
 protected:
  // The presenter is set before the controller is created from the same context. The root has to
  // be shown, because the label checks use isVisible, which is false for every child of a hidden
  // window.
  Screens() : root(h.context) {
    h.context.presenter = &root;
    root.resize(1024, 720);
    root.show();
    start = std::make_unique<StartController>(h.context);
    root.attach(start.get());
  }
  ~Screens() override { start.reset(); }

  // Queues the sign-in reply before the click that asks for it, then waits, since home opens only
  // after the reply has been handled. A test that needs particular dashboard data queues its
  // update reply before calling this.
  void signInThroughTheForm() {
    h.replyJson("/api/signin", R"({"success":true})");
    root.startScreen()->nameField()->setText("citizen");
    root.startScreen()->apiKeyField()->setText("key-1");
    QTest::mouseClick(root.startScreen()->signInButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return root.homeScreen() != nullptr; }));
  }

  // Declared first because root is built from its context. Members are destroyed in reverse order,
  // so the harness also outlives the root.
  Harness h;
  RootView root;
  std::unique_ptr<StartController> start;
};

// Checks both sides of the limit: 730 is still narrow, 731 is not.
TEST_F(Screens, TheStartScreenTurnsNarrowAt730) {
  root.resize(730, 600);
  // Lets events posted by the resize run before the layout is read.
  QCoreApplication::processEvents();
  EXPECT_TRUE(root.startScreen()->narrowLayout());
  root.resize(731, 600);
  QCoreApplication::processEvents();
  EXPECT_FALSE(root.startScreen()->narrowLayout());
}

// At the smallest window the app allows, the sign-in page keeps every item at
// its own height, one below the other, and scrolls instead of clipping.
TEST_F(Screens, TheSignInPageScrollsRatherThanSqueezesAtTheSmallestWindow) {
  root.resize(500, 400);
  QCoreApplication::processEvents();
  StartScreenView* view = root.startScreen();
  ASSERT_TRUE(view->narrowLayout());
  QWidget* top = view->window();
  QLabel* title = nullptr;
  for (QLabel* label : view->findChildren<QLabel*>()) {
    if (label->text() == "Welcome back, citizen") title = label;
  }
  ASSERT_NE(title, nullptr);
  const QList<QWidget*> column = {title, view->nameField(), view->apiKeyField(), view->signInButton(),
                                  view->applyNowButton()};
  // Starts at the lowest int so that the first item passes whatever its position.
  int bottom = std::numeric_limits<int>::min();
  for (QWidget* item : column) {
    SCOPED_TRACE(item->objectName().toStdString() + " " + item->metaObject()->className());
    EXPECT_GE(item->height(), item->minimumSizeHint().height());
    // The items may have different parents, so their positions are mapped to the window before
    // they are compared.
    const QRect box(item->mapTo(top, QPoint(0, 0)), item->size());
    EXPECT_GE(box.top(), bottom) << "overlaps the item above it";
    // QRect's bottom is the last row inside the box. An item 40 high at 100 ends at 139, and one
    // that follows directly at 140 passes.
    bottom = box.bottom();
  }
  auto* area = view->findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  // A maximum above 0 means that the content is taller than the visible area, so there is
  // something to scroll.
  EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
}

// The fields must be empty after sign-in so that the name and key are not left on the start
// screen, which stays alive behind home. The key field must also still hide its text.
TEST_F(Screens, SigningInThroughTheFormOpensHomeAndEmptiesTheFields) {
  h.replyJson("/api/update", "{}");
  signInThroughTheForm();
  EXPECT_TRUE(root.startScreen()->nameField()->text().isEmpty());
  EXPECT_TRUE(root.startScreen()->apiKeyField()->text().isEmpty());
  EXPECT_EQ(root.startScreen()->apiKeyField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(root.homeScreen()->shownPage(), HomeController::kDashboard);
}

TEST_F(Screens, TheCrystalSummaryStandsBelowTheCardsOnANarrowWindow) {
  h.replyJson("/api/update", R"({"data":{"count":12,"eventcount":1,"crystal":3,"invitee":4,
                                 "moreonline":2,"morepeople":0,"morespace":6,"addspace":0}})");
  signInThroughTheForm();
  // The cards are built from the update reply, which may arrive after home has opened.
  ASSERT_TRUE(waitUntil([&] { return h.context.dashboard.total() > 0; }));
  // Resizes, waits for the new layout, then looks both widgets up again, so that it doesn't rely
  // on pointers from before a redraw. A missing widget gives its own answer and can't pass as
  // either placement.
  auto placement = [&](int width) {
    root.resize(width, 700);
    test::spin(30);
    QWidget* cards = root.homeScreen()->dashboardPage()->findChild<QWidget*>("dashboardCards");
    QWidget* summary = root.homeScreen()->dashboardPage()->findChild<QWidget*>("crystalSummary");
    if (!cards || !summary) return QString("missing");
    return summary->geometry().top() >= cards->geometry().bottom() ? QString("below") : QString("right");
  };
  EXPECT_EQ(placement(800), "below");
  // 850 is the first width that is not narrow, as isNarrowWindow tests for less than 850.
  EXPECT_EQ(placement(850), "right");
  // Just below the limit of 600 for the icon-only menu.
  root.resize(590, 700);
  test::spin(30);
  EXPECT_TRUE(root.homeScreen()->compactMenu());
}

// Covers both settings of closeOnOutsideClick. The handler closes the dialog while RootView is
// still calling it, so this also exercises closing from inside the callback.
TEST_F(Screens, ADialogThatClosesOnAnOutsideClickReportsIt) {
  // Starts with a word that is no button's key, so that an empty key from an outside click can be
  // told from no call at all.
  QString pressed = "none";
  DialogSpec spec;
  spec.id = "firstTask";
  spec.title = "Start to Explore New Planets?";
  spec.buttons = {{"cancel", "Cancel"}, {"ok", "OK"}};
  spec.closeOnOutsideClick = true;
  spec.onButton = [&](const QString& key) {
    pressed = key;
    root.closeDialog("firstTask");
  };
  root.openDialog(spec);
  ASSERT_NE(root.dialog("firstTask"), nullptr);
  // The dialog's parent is its mask, the widget that receives outside clicks.
  QWidget* mask = root.dialog("firstTask")->parentWidget();
  // The card is 440 wide and centred in 1024, so it starts at x = 292 and the point (5, 5) lies
  // well outside it.
  QTest::mouseClick(mask, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(pressed, "");
  EXPECT_EQ(root.dialog("firstTask"), nullptr);

  // The same handler is used again. It closes only firstTask, which is already gone, so the exit
  // dialog stays open and its OK button can be tried next.
  spec.id = "exit";
  spec.closeOnOutsideClick = false;
  root.openDialog(spec);
  pressed = "none";
  QTest::mouseClick(root.dialog("exit")->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(pressed, "none");
  auto* ok = root.dialog("exit")->findChild<QPushButton*>("dialogButton_ok");
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(pressed, "ok");
}

// What a click in the middle of the window reaches: the dialog it lands on.
QString dialogUnderTheCentre(RootView& root) {
  // childAt returns the deepest visible child at the point, often a label or the card itself, so
  // the walk goes up through the parents until it meets a card. With no dialog there the result is
  // empty.
  for (QWidget* widget = root.childAt(root.rect().center()); widget; widget = widget->parentWidget()) {
    if (widget->objectName() == "dialogCard") return widget->property("dialogId").toString();
  }
  return {};
}

// Leaves onButton unset, so pressing a button does nothing unless the test adds a handler.
DialogSpec plainDialog(const QString& id, std::vector<DialogButton> buttons) {
  DialogSpec spec;
  spec.id = id;
  spec.title = id;
  spec.buttons = std::move(buttons);
  return spec;
}

TEST_F(Screens, TheNewestDialogIsOnTopAndExitCanBeBroughtUpOverAForcedUpdate) {
  QString pressed;
  DialogSpec update = plainDialog("update", {{"update", "Update Now"}});
  root.openDialog(update);
  DialogSpec exit = plainDialog("exit", {{"cancel", "Cancel"}, {"ok", "OK"}});
  exit.onButton = [&](const QString& key) { pressed = key; };
  root.openDialog(exit);
  EXPECT_THAT(root.dialogStack(), ::testing::ElementsAre("update", "exit"));
  EXPECT_EQ(dialogUnderTheCentre(root), "exit");
  // A later layout pass (a resize) keeps the order.
  root.resize(900, 700);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogUnderTheCentre(root), "exit");
  auto* ok = root.dialog("exit")->findChild<QPushButton*>("dialogButton_ok");
  ASSERT_NE(ok, nullptr);
  // The click shows that the dialog brought to the top also answers, not just that it is drawn
  // there.
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(pressed, "ok");

  // A forced update that turns up while the exit dialog is open covers it,
  // until the tray's "Exit" brings the exit dialog up again.
  root.closeDialog("update");
  // The stack is now exit, update, the reverse of the first half. Raising exit must restore the
  // order without opening it again.
  root.openDialog(update);
  EXPECT_EQ(dialogUnderTheCentre(root), "update");
  root.raiseDialog("exit");
  EXPECT_THAT(root.dialogStack(), ::testing::ElementsAre("update", "exit"));
  EXPECT_EQ(dialogUnderTheCentre(root), "exit");
}

// Whether a field's label is shown above it (and still says what the field is for).
bool labelShown(QWidget* field, const QString& text) {
  // A label that exists but is hidden counts as not shown, and so does one on a page that isn't
  // the current one.
  QLabel* label = style::fieldLabel(field);
  return label && label->text() == text && label->isVisible();
}

TEST_F(Screens, FieldLabelsStayVisibleOnceAFieldHasText) {
  struct Field {
    QLineEdit* field;
    QString label;
  };
  // Each field goes from empty to filled and back, so the label must both appear and disappear
  // again.
  for (const Field& f : {Field{root.startScreen()->nameField(), "Name *"},
                         Field{root.startScreen()->apiKeyField(), "API Key *"}}) {
    EXPECT_EQ(f.field->placeholderText(), f.label) << "an empty field shows its label inside";
    EXPECT_FALSE(labelShown(f.field, f.label));
    QTest::keyClicks(f.field, "abc");
    EXPECT_TRUE(labelShown(f.field, f.label)) << f.label.toStdString();
    f.field->clear();
    EXPECT_FALSE(labelShown(f.field, f.label)) << f.label.toStdString();
  }

  h.replyJson("/api/update", "{}");
  signInThroughTheForm();
  HomeScreenView* home = root.homeScreen();
  // The Explore page has to be the current one before its labels can count as visible.
  start->home()->openPage(HomeController::kExplore);
  QCoreApplication::processEvents();
  QTest::keyClicks(home->temporaryField(), "/plots");
  EXPECT_TRUE(labelShown(home->temporaryField(), "Temporary directory"));
  // Checked before a folder is added, so that the later check proves a change.
  EXPECT_FALSE(labelShown(home->destinationField(), "Destination directory"));
  const QString destination = qStringFromPath(h.temp.path()) + "/dest";
  // The folder is created on disk before the picker returns it as the chosen destination.
  QDir().mkpath(destination);
  h.picker.answers = {destination};
  start->home()->folders().addDestinationFolder();
  // Shown with the system's separators.
  ASSERT_TRUE(waitUntil([&] { return home->destinationField()->currentText() == QDir::toNativeSeparators(destination); }));
  EXPECT_TRUE(labelShown(home->destinationField(), "Destination directory"));
}

// Fills the dashboard, a plot folder, a dialog and the news card first, so that buttons from all
// these places exist when the tree is searched.
TEST_F(Screens, EveryButtonHasTheAppsStyle) {
  h.replyJson("/api/update", R"({"data":{"count":12,"eventcount":1,"crystal":3,"invitee":4,
                                 "moreonline":2,"morepeople":1,"morespace":6,"addspace":1}})");
  signInThroughTheForm();
  const QString folder = qStringFromPath(h.temp.path()) + "/plots";
  QDir().mkpath(folder);
  h.picker.answers = {folder};
  start->home()->folders().addPlotFolder();
  // Waits for the folder to be listed, since its row may bring buttons of its own.
  ASSERT_TRUE(waitUntil([&] { return !start->home()->folders().plotFolders().isEmpty(); }));
  DialogSpec dialog = plainDialog("exit", {{"cancel", "Cancel"}, {"ok", "OK"}});
  root.openDialog(dialog);
  root.showNewsCard("News", "Read more", [] {});
  QCoreApplication::processEvents();

  const QList<QPushButton*> buttons = root.findChildren<QPushButton*>();
  // Without a lower limit the loop would also pass on an empty or half-built tree.
  ASSERT_GE(buttons.size(), 12);
  for (QPushButton* button : buttons) {
    const QString role = button->property("buttonRole").toString();
    // The message gives text and tooltip, so that a button with only an icon can still be
    // identified.
    EXPECT_TRUE(style::roleNames().contains(role))
        << "\"" << button->text().toStdString() << "\" (" << button->toolTip().toStdString()
        << ") has the platform's plain look";
  }
}

TEST_F(Screens, CardLinksStayReadableInEveryCardColour) {
  h.replyJson("/api/update", R"({"data":{"count":12,"eventcount":1,"crystal":3,"invitee":4,
                                 "moreonline":2,"morepeople":1,"morespace":6,"addspace":1}})");
  signInThroughTheForm();
  ASSERT_TRUE(waitUntil([&] { return h.context.dashboard.total() > 0; }));
  test::spin(30);
  const QList<QLabel*> actions = root.homeScreen()->dashboardPage()->findChildren<QLabel*>("cardAction");
  // One action label per card, so a card without a link fails here and is not silently left out of
  // the loop.
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(h.context.dashboard.cards.size()));
  const QRegularExpression colour("color: (#[0-9a-fA-F]{6})");
  for (QLabel* action : actions) {
    SCOPED_TRACE(action->text().toStdString());
    const QRegularExpressionMatch match = colour.match(action->styleSheet());
    ASSERT_TRUE(match.hasMatch());
    // 4.5 to 1 is the WCAG AA minimum for text of normal size.
    EXPECT_GE(style::contrastRatio(QColor(match.captured(1)), Qt::white), 4.5);
  }
  // A colour that reads well already stays as it is; a light one keeps its hue.
  EXPECT_EQ(style::readableOn(QColor(0x6F, 0x42, 0xC1), Qt::white), QColor(0x6F, 0x42, 0xC1));
  const QColor amber = style::readableOn(QColor(0xFF, 0xC1, 0x07), Qt::white);
  // Amber has a hue of 45 degrees, so 43 to 47 passes. The small margin allows for rounding when
  // the colour is darkened.
  EXPECT_NEAR(amber.hslHue(), QColor(0xFF, 0xC1, 0x07).hslHue(), 2);
  EXPECT_GE(style::contrastRatio(amber, Qt::white), 4.5);
}

// The news card is opened first and the dialog second, and the dialog's mask must then lie over
// the whole window, card included.
TEST_F(Screens, AModalDialogCoversTheNewsCard) {
  bool newsOpened = false;
  root.showNewsCard("News", "Read more", [&] { newsOpened = true; });
  root.openDialog(plainDialog("exit", {{"cancel", "Cancel"}, {"ok", "OK"}}));
  QCoreApplication::processEvents();
  QPushButton* readMore = nullptr;
  for (QPushButton* button : root.findChildren<QPushButton*>()) {
    if (button->text() == "Read more") readMore = button;
  }
  ASSERT_NE(readMore, nullptr);
  const QPoint centre = readMore->mapTo(&root, readMore->rect().center());
  // Asks the window what lies at the button's centre. Sending the click straight to the button
  // would bypass the stacking that is being tested.
  QWidget* hit = root.childAt(centre);
  ASSERT_NE(hit, nullptr);
  EXPECT_NE(hit, readMore) << "the news card is above the dialog's dimming";
  // The point is converted to the coordinates of the widget that was hit, as mouseClick expects.
  QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&root, centre));
  EXPECT_FALSE(newsOpened);
}

// The settings page must use the switch and hold no check box at all.
TEST_F(Screens, LaunchAtStartupIsASwitch) {
  h.replyJson("/api/update", "{}");
  signInThroughTheForm();
  start->home()->openPage(HomeController::kSettings);
  QCoreApplication::processEvents();
  QWidget* settings = root.homeScreen()->settingsPage();
  EXPECT_TRUE(settings->findChildren<QCheckBox*>().isEmpty());
  auto* toggle = settings->findChild<ToggleSwitch*>("launchAtStartup");
  ASSERT_NE(toggle, nullptr);
  // The starting state is read and not assumed, so the test holds whichever way the switch begins.
  const bool before = toggle->isChecked();
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_NE(toggle->isChecked(), before);
  // The switch flips at once, while the stored setting may follow later.
  ASSERT_TRUE(waitUntil([&] { return h.autostart.enabled != before; }));
}

// 2 and 6 of 8 are shares of 0.25 and 0.75, so the sweeps are 90 and 270 and the second slice is
// three times as thick. The zero entries get no slice and don't shift the start of the next one.
TEST(RingChart, SectionsSweepTheirShareAndGrowThickerWithIt) {
  const auto sections = RingChart::layout({{2, Qt::red}, {0, Qt::green}, {6, Qt::blue}, {0, Qt::black}});
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_DOUBLE_EQ(sections[0].startDegrees, 0);
  EXPECT_DOUBLE_EQ(sections[0].sweepDegrees, 90);
  EXPECT_DOUBLE_EQ(sections[1].startDegrees, 90);
  EXPECT_DOUBLE_EQ(sections[1].sweepDegrees, 270);
  EXPECT_DOUBLE_EQ(sections[1].thickness, 3 * sections[0].thickness);
  // A total of 0 returns early, before any division by it.
  EXPECT_TRUE(RingChart::layout({{0, Qt::red}}).empty());
  // One source above 0 takes the full circle wherever it stands in the list.
  const auto single = RingChart::layout({{0, Qt::red}, {0, Qt::red}, {3, Qt::blue}, {0, Qt::red}});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_DOUBLE_EQ(single[0].sweepDegrees, 360);
}

}  // namespace
}  // namespace quorvex::ui
