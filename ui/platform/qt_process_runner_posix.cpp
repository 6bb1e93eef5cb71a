#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ui/platform/qt_process_runner.hpp"

extern char** environ;

namespace quorvex::ui {

void askToEnd(QProcess& process, std::chrono::milliseconds grace, QObject* context) {
  process.terminate();
  QTimer::singleShot(grace, context, [&process] {
    if (process.state() != QProcess::NotRunning) process.kill();
  });
}

void killProcessById(qint64 pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The exit code of an ended child, which is reaped (-1 when a signal ended it).
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The child is started with posix_spawn and watched through a pidfd (Linux
// 5.3 and later): readable once it has ended, and a signal through it can
// never reach another process that got the same id later.
std::optional<QString> LoneChildProcess::startNative(const ProcessSpec& spec) {
  std::vector<QByteArray> texts{QFile::encodeName(spec.program)};
  for (const QString& argument : spec.arguments) texts.push_back(argument.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No input, output discarded, none of the user interface's files.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const QByteArray folder = QFile::encodeName(spec.workingDirectory);
  if (!folder.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Signals the user interface ignores or blocks are the program's own again.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return QString("cannot start %1: %2").arg(spec.program, errnoText(spawned));

  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    reap(pid);
    return QString("cannot watch %1: %2").arg(spec.program, errnoText(error));
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  pid_ = pid;
  handle_ = fd;
  auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &LoneChildProcess::onEnded);
  notifier_ = notifier;
  return std::nullopt;
}

int LoneChildProcess::collectExitCode() {
  // Called from the notifier's own signal: it goes once that has returned.
  auto* notifier = static_cast<QSocketNotifier*>(notifier_);
  notifier->setEnabled(false);
  notifier->deleteLater();
  notifier_ = nullptr;
  const int code = reap(static_cast<pid_t>(pid_));
  ::close(static_cast<int>(handle_));
  handle_ = -1;
  return code;
}

void LoneChildProcess::killNative() {
  ::syscall(SYS_pidfd_send_signal, static_cast<int>(handle_), SIGKILL, nullptr, 0);
}

void LoneChildProcess::letGo() {
  // The notifier stays, by itself, to reap the child when it ends.
  auto* notifier = static_cast<QSocketNotifier*>(notifier_);
  notifier_ = nullptr;
  notifier->disconnect(this);
  notifier->setParent(nullptr);
  const pid_t pid = static_cast<pid_t>(pid_);
  const int fd = static_cast<int>(handle_);
  connect(notifier, &QSocketNotifier::activated, notifier, [notifier, pid, fd] {
    notifier->setEnabled(false);
    reap(pid);
    ::close(fd);
    notifier->deleteLater();
  });
}

}  // namespace quorvex::ui
