#pragma once
// The home screen's controller: everything that lives while a member is
// signed in. The status refresh and the service program, the plot folders,
// the plot-making tasks, the update offer, the settings and the page choice.
// Made by the start controller when "home" opens; dispose() ends every
// process it started. GUI thread only.

#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <functional>

#include "ui/core/app_context.hpp"
#include "ui/core/plot_folders.hpp"
#include "ui/core/plot_tasks.hpp"
#include "ui/core/service_supervisor.hpp"
#include "ui/core/update_offer.hpp"

namespace quorvex::ui {

class StartController;

class HomeController : public QObject {
  Q_OBJECT
 public:
  // Pages of the page area; page 1 is an empty page that no menu entry selects.
  enum Page { kDashboard = 0, kEmpty = 1, kExplore = 2, kSettings = 3 };

  HomeController(AppContext& context, StartController* start);
  ~HomeController() override;

  // The start sequence, once after the first frame.
  void initHome();
  // The disposal: timer, tasks, service. Idempotent.
  void dispose();
  bool shown() const { return !disposed_; }

  int page() const { return page_; }
  void openPage(int page);

  // refreshStatus; `done` runs when it is over (it never fails).
  void refreshStatus(bool dismissOverlay, std::function<void()> done = {});
  // "Check Update".
  void checkUpdate();
  // "Sign Out".
  void signOut();
  // The Settings switch "Launch at startup".
  bool launchAtStartup() const { return launchAtStartup_; }
  void setLaunchAtStartup(bool on);

  const QString& serverIP() const { return serverIP_; }
  const QString& serverPort() const { return serverPort_; }
  PlotFolders& folders() { return folders_; }
  PlotTasks& tasks() { return tasks_; }
  UpdateOffer& updateOffer() { return update_; }
  ServiceSupervisor& service() { return service_; }
  AppContext& context() { return context_; }

  // "Start New Task" and the cleaning, as the Explore page calls them.
  void startPlotTask() { tasks_.startPlotTask(); }
  void cleanTemporaryFiles() { folders_.cleanTemporaryFiles(tasks_.foldersInUse()); }

 signals:
  // A rebuild: the screen redraws from this controller's state.
  void changed();
  void pageChanged(int page);

 private:
  void applyStatus(const QJsonObject& reply, const QString& skip, bool dismissOverlay);
  void rejectCredentials();
  void openFirstTaskDialog();
  void openAnotherTaskDialog();
  void rebuild();

  AppContext& context_;
  StartController* start_;
  QTimer statusTimer_;
  int page_ = kDashboard;
  bool launchAtStartup_ = false;
  QString serverIP_;
  QString serverPort_;
  PlotFolders folders_;
  PlotTasks tasks_;
  ServiceSupervisor service_;
  UpdateOffer update_;
  bool disposed_ = false;
  bool anotherTaskDialogShowing_ = false;
  bool firstTaskDialogShowing_ = false;
};

}  // namespace quorvex::ui
