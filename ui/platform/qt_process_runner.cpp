#include "ui/platform/qt_process_runner.hpp"

#include <QCoreApplication>
#include <utility>

namespace quorvex::ui {

QtChildProcess::QtChildProcess(const ProcessSpec& spec, std::chrono::milliseconds terminateGrace,
                               QObject* parent)
    : ChildProcess(parent), input_(spec.standardInput), readLines_(spec.readOutputLines),
      grace_(terminateGrace) {
  process_.setProgram(spec.program);
  process_.setArguments(spec.arguments);
  if (!spec.workingDirectory.isEmpty()) process_.setWorkingDirectory(spec.workingDirectory);
  process_.setStandardErrorFile(QProcess::nullDevice());
  if (!readLines_) process_.setStandardOutputFile(QProcess::nullDevice());

  connect(&process_, &QProcess::started, this, [this] {
    pid_ = process_.processId();
    if (!input_.isEmpty()) process_.write(input_);
    process_.closeWriteChannel();
    emit started();
    switch (std::exchange(pendingEnd_, PendingEnd::kNone)) {
      case PendingEnd::kNone:
        break;
      case PendingEnd::kTerminate:
        terminate();
        break;
      case PendingEnd::kKill:
        process_.kill();
        break;
    }
  });
  connect(&process_, &QProcess::readyReadStandardOutput, this, &QtChildProcess::readOutput);
  connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart && state_ != State::kReported) {
      state_ = State::kReported;
      emit failedToStart(process_.errorString());
    }
  });
  connect(&process_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
    readOutput();
    if (!outputClosed_ && readLines_) {
      for (const QString& line : reader_.finish()) emit outputLine(line);
    }
    if (state_ == State::kReported) return;
    state_ = State::kReported;
    emit finished(status == QProcess::NormalExit ? exitCode : -1);
  });
  // Started on the next turn of the event loop: on Windows QProcess reports
  // the start, or its failure, inside start() already, before the caller has
  // connected to this object's signals (a plot task got no row, a failed
  // installer start went unnoticed).
  QMetaObject::invokeMethod(this, &QtChildProcess::begin, Qt::QueuedConnection);
}

void QtChildProcess::begin() {
  if (pendingEnd_ != PendingEnd::kNone) {
    // Ended before it was started: nothing runs.
    state_ = State::kReported;
    emit failedToStart("ended before it was started");
    return;
  }
  state_ = State::kLaunched;
  process_.start();
}

bool QtChildProcess::beforeStart() const {
  return state_ == State::kQueued || (state_ == State::kLaunched && process_.state() == QProcess::Starting);
}

QtChildProcess::~QtChildProcess() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(2000);
  }
}

void QtChildProcess::readOutput() {
  // Without lines to read the output goes to the null device and the process
  // is open for writing only: reading it would only print a warning.
  if (!readLines_) return;
  const QByteArray bytes = process_.readAllStandardOutput();
  if (outputClosed_) return;
  for (const QString& line : reader_.feed(bytes)) {
    emit outputLine(line);
    if (outputClosed_) return;
  }
}

void QtChildProcess::terminate() {
  if (beforeStart()) {
    if (pendingEnd_ == PendingEnd::kNone) pendingEnd_ = PendingEnd::kTerminate;
    return;
  }
  if (process_.state() != QProcess::Running) return;
  // The process is let go by its owner: it lives on by itself until it has
  // ended, so dropping the owner cannot cut its orderly end short.
  setParent(QCoreApplication::instance());
  connect(this, &ChildProcess::finished, this, &QObject::deleteLater, Qt::UniqueConnection);
  connect(this, &ChildProcess::failedToStart, this, &QObject::deleteLater, Qt::UniqueConnection);
  askToEnd(process_, grace_, this);
}

void QtChildProcess::kill() {
  if (beforeStart()) {
    pendingEnd_ = PendingEnd::kKill;
    return;
  }
  if (process_.state() == QProcess::Running) process_.kill();
}

void QtChildProcess::closeOutput() { outputClosed_ = true; }

LoneChildProcess::LoneChildProcess(const ProcessSpec& spec, QObject* parent) : ChildProcess(parent) {
  if (const auto problem = startNative(spec)) {
    state_ = State::kFailed;
    startError_ = *problem;
  }
  // As with QProcess, the outcome of the start arrives from the event loop.
  QMetaObject::invokeMethod(this, &LoneChildProcess::reportStart, Qt::QueuedConnection);
}

LoneChildProcess::~LoneChildProcess() {
  if (running()) letGo();
}

void LoneChildProcess::reportStart() {
  if (state_ == State::kFailed) {
    emit failedToStart(startError_);
    return;
  }
  if (state_ != State::kStarting) return;
  state_ = State::kRunning;
  emit started();
}

void LoneChildProcess::onEnded() {
  if (!running()) return;
  // An end seen before the queued start report: started comes first.
  if (state_ == State::kStarting) reportStart();
  const int code = collectExitCode();
  state_ = State::kEnded;
  emit finished(code);
}

void LoneChildProcess::kill() {
  if (running()) killNative();
}

ChildProcess* QtProcessRunner::start(const ProcessSpec& spec, QObject* parent) {
  if (spec.lifetime == ProcessSpec::Lifetime::kRunsOn) return new LoneChildProcess(spec, parent);
  return new QtChildProcess(spec, grace_, parent);
}

void QtProcessRunner::run(const QString& program, const QStringList& arguments,
                          std::function<void(int)> done) {
  auto* process = new QProcess();
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  auto reported = std::make_shared<bool>(false);
  QObject::connect(process, &QProcess::finished, process, [process, done, reported](int code, QProcess::ExitStatus status) {
    if (*reported) return;
    *reported = true;
    process->deleteLater();
    done(status == QProcess::NormalExit ? code : -1);
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, done, reported](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || *reported) return;
    *reported = true;
    process->deleteLater();
    done(-1);
  });
  process->start(program, arguments);
}

void QtProcessRunner::killProcess(qint64 pid) {
  if (pid > 0) killProcessById(pid);
}

}  // namespace quorvex::ui
