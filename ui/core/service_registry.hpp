#pragma once
// Every service program process the user interface started (harvester and
// plot makers), so the exit can end them all by their process ids.

#include <QPointer>
#include <QtGlobal>
#include <vector>

#include "ui/core/child_process.hpp"

namespace quorvex::ui {

class ServiceRegistry {
 public:
  // Tracks the process until it ends.
  void add(ChildProcess* process);
  // Ids of the tracked processes that still run.
  std::vector<qint64> runningPids() const;
  // Marks the product as ending (nothing restarts from now on) and kills every
  // tracked process at once.
  void killAll(ProcessRunner& runner);
  bool exiting() const { return exiting_; }

 private:
  std::vector<QPointer<ChildProcess>> processes_;
  bool exiting_ = false;
};

}  // namespace quorvex::ui
