/*
 * Lays out a runnable copy of the shell in a temporary folder and starts it with its home, XDG
 * folders and daemon log pointing there. The constructor creates all files and folders first;
 * writePreferences and start depend on them, as they only derive paths from root_. start runs the
 * program in what environment builds, and waitUntil lets a test poll for the effects while Qt
 * events are still delivered.
 */
#include "shell/test/desktop_install.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <stdexcept>

namespace quorvex::shell::test {
namespace {

void copyFile(const QString& from, const QString& to) {
  QDir().mkpath(QFileInfo(to).absolutePath());
  // QFile::copy refuses to overwrite, so an earlier target has to go first.
  QFile::remove(to);
  if (!QFile::copy(from, to)) throw std::runtime_error("cannot copy " + from.toStdString());
  // Adds owner read and execute to the source's own bits, so rw-r--r-- becomes rwxr--r--.
  QFile::setPermissions(to, QFile::permissions(from) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
}

void copyTree(const QString& from, const QString& to) {
  QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString file = files.next();
    // The path below `from` is kept: <from>/a/b.png lands in <to>/a/b.png. Only files are visited,
    // so empty folders are not recreated.
    copyFile(file, to + "/" + QDir(from).relativeFilePath(file));
  }
}

}  // namespace

DesktopInstall::DesktopInstall() : root_(QString::fromStdString(temp_.path().string())) {
  const QString build = QUORVEX_BUILD_DIR;
  copyFile(QUORVEX_SHELL_PROGRAM, program());
  copyFile(build + "/data/app.so", root_ + "/data/app.so");
  copyTree(build + "/data/ui_assets", root_ + "/data/ui_assets");
  // Must follow copyTree, so that the stub replaces a daemon the assets may hold at this path.
  copyFile(QUORVEX_STUB_DAEMON, root_ + "/data/ui_assets/assets/quorvex_daemon/quorvex_daemon");
  for (const char* folder : {"home/.local/share/Quorvex", "home/.config", "home/Downloads", "runtime"}) {
    QDir().mkpath(root_ + "/" + folder);
  }
  // The XDG rules ask for a runtime folder that only its owner can access (0700).
  QFile::setPermissions(runtimeFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void DesktopInstall::writePreferences(const std::map<QString, QString>& values) const {
  QFile file(appDataFolder() + "/preferences.ini");
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write preferences");
  QByteArray text = "[General]\n";
  // Values are quoted but not escaped, so they must not contain quotes or backslashes.
  for (const auto& [key, value] : values) text += key.toUtf8() + "=\"" + value.toUtf8() + "\"\n";
  file.write(text);
}

QProcessEnvironment DesktopInstall::environment(bool offscreen) const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", root_ + "/home");
  env.insert("XDG_DATA_HOME", root_ + "/home/.local/share");
  env.insert("XDG_CONFIG_HOME", root_ + "/home/.config");
  env.insert("XDG_RUNTIME_DIR", runtimeFolder());
  env.insert("QUORVEX_CREDENTIAL_STORE", "memory");
  env.insert("STUB_DAEMON_LOG", daemonLog());
  env.remove("APPDATA");
  if (offscreen) {
    env.insert("QT_QPA_PLATFORM", "offscreen");
  } else {
    // prepareTestDisplay may have set this to offscreen in the test process, and the shell would
    // inherit it.
    env.remove("QT_QPA_PLATFORM");
    // On a display Qt loads libdbus, which leaks a buffer at exit; the leak
    // report would turn the shell's exit code into a failure.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
  }
  return env;
}

QProcess* DesktopInstall::start(const QStringList& arguments, bool offscreen,
                                const std::function<void(QProcessEnvironment&)>& adjust) const {
  auto* process = new QProcess();
  QProcessEnvironment env = environment(offscreen);
  // Runs last, so that a test can override each value set above.
  if (adjust) adjust(env);
  process->setProcessEnvironment(env);
  process->setWorkingDirectory(root_);
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->start(program(), arguments);
  return process;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Checked after done(), so a condition that already holds succeeds even with a timeout of 0.
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace quorvex::shell::test
