#pragma once
// Child processes through QProcess: started directly, output cut into lines.

#include <QProcess>
#include <chrono>

#include "ui/core/child_process.hpp"
#include "ui/core/line_reader.hpp"

namespace quorvex::ui {

class QtChildProcess final : public ChildProcess {
  Q_OBJECT
 public:
  QtChildProcess(const ProcessSpec& spec, std::chrono::milliseconds terminateGrace, QObject* parent);
  ~QtChildProcess() override;

  qint64 pid() const override { return pid_; }
  bool running() const override { return process_.state() != QProcess::NotRunning; }
  void terminate() override;
  void kill() override;
  void closeOutput() override;

 private:
  void begin();
  void readOutput();

  QProcess process_;
  LineReader reader_;
  QByteArray input_;
  bool readLines_ = false;
  bool outputClosed_ = false;
  bool startQueued_ = true;           // QProcess::start not called yet
  bool terminateWhenStarted_ = false;  // asked to end before it had started
  bool reported_ = false;
  qint64 pid_ = 0;
  std::chrono::milliseconds grace_;
};

// Platform steps of ending a child (qt_process_runner_posix/_win.cpp).
// Asks `process` to end; after `grace` (from `context`'s thread) it is killed.
// Windows' console programs have no window to close: they end outright.
void askToEnd(QProcess& process, std::chrono::milliseconds grace, QObject* context);
// Ends the process of that id outright.
void killProcessById(qint64 pid);

class QtProcessRunner final : public ProcessRunner {
 public:
  explicit QtProcessRunner(std::chrono::milliseconds terminateGrace = std::chrono::seconds(5))
      : grace_(terminateGrace) {}

  ChildProcess* start(const ProcessSpec& spec, QObject* parent) override;
  void run(const QString& program, const QStringList& arguments,
           std::function<void(int)> done) override;
  void killProcess(qint64 pid) override;

 private:
  std::chrono::milliseconds grace_;
};

}  // namespace quorvex::ui
