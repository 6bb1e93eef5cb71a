/*
 * Takes an announced version from the status reply to a started installer. offer() looks for a
 * file with the announced digest in Downloads, fetches it if needed, and passes it to
 * openDialog(); the dialog's update button leads to runInstaller(). active_ marks an offer in
 * progress, and failures clear it through fail() so that a later status reply can start over.
 * Downloads, dialogs and processes answer later, so their callbacks hold a QPointer and do nothing
 * to an offer that is gone.
 */
#include "ui/core/update_offer.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

#include "ui/core/installer_launch.hpp"
#include "ui/core/json_text.hpp"

namespace quorvex::ui {

UpdateOffer::UpdateOffer(AppContext& context, QObject* parent) : QObject(parent), context_(context) {}

// Reads in pieces so that a large installer is not held in memory: a 300 KiB file takes four reads
// of 64 KiB and one of 44 KiB.
std::optional<QString> UpdateOffer::fileSha1(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha1);
  while (!file.atEnd()) {
    const QByteArray chunk = file.read(64 * 1024);
    // A failed read also gives an empty chunk; without this test the digest of a partly read file
    // could be returned.
    if (chunk.isEmpty() && file.error() != QFileDevice::NoError) return std::nullopt;
    hash.addData(chunk);
  }
  return QString::fromLatin1(hash.result().toHex());
}

// active_ is cleared before the signal, so that receivers of changed() already see the offer as
// ended.
void UpdateOffer::fail() {
  active_ = false;
  if (shown_) emit changed();
}

void UpdateOffer::offer(const QJsonObject& reply, const QString& skip, bool dismissOverlay) {
  const QString newVersion = jsonText(reply.value("newversion"));
  // Only a JSON true forces the update; the text "true" or a number does not.
  const bool force = reply.value("force").isBool() && reply.value("force").toBool();
  // With "1.0.6" skipped, an announced "1.0.6" ends here, but "1.0.7" or a forced "1.0.6" goes on.
  if (newVersion == skip && !force) return;
  if (dismissOverlay) context_.presenter->dismissLoading();
  active_ = true;

  if (!context_.paths.downloadsFolder) return fail();
  const QString installer = QDir(*context_.paths.downloadsFolder).filePath(context_.paths.installerName);
  // fileSha1() gives lower-case digits, so an upper-case digest has to be lowered to match.
  const QString wanted = jsonText(reply.value("hash")).toLower();

  // An unreadable file gives nullopt, which equals no string, and so leads to a download.
  if (QFileInfo::exists(installer) && fileSha1(installer) == wanted) {
    openDialog(reply, installer);
    return;
  }
  const QUrl url(reply.value("url").toString());
  if (!reply.value("url").isString() || !context_.webService->isTrustedDownload(url)) {
    // An installer from anywhere else is never fetched or run.
    return fail();
  }
  QPointer<UpdateOffer> self(this);
  context_.webService->client()->get(
      url, kMaxInstallerBytes, [self, reply, installer, wanted](WebReply answer) {
        if (!self) return;
        if (!answer.ok) return self->fail();
        // Any other status writes nothing; the digest check below then judges whatever file was
        // there before.
        if (answer.status == 200) {
          // QSaveFile replaces the target only at commit(), so a failed write leaves an earlier
          // installer as it was.
          QSaveFile out(installer);
          if (!out.open(QIODevice::WriteOnly) || out.write(answer.body) != answer.body.size() ||
              !out.commit()) {
            return self->fail();
          }
        }
        if (fileSha1(installer) == wanted) {
          self->openDialog(reply, installer);
          return;
        }
        // No file with the announced digest: nothing is offered or run, and
        // the next status refresh may try again.
        self->fail();
      });
}

void UpdateOffer::openDialog(const QJsonObject& reply, const QString& installer) {
  emit bringWindowForward();
  if (!shown_) return;
  const QString newVersion = jsonText(reply.value("newversion"));
  const QString changelog = reply.contains("changelog") ? jsonText(reply.value("changelog")) : QString();
  const bool force = reply.value("force").isBool() && reply.value("force").toBool();
  const QString wanted = jsonText(reply.value("hash")).toLower();

  DialogSpec dialog;
  dialog.id = "update";
  dialog.title = "Update available";
  dialog.paragraphs = {{"A new version of this app is available."}, {"New Version: " + newVersion}};
  if (!changelog.isEmpty()) {
    dialog.paragraphs.push_back({"Changelog:", true});
    dialog.paragraphs.push_back({changelog});
  }
  // A forced offer gets neither of these and shows "Update Now" alone.
  if (!force) dialog.buttons = {{"skip", "Skip"}, {"later", "Later"}};
  dialog.buttons.push_back({"update", "Update Now"});
  QPointer<UpdateOffer> self(this);
  // The values are captured by copy because the press comes long after this call has returned.
  dialog.onButton = [self, newVersion, installer, wanted](const QString& key) {
    if (!self) return;
    AppContext& context = self->context_;
    if (key == "skip") context.preferences->setValue("skip", newVersion);
    if (key == "skip" || key == "later") {
      if (self->shown_) context.presenter->closeDialog("update");
      self->active_ = false;
      return;
    }
    if (key == "update") self->runInstaller(installer, wanted);
  };
  context_.presenter->openDialog(dialog);
  if (shown_) emit changed();
}

void UpdateOffer::runInstaller(const QString& installer, const QString& wanted) {
  // The dialog stays open while the installer runs, so the button can be pressed again.
  if (installerRun_ == InstallerRun::kRunning) return;
  // The file may have changed since it was checked: run it only while it
  // still holds the announced digest.
  if (fileSha1(installer) != wanted) return installerFailed("the installer no longer has the announced digest");
  const QString program = QFileInfo(installer).absoluteFilePath();
  if (const auto problem = prepareInstallerForStart(program)) return installerFailed(*problem);

  ProcessSpec spec;
  spec.program = program;
  // The installer ends this program ("quorvex.exe --exit") before it
  // replaces it: it must run on when the offer and the user interface go.
  spec.lifetime = ProcessSpec::Lifetime::kRunsOn;
  installerRun_ = InstallerRun::kRunning;
  ChildProcess* child = context_.processes->start(spec, this);
  QPointer<UpdateOffer> self(this);
  // The exit code is ignored: the offer stays active and the button works again.
  QObject::connect(child, &ChildProcess::finished, this, [self, child](int) {
    child->deleteLater();
    if (self) self->installerRun_ = InstallerRun::kIdle;
  });
  QObject::connect(child, &ChildProcess::failedToStart, this, [self, child](const QString& reason) {
    // The child is still emitting this signal, so it may only be deleted later.
    child->deleteLater();
    if (!self) return;
    self->installerRun_ = InstallerRun::kIdle;
    self->installerFailed(reason);
  });
}

// The reason goes to the log and the member sees a fixed notice; off the home screen only the log
// entry is made.
void UpdateOffer::installerFailed(const QString& reason) {
  qWarning("quorvex: the update was not started: %s", qUtf8Printable(reason));
  if (shown_) {
    context_.presenter->closeDialog("update");
    context_.presenter->showErrorNotice(kCannotStartNotice);
  }
  fail();
}

}  // namespace quorvex::ui
