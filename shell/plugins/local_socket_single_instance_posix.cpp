#include <QDir>
#include <QStandardPaths>

#include "shell/plugins/local_socket_single_instance.hpp"

namespace quorvex::shell {

QString LocalSocketSingleInstance::serverName(const QString& name) {
  // The runtime folder is the user's own (XDG_RUNTIME_DIR, or a private
  // folder Qt makes), so another user can neither reach nor squat the name.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) return name;
  return QDir(runtime).filePath(name);
}

}  // namespace quorvex::shell
