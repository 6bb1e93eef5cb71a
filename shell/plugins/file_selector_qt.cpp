/*
 * Implements folder selection with Qt's own dialog. Each request creates a separate dialog that
 * reports through the callback and deletes itself on closing, so requests share nothing but the
 * parent window.
 */
#include <QFileDialog>
#include <QPointer>

#include "shell/host_window.hpp"
#include "shell/plugins/file_selector.hpp"
#include "shell/plugins/native_plugins.hpp"

namespace quorvex::shell {
namespace {

class QtFileSelector final : public FileSelector {
 public:
  explicit QtFileSelector(QWidget* window) : window_(window) {}

  void selectFolder(const QString& title, const QString& startFolder,
                    std::function<void(std::optional<QString>)> done) override {
    // Allocated on the heap because the dialog outlives this call. If the window has been
    // destroyed, the pointer reads null and the dialog has no parent.
    auto* dialog = new QFileDialog(window_, title, startFolder);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Reported once: either a folder or the cancel.
    auto reported = std::make_shared<bool>(false);
    // Both handlers hold copies of one shared flag, so whichever signal comes first silences the
    // other.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [done, reported](const QString& folder) {
                       if (*reported) return;
                       *reported = true;
                       done(folder);
                     });
    QObject::connect(dialog, &QFileDialog::rejected, dialog, [done, reported] {
      if (*reported) return;
      *reported = true;
      done(std::nullopt);
    });
    // Shows the dialog window-modal without blocking, which is why the answer comes through the
    // signals.
    dialog->open();
  }

 private:
  QPointer<QWidget> window_;
};

}  // namespace

// The registry takes ownership of the selector, which itself only observes the window.
void registerFileSelectorPlugin(const PluginRegistrar& registrar) {
  registrar.registry->add(std::make_unique<QtFileSelector>(registrar.window));
}

}  // namespace quorvex::shell
