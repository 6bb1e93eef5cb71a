#pragma once
// The product's name and version as the application reports them (the user
// interface reads its version from QCoreApplication::applicationVersion).

#include <QString>

namespace quorvex::shell {

// Windows: the ProductVersion of the program's version resource and its
// window icon from icon resource 101. Elsewhere: `builtInVersion`. Call once
// QApplication exists.
void applyProgramIdentity(const QString& builtInVersion);

// Windows: the ProductVersion text of the running program's version resource;
// empty when it has none. Elsewhere always empty.
QString programProductVersion();

}  // namespace quorvex::shell
