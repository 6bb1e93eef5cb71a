#pragma once
// The offer of a newer version announced in the status reply: the installer
// is downloaded into the Downloads folder (only over https from the web
// service's own host), checked against the announced SHA-1 digest, and
// offered in a dialog; "Update Now" checks the digest again and runs it only
// when it still matches. An installer that cannot be run ends the offer with
// a notice (the dialog closes, a forced one too, so the window is never held
// by a button that cannot work); the next status refresh offers it afresh.

#include <QJsonObject>
#include <QObject>
#include <functional>
#include <optional>

#include "ui/core/app_context.hpp"

namespace quorvex::ui {

class UpdateOffer : public QObject {
  Q_OBJECT
 public:
  // The largest installer that is downloaded.
  static constexpr qint64 kMaxInstallerBytes = 512LL * 1024 * 1024;

  UpdateOffer(AppContext& context, QObject* parent = nullptr);

  // updateOfferActive
  bool active() const { return active_; }
  // offerUpdate: given the reply, the "skip" value read before the request
  // and whether the caller showed the loading overlay.
  void offer(const QJsonObject& reply, const QString& skip, bool dismissOverlay);
  // Whether the home screen is shown; the dialog only opens over it.
  void setShown(bool shown) { shown_ = shown; }

  // The installer that "Update Now" started: one at a time.
  enum class InstallerRun { kIdle, kRunning };
  InstallerRun installerRun() const { return installerRun_; }
  // The notice shown when the installer cannot be run.
  static inline const QString kCannotStartNotice = "The installer could not be started";

  // fileSha1: 40 lower-case hexadecimal digits, or nullopt when unreadable.
  static std::optional<QString> fileSha1(const QString& path);

 signals:
  void changed();
  // The window must come forward before the dialog opens.
  void bringWindowForward();

 private:
  void openDialog(const QJsonObject& reply, const QString& installer);
  void runInstaller(const QString& installer, const QString& wanted);
  void installerFailed(const QString& reason);
  void fail();

  AppContext& context_;
  bool active_ = false;
  bool shown_ = true;
  InstallerRun installerRun_ = InstallerRun::kIdle;
};

}  // namespace quorvex::ui
