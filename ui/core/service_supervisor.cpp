/*
 * Runs one service process for the current target and restarts it with growing pauses. process_ is
 * the current child and ending_ a replaced one; startNow() does nothing while either is set. When
 * a child ends, the handlers compare it with both pointers: a replaced child makes way for the new
 * target, the current one leads to a delayed restart, and any other is ignored.
 */
#include "ui/core/service_supervisor.hpp"

#include <algorithm>

namespace quorvex::ui {

ServiceSupervisor::ServiceSupervisor(AppContext& context, QObject* parent)
    : QObject(parent), context_(context), nextDelay_(context.timings.restartFirstDelay) {
  restartTimer_.setSingleShot(true);
  connect(&restartTimer_, &QTimer::timeout, this, &ServiceSupervisor::startNow);
}

ServiceSupervisor::~ServiceSupervisor() { stop(); }

ProcessSpec ServiceSupervisor::commandLine(const AppPaths& paths, const ServiceTarget& target) {
  ProcessSpec spec;
  spec.program = paths.daemonProgram;
  spec.workingDirectory = paths.daemonFolder;
  spec.arguments = {target.serverIP, target.serverPort,
                    QString::fromLatin1(target.userName.toUtf8().toBase64()), "-"};
  // The key goes in as one line, closed by the newline.
  spec.standardInput = target.apiKey.toUtf8() + "\n";
  return spec;
}

void ServiceSupervisor::setTarget(const ServiceTarget& target) {
  target_ = target;
  stopped_ = false;
  restartTimer_.stop();
  nextDelay_ = context_.timings.restartFirstDelay;
  if (process_) {
    ending_ = process_;
    process_ = nullptr;
    ending_->terminate();
    return;  // started when the old process has ended
  }
  if (!ending_) startNow();
}

void ServiceSupervisor::stop() {
  stopped_ = true;
  restartTimer_.stop();
  if (process_) {
    process_->terminate();
    // With process_ cleared, the later end of this child matches neither pointer and causes no
    // restart.
    process_ = nullptr;
  }
}

void ServiceSupervisor::startNow() {
  // Timer, setTarget() and end handlers all come through here, so this one guard covers them.
  if (stopped_ || !target_ || process_ || ending_ || context_.services.exiting()) return;
  ChildProcess* child = context_.processes->start(commandLine(context_.paths, *target_), this);
  process_ = child;
  connect(child, &ChildProcess::started, this, [this, child] {
    context_.services.add(child);
    runTime_.start();
    emit serviceStarted(child->pid());
  });
  connect(child, &ChildProcess::failedToStart, this, [this, child](const QString&) {
    child->deleteLater();
    if (child == ending_) {
      ending_ = nullptr;
      startNow();
      return;
    }
    if (child != process_) return;
    process_ = nullptr;
    scheduleRestart();
  });
  connect(child, &ChildProcess::finished, this,
          [this, child](int exitCode) { onEnded(child, exitCode); });
}

void ServiceSupervisor::onEnded(ChildProcess* child, int exitCode) {
  child->deleteLater();
  emit serviceEnded(exitCode);
  if (child == ending_) {
    ending_ = nullptr;
    startNow();
    return;
  }
  if (child != process_) return;
  process_ = nullptr;
  // A run of at least restartStableRun counts as healthy and resets the pause to the first delay.
  if (runTime_.isValid() && std::chrono::milliseconds(runTime_.elapsed()) >= context_.timings.restartStableRun) {
    nextDelay_ = context_.timings.restartFirstDelay;
  }
  scheduleRestart();
}

void ServiceSupervisor::scheduleRestart() {
  if (stopped_ || context_.services.exiting()) return;
  restartTimer_.start(nextDelay_);
  // The pause doubles per attempt up to the limit: d, 2d, 4d and so on.
  nextDelay_ = std::min(nextDelay_ * 2, context_.timings.restartLongestDelay);
}

}  // namespace quorvex::ui
