#pragma once
// How the downloaded installer is made ready to run on this platform. A
// download arrives as plain data: POSIX needs the execute bit on it (the file
// is set to 0700, for its owner only); Windows runs the .exe as it is.

#include <QString>
#include <optional>

namespace quorvex::ui {

// Prepares the installer file at `path` for a direct start. Returns nullopt
// when it is ready, else the reason it is not (for the log).
std::optional<QString> prepareInstallerForStart(const QString& path);

}  // namespace quorvex::ui
