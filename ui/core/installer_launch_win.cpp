#include "ui/core/installer_launch.hpp"

namespace quorvex::ui {

// An .exe runs as it is; nothing to change on the file.
std::optional<QString> prepareInstallerForStart(const QString&) { return std::nullopt; }

}  // namespace quorvex::ui
