#pragma once
// Facility: child processes started directly (never through a command shell).

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace quorvex::ui {

struct ProcessSpec {
  QString program;             // absolute path of the program file
  QStringList arguments;
  QString workingDirectory;    // empty: inherit the user interface's
  QByteArray standardInput;    // written once after the start, then input is closed
  bool readOutputLines = false;  // false: standard output is discarded
  // Who ends the process when its owner goes. kWithOwner: it is killed then.
  // kRunsOn: it runs on by itself, also after the user interface has ended
  // (an installer that ends this program to replace it); while its owner
  // lives its end is still reported. Such a process takes no input and its
  // output is discarded.
  enum class Lifetime { kWithOwner, kRunsOn };
  Lifetime lifetime = Lifetime::kWithOwner;
};

// One started child. Lives on the GUI thread; signals arrive there. Exactly
// one of failedToStart or (started ... finished) is emitted.
class ChildProcess : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual qint64 pid() const = 0;
  virtual bool running() const = 0;
  // Asks the process to end and kills it when it has not ended after a grace time.
  virtual void terminate() = 0;
  virtual void kill() = 0;
  // Stops delivering output lines (the line reader is closed).
  virtual void closeOutput() = 0;

 signals:
  void started();
  void failedToStart(const QString& reason);
  // One line of standard output (only with readOutputLines).
  void outputLine(const QString& line);
  // Exit code; a process ended by a signal or crash reports -1.
  void finished(int exitCode);
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the program on the next turn of the event loop, so that every
  // signal reaches the connections the caller makes on return; the child is
  // owned by `parent` (deleted with it; the process itself goes with it or
  // runs on, as its spec's lifetime says).
  virtual ChildProcess* start(const ProcessSpec& spec, QObject* parent) = 0;
  // Runs a program (a full path; a bare name is looked up on the search path)
  // and reports its exit code (or -1 when it cannot be started) on the GUI thread.
  virtual void run(const QString& program, const QStringList& arguments,
                   std::function<void(int exitCode)> done) = 0;
  // Ends a process by id at once (SIGKILL / TerminateProcess).
  virtual void killProcess(qint64 pid) = 0;
};

}  // namespace quorvex::ui
