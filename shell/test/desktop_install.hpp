#pragma once
// A throw-away installation of the desktop product for end-to-end tests: the
// shell, data/app.so and the assets copied into a temporary folder, the stub
// service program in the service program's place, and private folders for
// application data, runtime sockets and configuration, so runs neither see
// nor touch the user's own.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>

#include "support/test_paths.hpp"

namespace quorvex::shell::test {

class DesktopInstall {
 public:
  DesktopInstall();

  QString root() const { return root_; }
  QString program() const { return root_ + "/quorvex"; }
  QString appDataFolder() const { return root_ + "/home/.local/share/Quorvex"; }
  QString runtimeFolder() const { return root_ + "/runtime"; }
  QString socketPath() const { return runtimeFolder() + "/Quorvex"; }
  QString daemonLog() const { return root_ + "/daemon.log"; }

  // Writes the preferences file (INI, [General]) with these keys.
  void writePreferences(const std::map<QString, QString>& values) const;
  // The environment of a run; `offscreen` forces the offscreen platform.
  QProcessEnvironment environment(bool offscreen) const;
  // Starts the shell with arguments, in environment(offscreen) changed by
  // `adjust`; the process is owned by the caller.
  QProcess* start(const QStringList& arguments, bool offscreen,
                  const std::function<void(QProcessEnvironment&)>& adjust = {}) const;

 private:
  quorvex::test::TempDir temp_;
  QString root_;
};

// Runs the event loop until `done` holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

}  // namespace quorvex::shell::test
