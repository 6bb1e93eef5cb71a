#pragma once
// The user interface of one run inside the shell: its facilities, its screens
// and its controllers. Made by the library's entry as a child of the engine's
// view, so it ends with the view, before the application object.

#include <QObject>
#include <QPointer>
#include <memory>

#include "shell/shell_api.hpp"
#include "ui/core/app_context.hpp"

namespace quorvex::ui {

class EndRequestWatch;
class RootView;
class StartController;

class App final : public QObject {
  Q_OBJECT
 public:
  explicit App(const shell::HostContext& host);
  ~App() override;

  // The entry: single instance, "--exit", window set-up, the start screen.
  // 0 when the user interface runs (also when the process is about to end
  // because another instance runs or "--exit" was given).
  int run();

 private:
  void registerFacilities();
  void prepareWindow();

  shell::HostContext host_;
  AppContext context_;
  std::vector<std::unique_ptr<QObject>> ownedObjects_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<WebClient> webClient_;
  std::unique_ptr<WebService> webService_;
  std::unique_ptr<DiskListing> disks_;
  std::unique_ptr<ProcessRunner> processes_;
  std::unique_ptr<UrlOpener> urls_;
  std::unique_ptr<FolderPicker> folders_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<Lifecycle> lifecycle_;
  QPointer<EndRequestWatch> endRequests_;
  QPointer<RootView> root_;
  StartController* start_ = nullptr;
};

}  // namespace quorvex::ui
