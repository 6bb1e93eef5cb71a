#pragma once
// Child processes through QProcess: started directly, output cut into lines.

#include <QProcess>
#include <chrono>
#include <cstdint>
#include <optional>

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
  // kQueued: QProcess::start not called yet (begin runs from the event
  // loop); kLaunched: QProcess has it (its own state says starting, running
  // or ended); kReported: failedToStart or finished has been emitted, final.
  enum class State { kQueued, kLaunched, kReported };
  // An end asked for before the process had started, carried out once it
  // has (or instead of starting it, when it is still queued).
  enum class PendingEnd { kNone, kTerminate, kKill };
  // Whether the process has not started yet, so an end must wait for it.
  bool beforeStart() const;

  bool readLines_ = false;
  bool outputClosed_ = false;
  State state_ = State::kQueued;
  PendingEnd pendingEnd_ = PendingEnd::kNone;
  qint64 pid_ = 0;
  std::chrono::milliseconds grace_;
};

// A process that runs on when its owner goes (ProcessSpec::Lifetime::kRunsOn):
// started on its own, never through QProcess, whose destructor would kill it.
// Destroying this object leaves the process running; until then its end is
// reported as `finished`. The platform parts (start, watch, collect, kill,
// let go) are in qt_process_runner_posix/_win.cpp.
class LoneChildProcess final : public ChildProcess {
  Q_OBJECT
 public:
  LoneChildProcess(const ProcessSpec& spec, QObject* parent);
  ~LoneChildProcess() override;

  qint64 pid() const override { return pid_; }
  bool running() const override { return state_ == State::kStarting || state_ == State::kRunning; }
  // Such a process is asked nothing: it is ended outright.
  void terminate() override { kill(); }
  void kill() override;
  void closeOutput() override {}

 private:
  // kStarting until `started` has been emitted (queued, so that the caller
  // can connect first); kFailed and kEnded are final.
  enum class State { kStarting, kRunning, kEnded, kFailed };
  void reportStart();
  void onEnded();
  // Platform parts. startNative: the reason when the program cannot be
  // started; on success pid_ and handle_ are set and notifier_ watches the
  // end (it calls onEnded once). collectExitCode: after the end, the exit
  // code (-1 when ended by a signal). letGo: the process runs on without this
  // object (POSIX: it is still reaped when it ends).
  std::optional<QString> startNative(const ProcessSpec& spec);
  int collectExitCode();
  void killNative();
  void letGo();

  State state_ = State::kStarting;
  QString startError_;
  qint64 pid_ = 0;
  std::intptr_t handle_ = -1;  // POSIX: a pidfd; Windows: the process HANDLE
  QObject* notifier_ = nullptr;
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
