// Starts of the single-instance check in processes of their own
// (test/single_instance_starts.hpp).
#include <gmock/gmock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <array>

#include "shell/test/single_instance_starts.hpp"

namespace quorvex::shell {
namespace {

using test::Prepare;
using test::raceTwoStarts;
using test::uniqueName;

// Two starts let go at the same moment, many times over: each time exactly
// one runs, and the other's arguments reach it.
TEST(SingleInstance, OfTwoStartsAtOnceExactlyOneRunsAndGetsTheOthersArguments) {
  // A home of the test's own: without a runtime folder the check keeps its
  // files in the data folder.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const Prepare inHome = [environment = test::environmentWithHome(home.path())](QProcess& probe) {
    probe.setProcessEnvironment(environment);
  };
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    raceTwoStarts(uniqueName(), {inHome, inHome});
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
  QProcessEnvironment environment = test::environmentWithHome(temp.filePath("home"));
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
