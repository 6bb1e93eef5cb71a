#pragma once
// Plugin 1: file and folder selection.

#include <QString>
#include <functional>
#include <optional>

#include "shell/plugins/plugin.hpp"

namespace quorvex::shell {

class FileSelector : public Plugin {
 public:
  static constexpr const char* kName = "file_selector";
  const char* name() const override { return kName; }

  // Opens the platform's folder selection dialog over the main window and
  // returns at once; `done` runs later on the GUI thread with the chosen folder,
  // or nullopt when the member cancels. An empty start folder and title leave
  // the choice to the platform.
  virtual void selectFolder(const QString& title, const QString& startFolder,
                            std::function<void(std::optional<QString>)> done) = 0;
};

}  // namespace quorvex::shell
