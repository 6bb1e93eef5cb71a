/*
 * Takes an exclusive flock on the ".lock" file beside the configuration, retrying until the
 * timeout, and holds it until destruction.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <thread>

#include "ui/core/config_lock.hpp"

namespace quorvex::ui {

ConfigLock::ConfigLock(const QString& configFile, std::chrono::milliseconds timeout) {
  const QByteArray path = QFile::encodeName(configFile + ".lock");
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // flock has no timeout of its own, so it is tried without blocking; one try is made even with a
  // zero timeout.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  handle_ = fd;
}

ConfigLock::~ConfigLock() {
  if (handle_ < 0) return;
  ::flock(static_cast<int>(handle_), LOCK_UN);
  ::close(static_cast<int>(handle_));
}

}  // namespace quorvex::ui
