/*
 * Runs a child process for a plot and keeps a row about it that follows the process's signals.
 * startPlotTask checks folders and space, launches the process and connects the signals; the row
 * is added when started arrives. Output lines and the exit look the row up by its process, so
 * signals that come after a row was removed change no other row.
 */
#include "ui/core/plot_tasks.hpp"

#include <algorithm>

#include "ui/core/plot_space.hpp"

namespace quorvex::ui {

PlotTasks::PlotTasks(AppContext& context, PlotFolders& folders, QObject* parent)
    : QObject(parent), context_(context), folders_(folders) {}

ProcessSpec PlotTasks::commandLine(const AppPaths& paths, const QString& temporary,
                                   const QString& destination) {
  ProcessSpec spec;
  spec.program = paths.daemonProgram;
  spec.arguments = {temporary, destination};
  spec.readOutputLines = true;
  return spec;
}

void PlotTasks::applyLine(PlotTask& task, const QString& line, bool& changed) {
  if (line.startsWith("ID: ")) {
    task.message = line.mid(4);
    changed = true;
  }
  if (line.startsWith("Progress update: ")) {
    // A value that is no number leaves both the progress and changed alone. The flag is never
    // reset here, so callers pass it in as false.
    bool ok = false;
    const double value = line.mid(17).trimmed().toDouble(&ok);
    if (ok) {
      // Capped from above, so 1.02 becomes 1; lower values are taken as they are.
      task.progress = std::min(value, 1.0);
      changed = true;
    }
  }
}

void PlotTasks::startPlotTask() {
  // Has to come first, as it may set the folders read below.
  folders_.ensureDefaultFolders();
  temporaryError_.clear();
  destinationError_.clear();
  const QString temporary = folders_.temporaryFolder();
  const std::optional<QString> destination = folders_.destinationFolder();
  if (temporary.isEmpty()) {
    temporaryError_ = "Temporary path can not be empty";
    emit changed();
    return;
  }
  if (!destination) {
    destinationError_ = "Destination path can not be empty";
    emit changed();
    return;
  }
  try {
    context_.disks->volumes();
    const SpaceVerdict verdict =
        checkPlotSpace(context_.disks->volumeOf(temporary), context_.disks->volumeOf(*destination));
    if (!verdict.ok()) {
      temporaryError_ = verdict.temporaryError;
      destinationError_ = verdict.destinationError;
      emit changed();
      return;
    }
  } catch (const std::exception&) {
    // Without a listing the checks are skipped and the task starts.
  }

  ChildProcess* child =
      context_.processes->start(commandLine(context_.paths, temporary, *destination), this);
  const QString taskDestination = *destination;
  // The folders are captured by value because the signal may arrive after this function has
  // returned.
  connect(child, &ChildProcess::started, this, [this, child, taskDestination, temporary] {
    context_.services.add(child);
    if (find(child)) return;
    PlotTask task;
    task.id = nextId_++;
    task.destination = taskDestination;
    task.temporary = temporary;
    task.process = child;
    tasks_.push_back(task);
    emit changed();
  });
  connect(child, &ChildProcess::failedToStart, this, [child](const QString&) { child->deleteLater(); });
  connect(child, &ChildProcess::outputLine, this, [this, child](const QString& line) {
    PlotTask* task = find(child);
    if (!task) return;
    bool updated = false;
    applyLine(*task, line, updated);
    if (updated) emit changed();
  });
  connect(child, &ChildProcess::finished, this,
          [this, child](int exitCode) { onEnded(child, exitCode); });
}

// The result points into tasks_ and is valid until a row is added or erased.
PlotTask* PlotTasks::find(ChildProcess* process) {
  for (PlotTask& task : tasks_) {
    if (task.process == process) return &task;
  }
  return nullptr;
}

void PlotTasks::onEnded(ChildProcess* process, int exitCode) {
  if (PlotTask* task = find(process)) {
    task->status = exitCode == 0 ? "ok" : "error";
    if (exitCode == 0) emit taskSucceeded();
  }
  // Done even when the row is gone, since a removed task's process still ends here.
  process->closeOutput();
  emit changed();
}

void PlotTasks::removePlotTask(int taskId) {
  const auto it = std::find_if(tasks_.begin(), tasks_.end(),
                               [taskId](const PlotTask& task) { return task.id == taskId; });
  if (it == tasks_.end()) return;
  // Copied before the erase, which destroys the row's own pointer. With the row gone, the exit
  // that follows sets no status and emits no taskSucceeded.
  QPointer<ChildProcess> process = it->process;
  tasks_.erase(it);
  if (process && process->running()) process->terminate();
  emit changed();
}

void PlotTasks::stopAll() {
  for (PlotTask& task : tasks_) {
    if (!task.process) continue;
    task.process->closeOutput();
    if (task.process->running()) task.process->terminate();
  }
}

QStringList PlotTasks::foldersInUse() const {
  QStringList folders;
  for (const PlotTask& task : tasks_) {
    // The process pointer turns null once the process object is deleted, so it is tested before
    // use.
    if (task.status.isEmpty() && task.process && task.process->running()) {
      folders << task.temporary << task.destination;
    }
  }
  return folders;
}

}  // namespace quorvex::ui
