/*
 * Sets a fixed application name and takes the caller's version, since no version resource is read
 * here.
 */
#include <QCoreApplication>

#include "shell/program_identity.hpp"

namespace quorvex::shell {

void applyProgramIdentity(const QString& builtInVersion) {
  QCoreApplication::setApplicationName("Quorvex");
  QCoreApplication::setApplicationVersion(builtInVersion);
}

QString programProductVersion() { return {}; }

}  // namespace quorvex::shell
