#include <sys/stat.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "ui/core/installer_launch.hpp"

namespace quorvex::ui {

std::optional<QString> prepareInstallerForStart(const QString& path) {
  // Owner only: the file sits in the member's Downloads folder and nobody
  // else has a reason to run or change it.
  if (::chmod(QFile::encodeName(path).constData(), S_IRWXU) != 0) {
    return QString("cannot make %1 executable: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
  }
  return std::nullopt;
}

}  // namespace quorvex::ui
