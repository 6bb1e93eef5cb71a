#pragma once
// Keeps the service program running in harvester mode against one pool
// server. A new server replaces the running process only after the old one
// has ended (the service's launch lock refuses a second harvester); a process
// that ends on its own, or cannot be started, is started again after a
// growing pause.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "ui/core/app_context.hpp"

namespace quorvex::ui {

struct ServiceTarget {
  QString serverIP;
  QString serverPort;
  QString userName;
  QString apiKey;
};

class ServiceSupervisor : public QObject {
  Q_OBJECT
 public:
  ServiceSupervisor(AppContext& context, QObject* parent = nullptr);
  ~ServiceSupervisor() override;

  // Runs the service for this target from now on: starts it, or ends the
  // running process first and starts the new one when that has ended.
  void setTarget(const ServiceTarget& target);
  // Ends the running process and starts nothing more.
  void stop();

  // The running service process (serviceProcess), or null.
  ChildProcess* process() const { return process_; }
  // The command line of harvester mode for a target. The API key is not among
  // the arguments: the token argument is "-" and the key goes to the
  // program's standard input, so other users cannot read it from the process list.
  static ProcessSpec commandLine(const AppPaths& paths, const ServiceTarget& target);

 signals:
  void serviceStarted(qint64 pid);
  void serviceEnded(int exitCode);

 private:
  void startNow();
  void onEnded(ChildProcess* process, int exitCode);
  void scheduleRestart();

  AppContext& context_;
  std::optional<ServiceTarget> target_;
  QPointer<ChildProcess> process_;
  QPointer<ChildProcess> ending_;  // a replaced process that has not ended yet
  bool stopped_ = false;
  QTimer restartTimer_;
  std::chrono::milliseconds nextDelay_;
  QElapsedTimer runTime_;
};

}  // namespace quorvex::ui
