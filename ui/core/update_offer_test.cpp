/*
 * Follows the update offer from a status reply to the installer process. The Update fixture serves
 * an installer and builds the reply, SignedIn opens a home screen that receives it, and the tests
 * read the dialog, the Downloads folder and the offer's state. UpdateNow adds a stub installer
 * that really runs and leaves marker files in Downloads, which is how the tests know that it
 * started and finished. Replies must be set before SignedIn is created or a refresh is asked for.
 */
#include "ui/core/update_offer.hpp"

#include <gmock/gmock.h>

#include <QCryptographicHash>
#include <QFile>

#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using quorvex::test::WebServiceDouble;
using test::Harness;
using test::SignedIn;
using test::waitUntil;

// Installer bytes for the offers that run nothing.
const QByteArray kInstaller = "an installer";

// Hashes everything in one call, as an independent check on the piecewise fileSha1().
QString sha1(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

class Update : public ::testing::Test {
 protected:
  QString installerPath() const { return *h.context.paths.downloadsFolder + "/Quorvex_Setup.exe"; }
  // The force value goes in without quotes, as a JSON boolean. The texts are inserted without
  // escaping, so they must hold no quotes or backslashes. All five places are filled in one arg()
  // call, so a percent sign in one text is not taken for a placeholder.
  std::string offerReply(const QString& version, bool force, const QString& hash, const QString& url,
                         const QString& changelog = "Faster plots") const {
    return QString(R"({"update":true,"newversion":"%1","force":%2,"hash":"%3","url":"%4","changelog":"%5"})")
        .arg(version, force ? "true" : "false", hash, url, changelog)
        .toStdString();
  }
  QString downloadUrl() const { return QString::fromStdString(h.web.baseUrl()) + "/download/setup"; }
  // The body is the right installer whatever the status, so a test with an error status shows that
  // the status itself is respected.
  void serveInstaller(int status = 200) {
    WebServiceDouble::Reply reply;
    reply.status = status;
    reply.contentType = "application/octet-stream";
    reply.body = kInstaller.toStdString();
    h.web.setReply("/download/setup", reply);
  }
  // The file is closed when the function returns, so the bytes are on disk for the caller's next
  // step.
  void writeInstaller(const QByteArray& bytes) {
    QFile file(installerPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  Harness h;
};

// The plain path: nothing in Downloads, a good download, and a dialog with "Skip", "Later" and
// "Update Now". The paragraphs are the introduction, the version, the bold heading and the
// changelog text.
TEST_F(Update, DownloadsChecksAndOffersTheInstaller) {
  serveInstaller();
  SignedIn member(h, offerReply("1.0.6", false, sha1(kInstaller), downloadUrl()));
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));
  const DialogSpec& dialog = h.presenter.dialogs.at("update");
  ASSERT_EQ(dialog.buttons.size(), 3u);
  EXPECT_EQ(dialog.buttons[0].label, "Skip");
  EXPECT_EQ(dialog.paragraphs[1].text, "New Version: 1.0.6");
  EXPECT_EQ(dialog.paragraphs[2].text, "Changelog:");
  EXPECT_TRUE(dialog.paragraphs[2].bold);
  QFile file(installerPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), kInstaller);
  EXPECT_TRUE(member.home().updateOffer().active());
}

// The skipped version must not even be downloaded. The same version announced with force is
// offered, and then "Update Now" is the only button.
TEST_F(Update, ASkippedVersionIsNotOfferedUnlessForced) {
  h.preferences.setValue("skip", "1.0.6");
  serveInstaller();
  SignedIn member(h, offerReply("1.0.6", false, sha1(kInstaller), downloadUrl()));
  test::spin(100);
  EXPECT_FALSE(h.presenter.isOpen("update"));
  EXPECT_TRUE(h.web.requestsTo("/download/setup").empty());

  h.replyJson("/api/update", offerReply("1.0.6", true, sha1(kInstaller), downloadUrl()));
  member.home().refreshStatus(false);
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));
  const auto& buttons = h.presenter.dialogs.at("update").buttons;
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].label, "Update Now");
}

// The digest is announced in upper case here, so the match also depends on the offer lowering it.
TEST_F(Update, AnInstallerInDownloadsWithTheDigestIsNotFetchedAgain) {
  writeInstaller(kInstaller);
  SignedIn member(h, offerReply("1.0.6", false, sha1(kInstaller).toUpper(), downloadUrl(), ""));
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));
  EXPECT_TRUE(h.web.requestsTo("/download/setup").empty());
  EXPECT_EQ(h.presenter.dialogs.at("update").paragraphs.size(), 2u) << "an empty changelog shows no line";
}

TEST_F(Update, AStaleInstallerAndAFailedDownloadOfferNothing) {
  writeInstaller("old installer");
  // The 404 carries the announced bytes, so an offer that ignored the status would save them and
  // open the dialog.
  serveInstaller(404);
  SignedIn member(h, offerReply("1.0.6", false, sha1(kInstaller), downloadUrl()));
  // The offer is inactive before it begins as well; waiting for the request first makes the next
  // wait mean that it has ended.
  ASSERT_TRUE(test::waitForRequests(h.web, "/download/setup", 1));
  ASSERT_TRUE(waitUntil([&] { return !member.home().updateOffer().active(); }));
  EXPECT_FALSE(h.presenter.isOpen("update"));
}

// One address differs in its host, the other uses plain http. Both must end the offer without a
// dialog.
TEST_F(Update, AnInstallerFromAnotherHostOrOverPlainHttpIsNeverFetched) {
  for (const QString& url : {QString("https://evil.example/Quorvex_Setup.exe"), QString("http://127.0.0.1:1/setup")}) {
    // A harness for each address, so that nothing from one round reaches the next.
    Harness other;
    SignedIn member(other, offerReply("1.0.6", false, sha1(kInstaller), url));
    test::spin(100);
    EXPECT_FALSE(other.presenter.isOpen("update")) << url.toStdString();
    EXPECT_FALSE(member.home().updateOffer().active());
  }
}

// "Later" lasts until the next refresh, while "Skip" lasts until the member asks: checkUpdate()
// empties the stored "skip" value and the same version is offered again.
TEST_F(Update, LaterOffersAgainAtTheNextRefreshAndCheckUpdateBringsBackASkippedOne) {
  serveInstaller();
  SignedIn member(h, offerReply("1.0.6", false, sha1(kInstaller), downloadUrl()));
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));
  h.presenter.press("update", "later");
  EXPECT_FALSE(h.presenter.isOpen("update"));
  member.home().refreshStatus(false);
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));

  h.presenter.press("update", "skip");
  EXPECT_EQ(h.preferences.text("skip"), "1.0.6");
  member.home().refreshStatus(false);
  // Time for a wrong dialog to show up before its absence is checked.
  test::spin(150);
  EXPECT_FALSE(h.presenter.isOpen("update"));

  member.home().checkUpdate();
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));
  EXPECT_EQ(h.preferences.text("skip"), "");
  // The loading overlay of the asked-for check must be gone once the dialog is open.
  EXPECT_EQ(h.presenter.overlay, "");
}

// The stand-in installer program (tests/support/stub_installer).
QByteArray standInInstaller() {
  // An unreadable stub gives empty bytes, which UpdateNow rejects before it serves them.
  QFile file(QUORVEX_STUB_INSTALLER);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "Update Now" on the installer as it was downloaded, or after something went
// wrong with it.
struct UpdateNowCase {
  // Names the case in GoogleTest messages.
  friend void PrintTo(const UpdateNowCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  bool force;
  bool program;               // the stand-in installer is served, else bytes that are no program
  bool changedSinceTheCheck;  // the file is changed after the check, before the press
  // Whether the marker file must appear; otherwise the notice is expected and the offer must have
  // ended.
  bool runs;
};

// Update is already a test class, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class UpdateNow : public Update, public ::testing::WithParamInterface<UpdateNowCase> {};

TEST_P(UpdateNow, RunsTheInstallerOrEndsTheOfferWithANotice) {
  const UpdateNowCase& c = GetParam();
  // The digest is computed from these same bytes, so data that is no program still passes the
  // check and fails only when it is to be started.
  const QByteArray served = c.program ? standInInstaller() : QByteArray("\x01\x02 not a program");
  ASSERT_FALSE(served.isEmpty());
  WebServiceDouble::Reply download;
  download.contentType = "application/octet-stream";
  download.body = served.toStdString();
  h.web.setReply("/download/setup", download);
  SignedIn member(h, offerReply("1.0.6", c.force, sha1(served), downloadUrl()));
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));
  // Written by the stub when it runs.
  const QString marker = *h.context.paths.downloadsFolder + "/installer-ran";
  // The extra line changes the digest while the dialog is already open, so only the second check
  // at the press can stop the run.
  if (c.changedSinceTheCheck) writeInstaller(served + "# changed\n");

  h.presenter.press("update", "update");
  if (c.runs) {
    // Starting a real process can take much longer than a reply from a double, hence the larger
    // limit.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(marker); }, 20000)) << "the installer did not run";
    EXPECT_TRUE(h.presenter.isOpen("update")) << "the dialog stays open";
    EXPECT_TRUE(h.presenter.errors.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return member.home().updateOffer().installerRun() == UpdateOffer::InstallerRun::kIdle; }, 20000))
        << "the installer's end was not noticed";
    EXPECT_TRUE(member.home().updateOffer().active()) << "the offer stays active after the installer";
  } else {
    ASSERT_TRUE(waitUntil([&] { return !h.presenter.errors.isEmpty(); })) << "the failure showed nothing";
    EXPECT_EQ(h.presenter.errors.last(), UpdateOffer::kCannotStartNotice);
    EXPECT_FALSE(h.presenter.isOpen("update")) << "the window is held by a dialog whose button cannot work";
    EXPECT_FALSE(member.home().updateOffer().active()) << "the next refresh could not offer it again";
    // A process started by mistake would need a moment to write its marker.
    test::spin(100);
    EXPECT_FALSE(QFile::exists(marker)) << "an installer without the announced digest ran";
  }
}

// The two good installers run whether forced or not. Both failing cases are forced, which shows
// that even a dialog without "Later" closes when its button cannot work.
INSTANTIATE_TEST_SUITE_P(
    Installers, UpdateNow,
    ::testing::Values(UpdateNowCase{"downloaded", false, true, false, true},
                      UpdateNowCase{"downloadedAndForced", true, true, false, true},
                      UpdateNowCase{"changedSinceTheCheck", true, true, true, false},
                      UpdateNowCase{"noProgram", true, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The installer ends the running program before it replaces it: the offer
// that started it, and the whole user interface, go while it runs, and it
// must run on to its end.
TEST_F(Update, TheInstallerRunsOnWhenTheOfferThatStartedItGoes) {
  const QByteArray installer = standInInstaller();
  WebServiceDouble::Reply download;
  download.contentType = "application/octet-stream";
  download.body = installer.toStdString();
  h.web.setReply("/download/setup", download);
  const QString downloads = *h.context.paths.downloadsFolder;
  const QString go = downloads + "/go";
  // Unset however the test ends: the other installer runs must not wait.
  struct GoVariable {
    // The stub inherits the environment, so the variable has to be set before the press. It names
    // the file whose appearance lets the stub finish.
    explicit GoVariable(const QString& file) { qputenv("STUB_INSTALLER_GO", file.toUtf8()); }
    ~GoVariable() { qunsetenv("STUB_INSTALLER_GO"); }
  } goVariable(go);
  // Held by pointer so that the test can destroy the home screen while the installer is still
  // running.
  auto member = std::make_unique<SignedIn>(h, offerReply("1.0.6", false, sha1(installer), downloadUrl()));
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("update"); }));
  h.presenter.press("update", "update");
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloads + "/installer-ran"); }, 20000)) << "the installer did not run";
  // A stub that did not wait for the file would have ended by now, and the check for kRunning
  // would fail.
  test::spin(50);
  EXPECT_EQ(member->home().updateOffer().installerRun(), UpdateOffer::InstallerRun::kRunning);

  member.reset();  // sign-out: the home screen and its offer go
  // Created only after the offer is gone, so the "installer-done" file proves that the process
  // outlived it.
  QFile(go).open(QIODevice::WriteOnly);
  EXPECT_TRUE(waitUntil([&] { return QFile::exists(downloads + "/installer-done"); }, 20000)) << "the installer was ended with the offer that started it";
}

// 300 KiB is more than one 64 KiB read, so a digest of the first piece alone would differ. A
// missing file must give no value rather than the digest of nothing.
TEST(FileSha1, StreamsTheFile) {
  quorvex::test::TempDir temp;
  const QString path = qStringFromPath(temp / "file");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const QByteArray big(300 * 1024, 'q');
  file.write(big);
  file.close();
  EXPECT_EQ(UpdateOffer::fileSha1(path), sha1(big));
  EXPECT_FALSE(UpdateOffer::fileSha1(path + ".missing").has_value());
}

}  // namespace
}  // namespace quorvex::ui
