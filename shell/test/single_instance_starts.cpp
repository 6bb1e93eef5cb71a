/*
 * Runs probes of the single-instance check as separate processes and judges what they print.
 * raceTwoStarts creates two with startedProbe, releases them by a line on standard input and reads
 * each verdict with firstLine. It then waits for both to end and checks that the instance printed
 * the other's arguments.
 */
#include "shell/test/single_instance_starts.hpp"

#include <gmock/gmock.h>

#include <QDir>
#include <QUuid>

namespace quorvex::shell::test {
namespace {

// Trimming removes the carriage return of Windows line ends, so "instance\r\n" compares equal to
// "instance".
QStringList linesOf(const QByteArray& output) {
  QStringList lines;
  for (const QString& line : QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts)) lines.append(line.trimmed());
  return lines;
}

}  // namespace

// Short: on Linux the name ends a socket path, which has room for ~100 bytes.
QString uniqueName() { return "QuorvexTest-" + QUuid::createUuid().toString(QUuid::Id128).left(12); }

QProcessEnvironment environmentWithHome(const QString& home) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HOME", home);
  environment.remove("XDG_DATA_HOME");
  return environment;
}

// Wine under load now and then fails to create a process ("Internal error");
// the probe has done nothing yet then, so it is started again.
std::unique_ptr<QProcess> startedProbe(const QStringList& arguments, QString& failures, const Prepare& prepare) {
  // Each failed attempt appends its reason, so a string shared by several calls collects the
  // reasons of them all.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QUORVEX_SINGLE_INSTANCE_PROBE);
    process->setArguments(arguments);
    // Comes before start(), because QProcess applies its environment and folder only when
    // starting.
    if (prepare) prepare(*process);
    process->start();
    if (process->waitForStarted(30000)) return process;
    failures += process->errorString() + "; ";
  }
  return nullptr;
}

QString firstLine(QProcess& probe, QByteArray& output) {
  // At most 60 waits of one second. The result of a wait is ignored, since output may be left to
  // read even when it reports false.
  for (int waited = 0; !output.contains('\n') && waited < 60; ++waited) {
    probe.waitForReadyRead(1000);
    output += probe.readAllStandardOutput();
  }
  // Without a newline indexOf gives -1 and left an empty array, so an unfinished line counts as
  // none.
  return QString::fromUtf8(output.left(output.indexOf('\n'))).trimmed();
}

void raceTwoStarts(const QString& name, const std::array<Prepare, 2>& prepare, QString* printed) {
  const QStringList words{"first", "second"};
  QString failures;
  std::array<std::unique_ptr<QProcess>, 2> probes{startedProbe({name, words[0]}, failures, prepare[0]),
                                                  startedProbe({name, words[1]}, failures, prepare[1])};
  for (auto& probe : probes) ASSERT_TRUE(probe) << "a probe did not start: " << failures.toStdString();
  // Both processes exist before either gets its line, so the time to create them does not decide
  // the race.
  for (auto& probe : probes) probe->write("go\n");
  // write() only buffers; with no event loop running, this wait pushes the bytes out.
  for (auto& probe : probes) probe->waitForBytesWritten(5000);
  std::array<QByteArray, 2> output;
  std::array<QString, 2> outcome;
  for (std::size_t i = 0; i < probes.size(); ++i) outcome[i] = firstLine(*probes[i], output[i]);
  QByteArray errors;
  const auto shown = [&] {
    for (auto& probe : probes) errors += probe->readAllStandardError();
    return (output[0] + " | " + output[1] + " | " + errors).toStdString();
  };
  // Also catches two empty outcomes. Two instances would each wait for a hand-over, so both are
  // killed.
  if (outcome[0] == outcome[1]) {
    for (auto& probe : probes) probe->kill();
    for (auto& probe : probes) probe->waitForFinished(10000);
    FAIL() << "both starts say " << outcome[0].toStdString() << ": " << shown();
  }
  // An instance without a hand-over ends itself after 60 s, so the 90 s limit outlasts it.
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // (waitForFinished is false for a process that has ended already.)
    ASSERT_TRUE(probes[i]->state() == QProcess::NotRunning || probes[i]->waitForFinished(90000))
        << "a start did not end: " << shown();
    output[i] += probes[i]->readAllStandardOutput();
  }
  // The outcomes differ here; with "handed over" and "instance", running is 1 and 1 - running is
  // 0.
  const std::size_t running = outcome[0] == "instance" ? 0 : 1;
  EXPECT_EQ(outcome[running].toStdString(), "instance") << shown();
  EXPECT_EQ(outcome[1 - running].toStdString(), "handed over") << shown();
  ASSERT_EQ(linesOf(output[running]).value(1).toStdString(), "received [\"" + words[1 - running].toStdString() + "\"]")
      << "the other start's arguments did not arrive: " << shown();
  if (printed) {
    // The shown() calls above are evaluated only on failure, so after a success standard error is
    // still unread.
    for (auto& probe : probes) errors += probe->readAllStandardError();
    *printed = QString::fromUtf8(errors);
  }
}

}  // namespace quorvex::shell::test
