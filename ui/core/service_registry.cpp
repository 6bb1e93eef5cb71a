/*
 * Tracks started processes through guarded pointers, which turn null when a process object is
 * deleted.
 */
#include "ui/core/service_registry.hpp"

#include <algorithm>

namespace quorvex::ui {

void ServiceRegistry::add(ChildProcess* process) {
  // Ended entries are dropped only here, so runningPids() has to filter again.
  processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                  [](const QPointer<ChildProcess>& p) { return p.isNull() || !p->running(); }),
                   processes_.end());
  processes_.emplace_back(process);
}

std::vector<qint64> ServiceRegistry::runningPids() const {
  std::vector<qint64> pids;
  for (const auto& process : processes_) {
    if (process && process->running() && process->pid() > 0) pids.push_back(process->pid());
  }
  return pids;
}

void ServiceRegistry::killAll(ProcessRunner& runner) {
  // Set before the first kill, so an ending noticed meanwhile schedules no restart.
  exiting_ = true;
  for (const qint64 pid : runningPids()) runner.killProcess(pid);
}

}  // namespace quorvex::ui
