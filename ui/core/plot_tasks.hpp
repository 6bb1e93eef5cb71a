#pragma once
// Plot-making tasks: each runs the service program in plot mode, which makes
// one plot, and follows its output for the plot's identifier and progress.

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

#include "ui/core/app_context.hpp"
#include "ui/core/plot_folders.hpp"

namespace quorvex::ui {

struct PlotTask {
  int id = 0;            // stable key of the row (the process is the task's key)
  QString status;        // "", "ok" or "error"
  QString message;       // the plot identifier from "ID: "
  double progress = 0;   // at most 1
  QString destination;
  QString temporary;     // the task's temporary folder (kept from cleaning)
  QPointer<ChildProcess> process;
};

class PlotTasks : public QObject {
  Q_OBJECT
 public:
  PlotTasks(AppContext& context, PlotFolders& folders, QObject* parent = nullptr);

  const std::vector<PlotTask>& tasks() const { return tasks_; }
  const QString& temporaryError() const { return temporaryError_; }
  const QString& destinationError() const { return destinationError_; }

  // startPlotTask: default folders, folder and space checks, then one process.
  void startPlotTask();
  void removePlotTask(int taskId);
  // Ends every task's output and process (the home screen's disposal).
  void stopAll();
  // Temporary and destination folders of the tasks still running.
  QStringList foldersInUse() const;

  static ProcessSpec commandLine(const AppPaths& paths, const QString& temporary,
                                 const QString& destination);
  // The plotter's lines: "ID: <id>" and "Progress update: <fraction>".
  static void applyLine(PlotTask& task, const QString& line, bool& changed);

 signals:
  void changed();
  // A task ended with exit code 0 ("Explore Another Planet?").
  void taskSucceeded();

 private:
  PlotTask* find(ChildProcess* process);
  void onEnded(ChildProcess* process, int exitCode);

  AppContext& context_;
  PlotFolders& folders_;
  std::vector<PlotTask> tasks_;
  int nextId_ = 1;
  QString temporaryError_;
  QString destinationError_;
};

}  // namespace quorvex::ui
