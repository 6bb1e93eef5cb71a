// Starts of the single-instance check in processes of their own
// (test/single_instance_probe.cpp), each test with a name of its own, so that
// no test meets a running product or another test.
#include <gmock/gmock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <array>
#include <functional>
#include <memory>

namespace quorvex::shell {
namespace {

QString uniqueName() { return "QuorvexTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces); }

// How a probe is started besides its arguments (its environment, its folder).
using Prepare = std::function<void(QProcess&)>;

// A started probe waiting for "go". Wine under load now and then fails to
// create a process ("Internal error"); the probe has done nothing yet then,
// so it is started again.
std::unique_ptr<QProcess> startedProbe(const QStringList& arguments, QString& failures,
                                       const Prepare& prepare = {}) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QUORVEX_SINGLE_INSTANCE_PROBE);
    process->setArguments(arguments);
    if (prepare) prepare(*process);
    process->start();
    if (process->waitForStarted(30000)) return process;
    failures += process->errorString() + "; ";
  }
  return nullptr;
}

QStringList linesOf(const QByteArray& output) {
  QStringList lines;
  for (const QString& line : QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts)) lines.append(line.trimmed());
  return lines;
}

// The first line a probe prints ("instance" or "handed over"), or "" when it
// prints none in time.
QString firstLine(QProcess& probe, QByteArray& output) {
  for (int waited = 0; !output.contains('\n') && waited < 60; ++waited) {
    probe.waitForReadyRead(1000);
    output += probe.readAllStandardOutput();
  }
  return QString::fromUtf8(output.left(output.indexOf('\n'))).trimmed();
}

// Two starts of `name` let go at the same moment: exactly one runs, and the
// other's arguments reach it. `prepare[i]` readies start i.
void raceTwoStarts(const QString& name, const std::array<Prepare, 2>& prepare = {}) {
  const QStringList words{"first", "second"};
  QString failures;
  std::array<std::unique_ptr<QProcess>, 2> probes{startedProbe({name, words[0]}, failures, prepare[0]),
                                                  startedProbe({name, words[1]}, failures, prepare[1])};
  for (auto& probe : probes) ASSERT_TRUE(probe) << "a probe did not start: " << failures.toStdString();
  for (auto& probe : probes) probe->write("go\n");
  for (auto& probe : probes) probe->waitForBytesWritten(5000);
  std::array<QByteArray, 2> output;
  std::array<QString, 2> outcome;
  for (std::size_t i = 0; i < probes.size(); ++i) outcome[i] = firstLine(*probes[i], output[i]);
  const auto shown = [&] {
    QString errors;
    for (auto& probe : probes) errors += QString::fromUtf8(probe->readAllStandardError());
    return (QString::fromUtf8(output[0] + " | " + output[1]) + " | " + errors).toStdString();
  };
  if (outcome[0] == outcome[1]) {
    for (auto& probe : probes) probe->kill();
    for (auto& probe : probes) probe->waitForFinished(10000);
    FAIL() << "both starts say " << outcome[0].toStdString() << ": " << shown();
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // (waitForFinished is false for a process that has ended already.)
    ASSERT_TRUE(probes[i]->state() == QProcess::NotRunning || probes[i]->waitForFinished(90000))
        << "a start did not end: " << shown();
    output[i] += probes[i]->readAllStandardOutput();
  }
  const std::size_t running = outcome[0] == "instance" ? 0 : 1;
  EXPECT_EQ(outcome[running].toStdString(), "instance") << shown();
  EXPECT_EQ(outcome[1 - running].toStdString(), "handed over") << shown();
  ASSERT_EQ(linesOf(output[running]).value(1).toStdString(),
            "received [\"" + words[1 - running].toStdString() + "\"]")
      << "the other start's arguments did not arrive: " << shown();
}

// Two starts let go at the same moment, many times over: each time exactly
// one runs, and the other's arguments reach it.
TEST(SingleInstance, OfTwoStartsAtOnceExactlyOneRunsAndGetsTheOthersArguments) {
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    raceTwoStarts(uniqueName());
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Starts from two different current folders meet at one name when there is
// no runtime folder (XDG_RUNTIME_DIR unset, and the one Qt would make in the
// temp folder unusable, as when another user took its name first): exactly
// one runs, and neither leaves a file where it was started.
TEST(SingleInstance, StartsFromTwoFoldersWithoutARuntimeFolderMeetAtOneName) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const QString tempFolder = temp.filePath("temp");
  ASSERT_TRUE(QDir().mkpath(tempFolder));
  // Qt names its fallback "runtime-<user>" after the user that owns the
  // process, as it owns a file just made.
  const QString made = temp.filePath("made");
  {
    QFile file(made);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  {
    QFile squatted(QDir(tempFolder).filePath("runtime-" + QFileInfo(made).owner()));
    ASSERT_TRUE(squatted.open(QIODevice::WriteOnly)) << "a file where Qt's runtime folder would be";
  }
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("XDG_RUNTIME_DIR");
  environment.insert("TMPDIR", tempFolder);
  const std::array<QString, 2> startedIn{temp.filePath("one"), temp.filePath("two")};
  std::array<Prepare, 2> prepare;
  for (std::size_t i = 0; i < startedIn.size(); ++i) {
    ASSERT_TRUE(QDir().mkpath(startedIn[i]));
    prepare[i] = [environment, folder = startedIn[i]](QProcess& probe) {
      probe.setProcessEnvironment(environment);
      probe.setWorkingDirectory(folder);
    };
  }
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    raceTwoStarts(uniqueName(), prepare);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (const QString& folder : startedIn) {
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{})
        << "files of the check in the folder a start stood in, " << folder.toStdString();
  }
}

}  // namespace
}  // namespace quorvex::shell
