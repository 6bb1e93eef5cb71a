/*
 * Exercises the start page from sign-in to exit: manual and automatic sign-in, the move of an old
 * plain-text key, and the window, tray and second-instance handling. Each test builds a Harness of
 * doubles, sets the web replies and stored values first, then creates the StartController (or
 * Credentials) on them and reads the outcome back from the same doubles. Results arrive through
 * the event loop, so tests wait for a visible effect before they check. Where nothing should
 * happen, several let the loop run a little longer first.
 */
#include "ui/core/start_controller.hpp"

#include <gmock/gmock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "ui/core/home_controller.hpp"
#include "ui/platform/settings_preferences.hpp"
#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using quorvex::test::WebServiceDouble;
using test::Harness;
using test::waitUntil;
using ::testing::ElementsAre;

// One reply of the sign-in service and what the member should see after it.
struct SignInCase {
  // GoogleTest finds this by argument-dependent lookup and prints the case name in messages
  // instead of the raw bytes of the struct.
  friend void PrintTo(const SignInCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  int status;
  const char* contentType;
  const char* body;
  // The connection is dropped without an answer, so status and body play no part in the outcome.
  bool hangUp;
  bool signedIn;
  // Compared only when signedIn is false; the accepted cases leave it empty and expect no error at
  // all.
  const char* notice;
};

class SignIn : public ::testing::TestWithParam<SignInCase> {};

// Runs one manual sign-in against the prepared reply. Success must leave the name in the
// preferences and the key in the credential store; a failure must leave both untouched and show
// exactly one notice.
TEST_P(SignIn, ShowsTheRightOutcome) {
  const SignInCase& c = GetParam();
  Harness h;
  WebServiceDouble::Reply reply;
  reply.status = c.status;
  reply.contentType = c.contentType;
  reply.body = c.body;
  reply.hangUp = c.hangUp;
  h.web.setReply("/api/signin", reply);
  // An accepted sign-in opens the home screen, which asks for the status; an empty object
  // announces no update.
  h.replyJson("/api/update", "{}");
  StartController start(h.context);
  int cleared = 0;
  QObject::connect(&start, &StartController::signInAccepted, [&] { ++cleared; });

  start.signIn("citizen", "key-1");
  // The page is rebuilt in both outcomes, so this is the common sign that the reply was handled.
  // The home screen gets a wait of its own below.
  ASSERT_TRUE(waitUntil([&] { return h.presenter.startRebuilds > 0; }));
  if (c.signedIn) {
    ASSERT_TRUE(waitUntil([&] { return start.home() != nullptr; }));
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(h.preferences.text("username"), "citizen");
    EXPECT_EQ(h.credentials.stored(), "key-1");
    EXPECT_TRUE(h.presenter.errors.isEmpty());
  } else {
    // A home screen that wrongly opens late would be missed by an immediate check, so the loop
    // runs on for a while first.
    test::spin(50);
    EXPECT_EQ(start.home(), nullptr);
    EXPECT_EQ(cleared, 0);
    EXPECT_FALSE(h.preferences.value("username").has_value());
    EXPECT_FALSE(h.credentials.stored().has_value());
    EXPECT_THAT(h.presenter.errors, ElementsAre(QString(c.notice)));
  }
  // The manual sign-in neither asks for news nor touches the power settings.
  EXPECT_TRUE(h.web.requestsTo("/api/news").empty());
  EXPECT_THAT(test::recordedRuns(h.processes), ::testing::IsEmpty());
}

// The JSON value decides, not the status: a 500 with success true signs in, while a 200 with the
// text "true", a missing value or false gives the key error. A page that is not JSON and a dropped
// connection both give "Network Error". The case names become the test name suffixes, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, SignIn,
    ::testing::Values(
        SignInCase{"accepted", 200, "application/json", R"({"success":true})", false, true, ""},
        SignInCase{"acceptedWithStatus500", 500, "application/json", R"({"success":true})", false, true, ""},
        SignInCase{"successAsText", 200, "application/json", R"({"success":"true"})", false, false,
                   "Name or API Key Error\nDo NOT type your Email or Password."},
        SignInCase{"noSuccess", 200, "application/json", R"({})", false, false,
                   "Name or API Key Error\nDo NOT type your Email or Password."},
        SignInCase{"successFalse", 200, "application/json", R"({"success":false})", false, false,
                   "Name or API Key Error\nDo NOT type your Email or Password."},
        SignInCase{"htmlPage", 200, "text/html", "<html></html>", false, false, "Network Error"},
        SignInCase{"hangUp", 200, "application/json", "", true, false, "Network Error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The service accepts the key here, but the sign-in counts as done only once the key is stored.
// The store's failure therefore leaves no home screen and gives one notice.
TEST(SignInForm, ACredentialStoreThatFailsKeepsTheMemberOnThePageWithANotice) {
  Harness h;
  h.replyJson("/api/signin", R"({"success":true})");
  h.credentials.setFailing(true);
  StartController start(h.context);
  start.signIn("citizen", "key-1");
  ASSERT_TRUE(waitUntil([&] { return !h.presenter.errors.isEmpty(); }));
  EXPECT_THAT(h.presenter.errors, ElementsAre("The credentials could not be stored"));
  EXPECT_EQ(start.home(), nullptr);
}

// The form does no checking of its own: empty fields go to the service as empty strings, and the
// service is the one to refuse them.
TEST(SignInForm, SendsEmptyFieldsUnchanged) {
  Harness h;
  h.replyJson("/api/signin", R"({"success":false})");
  StartController start(h.context);
  start.signIn("", "");
  // Waiting for the request guarantees that index 0 below exists.
  ASSERT_TRUE(test::waitForRequests(h.web, "/api/signin", 1));
  const QJsonObject body = test::bodyOf(h.web.requestsTo("/api/signin")[0]);
  EXPECT_EQ(body.value("username").toString(), "");
  EXPECT_EQ(body.value("apikey").toString(), "");
}

TEST(SignInForm, ApplyNowOpensTheInvitePageWithTheAssetsCode) {
  Harness h;
  // The code file lies in an "assets" folder below the assets path. QFile does not create folders,
  // so the path has to exist before the open.
  QDir().mkpath(h.context.paths.assets + "/assets");
  QFile code(h.context.paths.assets + "/assets/invitecode.txt");
  ASSERT_TRUE(code.open(QIODevice::WriteOnly));
  code.write("AB12");
  // Closing flushes the buffered bytes; without it applyNow could read an empty file.
  code.close();
  StartController start(h.context);
  start.applyNow();
  ASSERT_EQ(h.urls.opened.size(), 1u);
  EXPECT_EQ(h.urls.opened[0].toString(), QString::fromStdString(h.web.baseUrl()) + "/user/apikey?invite=AB12");
}

// An API key that an earlier release kept in the preference "apikey".
struct LegacyKeyCase {
  // Names the case in GoogleTest messages.
  friend void PrintTo(const LegacyKeyCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  bool storeRefuses;      // the credential store takes nothing
  const char* storedKey;  // already in the store; nullptr: none
  // The key that load() must report, whichever place it came from.
  const char* loadedKey;
  // True only where the store refuses the key: it then works until the program ends and is kept
  // nowhere.
  bool forThisRunOnly;
  const char* keyInStoreAfter;  // nullptr: none
};

// Carries only the case; the test body builds its own harness, because the store in use differs by
// case.
class LegacyKey : public ::testing::TestWithParam<LegacyKeyCase> {};

// Whatever the store does, the plain copy is gone from the preferences.
TEST_P(LegacyKey, IsNeverLeftInThePreferences) {
  const LegacyKeyCase& c = GetParam();
  Harness h;
  test::RefusingCredentialStore refusing;
  CredentialStore* store = &h.credentials;
  // The harness store is then bypassed and stays empty, which is why the refused case expects no
  // key in it afterwards.
  if (c.storeRefuses) store = &refusing;
  // Written before load() runs, so that load() meets a stored key and an old plain key together.
  if (c.storedKey) h.credentials.write(c.storedKey, [](bool) {});
  h.preferences.setValue("username", "citizen");
  h.preferences.setValue("apikey", "old-key");
  Credentials credentials(&h.preferences, store);
  // Stays empty until load() answers through its callback, which lets the wait tell "no answer
  // yet" from an answer with empty fields.
  std::optional<LoadedCredentials> loaded;
  credentials.load([&](const LoadedCredentials& result) { loaded = result; });
  ASSERT_TRUE(waitUntil([&] { return loaded.has_value(); }));
  EXPECT_EQ(loaded->userName, "citizen");
  EXPECT_EQ(loaded->apiKey, c.loadedKey);
  EXPECT_EQ(loaded->keyForThisRunOnly, c.forThisRunOnly);
  EXPECT_FALSE(h.preferences.value("apikey").has_value());
  // A null expectation becomes an empty optional, so "nothing stored" is not confused with an
  // empty key.
  EXPECT_EQ(h.credentials.stored(), c.keyInStoreAfter ? std::optional<QString>(c.keyInStoreAfter) : std::nullopt);
}

// With an empty store "old-key" moves into it. A refusing store still lets "old-key" be used for
// this run. With "new-key" already stored, that one wins and "old-key" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Credentials, LegacyKey,
    ::testing::Values(LegacyKeyCase{"movesIntoTheStore", false, nullptr, "old-key", false, "old-key"},
                      LegacyKeyCase{"storeRefusesIt", true, nullptr, "old-key", true, nullptr},
                      LegacyKeyCase{"leftBesideAStoredKey", false, "new-key", "new-key", false, "new-key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The preferences file as an earlier release left it: after a failed move
// and after a sign-out it no longer holds the key's text.
TEST(Credentials, ThePreferencesFileKeepsNoPlainKey) {
  // Both routes are tried on a fresh harness: load() with a store that refuses the key, and
  // clear() with a store that works.
  for (const bool signOut : {false, true}) {
    SCOPED_TRACE(signOut ? "sign-out" : "failed move");
    Harness h;
    // The real settings file is used rather than the preferences double, since the check is about
    // the bytes on disk.
    const QString file = QFileInfo(h.context.paths.configFile).dir().filePath("preferences.ini");
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write("[General]\nusername=citizen\napikey=old-key-4711\n");
    // The text must be on disk before SettingsPreferences opens the same file.
    written.close();
    SettingsPreferences preferences(file);
    test::RefusingCredentialStore refusing;
    // The two stores have different types, and the conditional operator needs one common pointer
    // type; the cast of one branch to the base supplies it.
    Credentials credentials(&preferences, signOut ? static_cast<CredentialStore*>(&h.credentials) : &refusing);
    bool done = false;
    if (signOut) {
      credentials.clear([&] { done = true; });
    } else {
      credentials.load([&](const LoadedCredentials&) { done = true; });
    }
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // The preferences object is still alive here, so the key must be gone from the file once the
    // callback has run, not just after destruction.
    QFile read(file);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    const QByteArray text = read.readAll();
    EXPECT_FALSE(text.contains("old-key-4711")) << text.toStdString();
    // After a sign-out only the username entry has to be there, whatever its value; after a failed
    // move the name must be unchanged.
    EXPECT_TRUE(text.contains(signOut ? "username=" : "username=citizen")) << text.toStdString();
  }
}

// Shared ground for sign-in at start-up. A test first fills the stores, then creates the
// controller, then calls startUp() or startUpAccepted().
class AutoSignIn : public ::testing::Test {
 protected:
  // Puts the name into the preferences and the key into the credential store, the two places
  // start-up reads. The wait also keeps the captured local alive until the callback has run.
  void storeCredentials() {
    h.preferences.setValue("username", "citizen");
    bool done = false;
    h.credentials.write("key-1", [&](bool) { done = true; });
    waitUntil([&] { return done; });
  }
  // Start-up with a web service that accepts the sign-in.
  void startUpAccepted(StartController& start) {
    // The replies must be in place before startUp() sends its requests.
    h.replyJson("/api/signin", R"({"success":true})");
    h.replyJson("/api/update", "{}");
    h.replyJson("/api/news", "{}");
    start.startUp();
  }
  Harness h;
};

// The whole start-up with a stored key: the key goes to the service, the home screen opens, news
// is requested, and the tray and session are filled in.
TEST_F(AutoSignIn, SignsInWithStoredCredentialsAndAsksForNews) {
  storeCredentials();
  StartController start(h.context);
  startUpAccepted(start);
  ASSERT_TRUE(waitUntil([&] { return start.home() != nullptr; }));
  ASSERT_TRUE(test::waitForRequests(h.web, "/api/news", 1));
  EXPECT_EQ(test::bodyOf(h.web.requestsTo("/api/signin")[0]).value("apikey").toString(), "key-1");
  EXPECT_EQ(h.tray.toolTip, "Quorvex");
  EXPECT_TRUE(h.tray.icon.endsWith("images/tray_icon.ico"));
  EXPECT_EQ(h.context.session.appVersion, "1.0.5");
  // On Windows the disks never spin down, on mains and on battery power:
  // powercfg from the system folder, never from the program's own.
  QStringList powerSettings;
  // Elsewhere the list stays empty and the test expects that no program was run.
  if (h.context.windowsPlatform) {
    powerSettings << test::inSystemFolder("powercfg.exe") + " -x disk-timeout-ac 0"
                  << test::inSystemFolder("powercfg.exe") + " -x disk-timeout-dc 0";
  }
  // With an empty list this holds at once; on Windows it waits for both runs.
  ASSERT_TRUE(waitUntil([&] { return h.processes.runs.size() >= static_cast<std::size_t>(powerSettings.size()); }));
  // Time for a surplus run to appear, which the exact comparison below would then catch.
  test::spin(20);
  EXPECT_EQ(test::recordedRuns(h.processes), powerSettings);
}

// The store does not take the key that an earlier release left in the
// preferences: the member stays signed in for this run, is told that the next
// start asks for the key again, and the key is not on disk in the clear.
TEST_F(AutoSignIn, AKeyTheStoreRefusesServesThisRunOnly) {
  // Declared before the controller so that it outlives it.
  test::RefusingCredentialStore refusing;
  // Has to be swapped in before the controller is built on this context.
  h.context.credentialStore = &refusing;
  h.preferences.setValue("username", "citizen");
  h.preferences.setValue("apikey", "old-key");
  StartController start(h.context);
  startUpAccepted(start);
  ASSERT_TRUE(waitUntil([&] { return start.home() != nullptr; }));
  EXPECT_EQ(test::bodyOf(h.web.requestsTo("/api/signin")[0]).value("apikey").toString(), "old-key");
  EXPECT_EQ(h.context.session.currentApiKey, "old-key");
  EXPECT_FALSE(h.preferences.value("apikey").has_value());
  ASSERT_TRUE(h.presenter.isOpen("keyNotKept"));
  h.presenter.press("keyNotKept", "ok");
  EXPECT_FALSE(h.presenter.isOpen("keyNotKept"));
}

// A refusal at start-up shows the shorter notice, without the hint that the form adds, and does
// not delete the key: the next start can try it again.
TEST_F(AutoSignIn, RejectedCredentialsStayStoredAndNewsIsStillAskedFor) {
  storeCredentials();
  h.replyJson("/api/signin", R"({"success":false})");
  h.replyJson("/api/news", "{}");
  StartController start(h.context);
  start.startUp();
  ASSERT_TRUE(test::waitForRequests(h.web, "/api/news", 1));
  // The news request and the refusal may come in either order, so each has its own wait.
  ASSERT_TRUE(waitUntil([&] { return !h.presenter.errors.isEmpty(); }));
  EXPECT_THAT(h.presenter.errors, ElementsAre("Name or API Key Error"));
  EXPECT_EQ(start.home(), nullptr);
  EXPECT_EQ(h.credentials.stored(), "key-1");
}

// Without a name and key there is nothing to send, so start-up goes straight to the start page.
TEST_F(AutoSignIn, WithoutCredentialsOnlyNewsIsAskedFor) {
  h.replyJson("/api/news", "{}");
  StartController start(h.context);
  start.startUp();
  ASSERT_TRUE(test::waitForRequests(h.web, "/api/news", 1));
  // Once the page is rebuilt, the start-up decision has been taken, so the missing sign-in request
  // is a real result and not just an early look.
  ASSERT_TRUE(waitUntil([&] { return h.presenter.startRebuilds > 0; }));
  EXPECT_TRUE(h.web.requestsTo("/api/signin").empty());
}

// Three closes in a row: the first shows the notice and "ok" hides the window, the second is
// answered with "never", and the third hides the window without asking.
TEST(WindowClose, NoticeFirstThenHidesForGoodAfterNeverShowAgain) {
  Harness h;
  StartController start(h.context);
  start.handleWindowClose();
  EXPECT_TRUE(h.presenter.isOpen("trayNotice"));
  start.handleWindowClose();  // open already: nothing new
  EXPECT_EQ(h.presenter.opened.count("trayNotice"), 1);
  h.presenter.press("trayNotice", "ok");
  EXPECT_FALSE(h.presenter.isOpen("trayNotice"));
  EXPECT_FALSE(h.window.visible);

  // Stands for the member bringing the window back between two closes.
  h.window.visible = true;
  start.handleWindowClose();
  EXPECT_TRUE(h.presenter.isOpen("trayNotice"));
  h.presenter.press("trayNotice", "never");
  // This preference is what lets the next close skip the notice.
  EXPECT_EQ(h.preferences.boolValue("showMinimized", false), true);

  h.window.visible = true;
  start.handleWindowClose();
  // Still 2, one for each of the first two rounds: the third close opened no notice.
  EXPECT_EQ(h.presenter.opened.count("trayNotice"), 2);
  EXPECT_FALSE(h.window.visible);
}

// Without a tray host a hidden window could not be brought back: the window is
// minimised instead, with a notice saying so, whichever way the close goes.
TEST(WindowClose, WithoutATrayTheWindowIsMinimisedNeverHidden) {
  struct Case {
    const char* name;
    // The preference that "never" sets in the notice; true means the close no longer asks.
    bool showMinimized;
    // The tray is there when the close begins and goes before "ok" is pressed, so availability
    // must be looked at again at the press.
    bool trayGoneWhileNoticeOpen;
  };
  for (const Case& c : {Case{"no tray at the close", false, false},
                        Case{"no tray, notice turned off", true, false},
                        Case{"tray gone while the notice is open", false, true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.preferences.setValue("showMinimized", c.showMinimized);
    // Only the third case starts with a tray; the other two have none from the beginning.
    h.tray.available = c.trayGoneWhileNoticeOpen;
    StartController start(h.context);
    start.handleWindowClose();
    if (c.trayGoneWhileNoticeOpen) {
      ASSERT_TRUE(h.presenter.isOpen("trayNotice"));
      h.tray.available = false;
      h.presenter.press("trayNotice", "ok");
    }
    EXPECT_FALSE(h.presenter.isOpen("trayNotice"));
    // Counts calls, so a window that was hidden and shown again would fail too.
    EXPECT_EQ(h.window.hides, 0);
    EXPECT_TRUE(h.window.visible);
    EXPECT_TRUE(h.window.minimized);
    EXPECT_THAT(h.presenter.notices, ElementsAre("There is no system tray: the window was minimized instead."));
  }
}

// Entry 2 of the tray menu is the exit. With nobody signed in it asks nothing: the icon goes at
// once and the exit code 0 follows through the event loop.
TEST(TrayMenu, ExitWithNobodySignedInEndsAtOnce) {
  Harness h;
  StartController start(h.context);
  start.handleTrayMenu(2);
  EXPECT_TRUE(h.tray.removed);
  ASSERT_TRUE(waitUntil([&] { return !h.lifecycle.exitCodes.empty(); }));
  EXPECT_THAT(h.lifecycle.exitCodes, ElementsAre(0));
  EXPECT_FALSE(h.presenter.isOpen("exit"));
}

// With a member signed in, the exit needs a confirmation. A second exit while the dialog is open
// raises it instead of opening another, and after a cancel the next exit asks afresh.
TEST(TrayMenu, ExitWhileSignedInAsksOnceAndCancelKeepsRunning) {
  Harness h;
  h.replyJson("/api/signin", R"({"success":true})");
  h.replyJson("/api/update", "{}");
  StartController start(h.context);
  start.signIn("citizen", "key");
  ASSERT_TRUE(waitUntil([&] { return start.home() != nullptr; }));
  // Hidden on purpose: the question would not be seen unless the exit brings the window up first.
  h.window.visible = false;

  start.handleTrayMenu(2);
  EXPECT_TRUE(h.window.visible);
  EXPECT_TRUE(h.presenter.isOpen("exit"));
  start.handleTrayMenu(2);
  EXPECT_EQ(h.presenter.opened.count("exit"), 1);
  EXPECT_THAT(h.presenter.raised, ElementsAre("exit")) << "the open exit dialog is brought to the top";

  h.presenter.press("exit", "cancel");
  EXPECT_FALSE(h.presenter.isOpen("exit"));
  // Cancel must leave no exit behind it.
  EXPECT_TRUE(h.lifecycle.exitCodes.empty());
  start.handleTrayMenu(2);
  EXPECT_EQ(h.presenter.opened.count("exit"), 2);
  h.presenter.press("exit", "ok");
  ASSERT_TRUE(waitUntil([&] { return !h.lifecycle.exitCodes.empty(); }));
  EXPECT_THAT(h.lifecycle.exitCodes, ElementsAre(0));
}

// Entry 0 shows and focuses the window. A left click on the icon then finds it focused and redraws
// it, and a right click opens the menu.
TEST(TrayMenu, ShowBringsTheWindowUpAndClickRedrawsAFocusedOne) {
  Harness h;
  StartController start(h.context);
  h.window.visible = false;
  start.handleTrayMenu(0);
  EXPECT_TRUE(h.window.visible);
  EXPECT_EQ(h.window.focuses, 1);
  start.handleTrayClick();
  EXPECT_EQ(h.window.redraws, 1);
  start.handleTrayRightClick();
  EXPECT_EQ(h.tray.popUps, 1);
}

// The switch is matched exactly, case included: "--exitnow" and "--EXIT" only bring the window up,
// while "--exit" ends the program with code 0.
TEST(SecondInstance, ExitSwitchEndsTheProductOtherArgumentsBringTheWindowUp) {
  Harness h;
  StartController start(h.context);
  h.window.visible = false;
  start.handleSecondInstance({"--exitnow", "--EXIT"});
  EXPECT_TRUE(h.window.visible);
  EXPECT_TRUE(h.lifecycle.exitCodes.empty());
  start.handleSecondInstance({"--exit"});
  ASSERT_TRUE(waitUntil([&] { return !h.lifecycle.exitCodes.empty(); }));
  EXPECT_THAT(h.lifecycle.exitCodes, ElementsAre(0));
}

}  // namespace
}  // namespace quorvex::ui
