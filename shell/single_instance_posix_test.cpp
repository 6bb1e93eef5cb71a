// The single-instance check on Linux among what other users can leave in the
// folders it might use, and between starts whose environments name different
// runtime folders. Acting as another user ("nobody") takes root; where the
// tests cannot, they skip.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/test/single_instance_starts.hpp"

namespace quorvex::shell {
namespace {

using test::Prepare;

struct User {
  uid_t uid;
  gid_t gid;
};

// Another user whom this process can act as; none unless it runs as root.
std::optional<User> anotherUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || nobody->pw_uid == 0) return std::nullopt;
  return User{nobody->pw_uid, nobody->pw_gid};
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// A process of `user` that listens at a socket path (and takes and drops
// every connection) until this object ends.
class ListenerOf {
 public:
  ListenerOf(const User& user, const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = native(path);
    if (bytes.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return;
    std::memcpy(address.sun_path, bytes.constData(), bytes.size());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      // Only async-signal-safe calls from here: the test process has threads.
      ::close(ready[0]);
      char listening = 0;
      const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // It ends with the test, even one that crashes (set after the change of
      // user, which clears it).
      if (::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
          ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && server >= 0 &&
          ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(server, 64) == 0) {
        listening = 1;
      }
      if (::write(ready[1], &listening, 1) != 1 || !listening) ::_exit(1);
      ::close(ready[1]);
      for (;;) {
        const int connection = ::accept(server, nullptr, nullptr);
        if (connection >= 0) ::close(connection);
      }
    }
    ::close(ready[1]);
    char listening = 0;
    listening_ = child_ > 0 && ::read(ready[0], &listening, 1) == 1 && listening == 1;
    ::close(ready[0]);
  }
  ~ListenerOf() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  ListenerOf(const ListenerOf&) = delete;
  ListenerOf& operator=(const ListenerOf&) = delete;

  bool listening() const { return listening_; }

 private:
  pid_t child_ = -1;
  bool listening_ = false;
};

// What a case of another user's traces has made and looks at afterwards.
struct Stage {
  User stranger;
  QString root;     // the test's own folder, which holds the others
  QString temp;     // the temp folder of the starts (TMPDIR)
  QString targets;  // where links of the stranger point
  QProcessEnvironment environment;
  std::vector<std::unique_ptr<ListenerOf>> listeners;
  QStringList linkTargets;
  QStringList notToBeUsed;  // folders the check must leave as they are
};

// A folder with an owner and a mode, made unless it is there (chmod: umask
// narrows mkdir).
::testing::AssertionResult folderOf(const QString& path, uid_t owner, gid_t group, mode_t mode) {
  const QByteArray bytes = native(path);
  if ((::mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST) || ::chown(bytes.constData(), owner, group) != 0 ||
      ::chmod(bytes.constData(), mode) != 0) {
    return ::testing::AssertionFailure() << "cannot make " << path.toStdString() << ": " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

// The stranger's socket at `name` in `folder`, and their lock beside it: a
// link to a file that does not exist yet.
::testing::AssertionResult strangersTraces(Stage& stage, const QString& folder, const QString& name) {
  auto listener = std::make_unique<ListenerOf>(stage.stranger, QDir(folder).filePath(name));
  if (!listener->listening()) return ::testing::AssertionFailure() << "no listener in " << folder.toStdString();
  stage.listeners.push_back(std::move(listener));
  const QString target = QDir(stage.targets).filePath(QString::number(stage.linkTargets.size()));
  const QByteArray link = native(QDir(folder).filePath(name + ".lock"));
  if (::symlink(native(target).constData(), link.constData()) != 0 ||
      ::lchown(link.constData(), stage.stranger.uid, stage.stranger.gid) != 0) {
    return ::testing::AssertionFailure() << "no link in " << folder.toStdString() << ": " << std::strerror(errno);
  }
  stage.linkTargets.append(target);
  return ::testing::AssertionSuccess();
}

QString runtimeName() {
  const passwd* user = ::getpwuid(::geteuid());
  return QString("runtime-") + (user ? user->pw_name : "root");
}

QStringList entriesOf(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Of two starts at once exactly one serves, and the other's arguments reach
// it, wherever another user made the names the check could use first or put
// their socket and lock: no start gives its arguments to their process, none
// opens a file through their link, and no folder that is not this user's
// alone is used.
TEST(SingleInstanceAmongOtherUsers, ExactlyOneStartServesAndNoneIsHandedToAnotherUser) {
  const std::optional<User> stranger = anotherUser();
  if (!stranger) GTEST_SKIP() << "acting as another user takes root";
  struct Case {
    const char* what;
    std::function<::testing::AssertionResult(Stage&, const QString& name)> prepare;
    QString expectedLine;  // a line the starts print, when one is due
  };
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  const std::vector<Case> cases{
      {"no runtime folder; the names in the temp folder are another user's folders",
       [&](Stage& stage, const QString&) {
         for (const QString& taken : {runtimeName(), QString("quorvex-%1").arg(me)}) {
           const QString folder = QDir(stage.temp).filePath(taken);
           if (auto made = folderOf(folder, stage.stranger.uid, stage.stranger.gid, 0700); !made) return made;
           stage.notToBeUsed.append(folder);
         }
         return ::testing::AssertionSuccess();
       },
       {}},
      {"no runtime folder; this user's folders in the temp folder are open to all and hold another user's "
       "socket and lock",
       [&](Stage& stage, const QString& name) {
         for (const QString& open : {runtimeName(), QString("quorvex-%1").arg(me)}) {
           const QString folder = QDir(stage.temp).filePath(open);
           if (auto made = folderOf(folder, me, myGroup, 0777); !made) return made;
           if (auto traced = strangersTraces(stage, folder, name); !traced) return traced;
           stage.notToBeUsed.append(folder);
         }
         return ::testing::AssertionSuccess();
       },
       {}},
      {"XDG_RUNTIME_DIR is this user's but open to all, and holds another user's socket and lock",
       [&](Stage& stage, const QString& name) {
         const QString folder = QDir(stage.root).filePath("open-runtime");
         if (auto made = folderOf(folder, me, myGroup, 0777); !made) return made;
         stage.environment.insert("XDG_RUNTIME_DIR", folder);
         stage.notToBeUsed.append(folder);
         return strangersTraces(stage, folder, name);
       },
       "XDG_RUNTIME_DIR is not used"},
      {"XDG_RUNTIME_DIR is another user's folder, with their socket and lock",
       [&](Stage& stage, const QString& name) {
         const QString folder = QDir(stage.root).filePath("strangers-runtime");
         if (auto made = folderOf(folder, stage.stranger.uid, stage.stranger.gid, 0700); !made) return made;
         stage.environment.insert("XDG_RUNTIME_DIR", folder);
         stage.notToBeUsed.append(folder);
         return strangersTraces(stage, folder, name);
       },
       "XDG_RUNTIME_DIR is not used"},
      {"another user listens at the name in this user's private runtime folder",
       [&](Stage& stage, const QString& name) {
         // Their process began to listen while the folder was open to all.
         const QString folder = QDir(stage.root).filePath("private-runtime");
         if (auto made = folderOf(folder, me, myGroup, 0777); !made) return made;
         auto listener = std::make_unique<ListenerOf>(stage.stranger, QDir(folder).filePath(name));
         if (!listener->listening()) return ::testing::AssertionFailure() << "no listener in " << folder.toStdString();
         stage.listeners.push_back(std::move(listener));
         if (auto closed = folderOf(folder, me, myGroup, 0700); !closed) return closed;
         stage.environment.insert("XDG_RUNTIME_DIR", folder);
         return ::testing::AssertionSuccess();
       },
       "a process of another user listened at it"},
  };
  // Each case runs in a function of its own, so that one that fails does not
  // hide the others.
  const auto run = [&](const Case& current) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The stranger reaches the folders below to listen and link there.
    ASSERT_EQ(::chmod(native(root.path()).constData(), 0755), 0);
    Stage stage{*stranger,
                root.path(),
                root.filePath("temp"),
                root.filePath("targets"),
                test::environmentWithHome(root.filePath("home")),
                {},
                {},
                {}};
    ASSERT_TRUE(folderOf(stage.temp, me, myGroup, 0755));
    ASSERT_TRUE(folderOf(stage.targets, me, myGroup, 0755));
    stage.environment.remove("XDG_RUNTIME_DIR");
    stage.environment.insert("TMPDIR", stage.temp);
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const QString name = test::uniqueName();
      ASSERT_TRUE(current.prepare(stage, name));
      std::vector<std::pair<QString, QStringList>> before;
      for (const QString& folder : stage.notToBeUsed) before.emplace_back(folder, entriesOf(folder));
      const Prepare prepare = [environment = stage.environment](QProcess& probe) {
        probe.setProcessEnvironment(environment);
      };
      QString printed;
      const bool failedBefore = ::testing::Test::HasFatalFailure();
      test::raceTwoStarts(name, {prepare, prepare}, &printed);
      if (!failedBefore && ::testing::Test::HasFatalFailure()) return;
      if (!current.expectedLine.isEmpty()) {
        EXPECT_THAT(printed.toStdString(), ::testing::HasSubstr(current.expectedLine.toStdString()));
      }
      for (const QString& target : stage.linkTargets) {
        EXPECT_FALSE(QFileInfo::exists(target)) << "a file made through another user's link: " << target.toStdString();
      }
      for (const auto& [folder, entries] : before) {
        EXPECT_EQ(entriesOf(folder), entries) << "the check used " << folder.toStdString();
      }
      stage.notToBeUsed.clear();
    }
  };
  for (const Case& current : cases) {
    SCOPED_TRACE(current.what);
    run(current);
  }
}

// What one start printed: its first line ("instance" or "handed over") and
// its standard error.
struct StartOutput {
  std::string outcome;
  std::string errors;
};

// One start of `name` by itself; `whileRunning` looks at its files before it
// is ended.
void startAlone(const QString& name, const QProcessEnvironment& environment, StartOutput& printed,
                const std::function<void()>& whileRunning = {}) {
  QString failures;
  auto probe =
      test::startedProbe({name}, failures, [&](QProcess& process) { process.setProcessEnvironment(environment); });
  ASSERT_TRUE(probe) << failures.toStdString();
  probe->write("go\n");
  QByteArray output;
  printed.outcome = test::firstLine(*probe, output).toStdString();
  if (whileRunning) whileRunning();
  probe->kill();
  probe->waitForFinished(10000);
  printed.errors = probe->readAllStandardError().toStdString();
}

// A start for which `plant` readied the place of `name` (`environment` holds
// a home of the test's own) runs without the check and says why.
void expectRefused(
    const std::function<void(const QString& root, const QString& name, QProcessEnvironment& environment)>& plant,
    const std::string& reason) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString name = test::uniqueName();
  QProcessEnvironment environment = test::environmentWithHome(root.filePath("home"));
  plant(root.path(), name, environment);
  if (::testing::Test::HasFatalFailure()) return;
  StartOutput printed;
  startAlone(name, environment, printed);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(printed.outcome, "instance") << printed.errors;
  EXPECT_THAT(printed.errors, ::testing::HasSubstr(reason));
  EXPECT_THAT(printed.errors, ::testing::HasSubstr("runs without the check"));
}

// The locks of `name` in a private runtime folder and in the data folder,
// each readied by `plant`.
void expectLockRefused(const std::function<void(const QString& lock)>& plant, const std::string& reason) {
  expectRefused(
      [&](const QString& root, const QString& name, QProcessEnvironment& environment) {
        const QString runtime = QDir(root).filePath("runtime");
        ASSERT_TRUE(folderOf(runtime, ::geteuid(), ::getegid(), 0700));
        environment.insert("XDG_RUNTIME_DIR", runtime);
        const QString data = QDir(root).filePath("home/.local/share/Quorvex/single-instance");
        ASSERT_TRUE(QDir().mkpath(data));
        ASSERT_TRUE(folderOf(data, ::geteuid(), ::getegid(), 0700));
        for (const QString& folder : {runtime, data}) {
          plant(QDir(folder).filePath(name + ".lock"));
          if (::testing::Test::HasFatalFailure()) return;
        }
      },
      reason);
}

TEST(SingleInstanceRefusal, ALockThatIsALinkIsNotFollowed) {
  QTemporaryDir elsewhere;
  ASSERT_TRUE(elsewhere.isValid());
  const QString target = elsewhere.filePath("target");
  expectLockRefused([&](const QString& lock) { ASSERT_TRUE(QFile::link(target, lock)); }, "is a link");
  EXPECT_FALSE(QFileInfo::exists(target)) << "a file was made at the link's target";
}

TEST(SingleInstanceRefusal, ALockFileOfAnotherUserIsNotUsed) {
  const std::optional<User> stranger = anotherUser();
  if (!stranger) GTEST_SKIP() << "acting as another user takes root";
  expectLockRefused(
      [&](const QString& lock) {
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(::chown(native(lock).constData(), stranger->uid, stranger->gid), 0);
      },
      "is not a file of this user");
}

// Without a runtime folder: the check's folder in the data folder, open to
// all, is not made private and used, as what others put there would stay.
TEST(SingleInstanceRefusal, AFolderInTheDataFolderThatOthersCanWriteIsNotUsed) {
  expectRefused(
      [](const QString& root, const QString&, QProcessEnvironment& environment) {
        environment.remove("XDG_RUNTIME_DIR");
        const QString folder = QDir(root).filePath("home/.local/share/Quorvex/single-instance");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(folderOf(folder, ::geteuid(), ::getegid(), 0777));
      },
      "can be written by other users");
}

// A socket path in the runtime folder is served when QLocalServer can listen
// there, and otherwise refused by its length before any listen. Qt first
// listens at "<folder>/.XXXXXX/s" and renames that to the name, so for a name
// shorter than 8 bytes (the product's own among them) that path is the
// longer one and sets the limit.
TEST(SingleInstanceRefusal, ASocketPathIsRefusedByItsLengthWhereTheLocalSocketCannotListen) {
  struct Case {
    QString name;
    int longest;  // the longest socket path with this name that is served
  };
  const std::vector<Case> cases{
      {"Quorvex", 105},
      {test::uniqueName(), 106},
      {"Q", 99},
  };
  const auto run = [](const QString& name, int pathBytes, bool served, int longest) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // (Both folders are the test's own: no running product meets the name.)
    QProcessEnvironment environment = test::environmentWithHome(root.filePath("home"));
    const qsizetype padding = pathBytes - native(root.path()).size() - 2 - native(name).size();
    ASSERT_GT(padding, 0) << "the temp folder's path is too long for the case";
    const QString runtime = root.filePath(QString(padding, 'r'));
    ASSERT_TRUE(folderOf(runtime, ::geteuid(), ::getegid(), 0700));
    environment.insert("XDG_RUNTIME_DIR", runtime);
    const QString socket = QDir(runtime).filePath(name);
    ASSERT_EQ(native(socket).size(), pathBytes);
    StartOutput printed;
    bool listening = false;
    startAlone(name, environment, printed, [&] { listening = QFileInfo(socket).exists(); });
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(printed.outcome, "instance") << printed.errors;
    EXPECT_EQ(listening, served) << printed.errors;
    if (served) {
      EXPECT_THAT(printed.errors, ::testing::Not(::testing::HasSubstr("single instance:")));
    } else {
      EXPECT_THAT(printed.errors, ::testing::HasSubstr(QString("the path is %1 bytes long, and a local socket's path "
                                                               "with this name can have at most %2")
                                                           .arg(pathBytes)
                                                           .arg(longest)
                                                           .toStdString()));
      EXPECT_THAT(printed.errors, ::testing::Not(::testing::HasSubstr("cannot listen")));
    }
  };
  for (const Case& current : cases) {
    for (const int pathBytes : {current.longest, current.longest + 1}) {
      SCOPED_TRACE(current.name.toStdString() + ", " + std::to_string(pathBytes) + " bytes");
      run(current.name, pathBytes, pathBytes == current.longest, current.longest);
    }
  }
}

// An XDG_RUNTIME_DIR that is a link is refused as one, even to a private
// folder of this user, and nothing is made through it.
TEST(SingleInstanceRefusal, ARuntimeFolderThatIsALinkIsNotFollowed) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString target = root.filePath("runtime");
  ASSERT_TRUE(folderOf(target, ::geteuid(), ::getegid(), 0700));
  const QString link = root.filePath("runtime-link");
  ASSERT_TRUE(QFile::link(target, link));
  QProcessEnvironment environment = test::environmentWithHome(root.filePath("home"));
  environment.insert("XDG_RUNTIME_DIR", link);
  StartOutput printed;
  startAlone(test::uniqueName(), environment, printed);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(printed.outcome, "instance") << printed.errors;
  EXPECT_THAT(printed.errors,
              ::testing::HasSubstr("XDG_RUNTIME_DIR is not used (" + link.toStdString() + " is a link"));
  EXPECT_THAT(entriesOf(target), ::testing::IsEmpty());
}

// The lines of the check ("single instance: ...") in what the starts printed.
std::vector<std::string> checkLines(const QString& printed) {
  std::vector<std::string> lines;
  for (const QString& line : printed.split('\n', Qt::SkipEmptyParts)) {
    if (line.startsWith("single instance:")) lines.push_back(line.trimmed().toStdString());
  }
  return lines;
}

// A start of `name` serves alone; after `between`, a second start hands its
// arguments to it. `printed` gets the check's lines of both.
void startsInTurn(const QString& name, const Prepare& first, const std::function<void()>& between,
                  const Prepare& second, std::vector<std::string>& printed) {
  QString failures;
  // (A QProcess that is destroyed kills its process.)
  const std::unique_ptr<QProcess> serving = test::startedProbe({name, "first"}, failures, first);
  ASSERT_TRUE(serving) << failures.toStdString();
  serving->write("go\n");
  QByteArray servingOutput;
  const QString served = test::firstLine(*serving, servingOutput);
  ASSERT_EQ(served.toStdString(), "instance") << "the first start: " << serving->readAllStandardError().toStdString();
  if (between) between();
  const std::unique_ptr<QProcess> later = test::startedProbe({name, "second"}, failures, second);
  ASSERT_TRUE(later) << failures.toStdString();
  later->write("go\n");
  QByteArray laterOutput;
  const QString outcome = test::firstLine(*later, laterOutput);
  QByteArray errors = serving->readAllStandardError() + later->readAllStandardError();
  ASSERT_EQ(outcome.toStdString(), "handed over")
      << "the second start, while the first serves: " << errors.toStdString();
  // (waitForFinished is false for a process that has ended already.)
  ASSERT_TRUE(serving->state() == QProcess::NotRunning || serving->waitForFinished(90000))
      << "the first start did not end: " << errors.toStdString();
  ASSERT_TRUE(later->state() == QProcess::NotRunning || later->waitForFinished(30000));
  servingOutput += serving->readAllStandardOutput();
  errors += serving->readAllStandardError() + later->readAllStandardError();
  EXPECT_EQ(QString::fromUtf8(servingOutput).split('\n', Qt::SkipEmptyParts).value(1).trimmed().toStdString(),
            "received [\"second\"]")
      << "the second start's arguments did not arrive: " << errors.toStdString();
  printed = checkLines(QString::fromUtf8(errors));
}

// Starts whose environments name different runtime folders, or none, meet
// all the same: the one that serves first gets the arguments of a later
// start, and of two starts at once exactly one serves. The check prints
// nothing but what is amiss.
TEST(SingleInstanceAcrossEnvironments, StartsWithDifferentRuntimeFoldersMeet) {
  struct Start {
    const char* runtime;  // XDG_RUNTIME_DIR, below the test's folder; nullptr: unset
    const char* home;     // HOME, below the test's folder
  };
  struct Case {
    const char* what;
    Start first;
    Start second;
    std::function<void(const QString& root)> between;  // what changes after the first start
    const char* line;                                  // the one line the check prints; nullptr: none
  };
  const char* const ownData = "home/.local/share/Quorvex/./single-instance";
  const std::vector<Case> cases{
      {"the first without XDG_RUNTIME_DIR, the second with a private one",
       {nullptr, "home"},
       {"runtime", "home"},
       {},
       nullptr},
      {"the first with a private XDG_RUNTIME_DIR, the second without",
       {"runtime", "home"},
       {nullptr, "home"},
       {},
       nullptr},
      {"the two in different private runtime folders", {"runtime", "home"}, {"runtime2", "home"}, {}, nullptr},
      {"the runtime folder open to others at the first start, private at the second",
       {"open-runtime", "home"},
       {"open-runtime", "home"},
       [](const QString& root) {
         ASSERT_EQ(::chmod(native(QDir(root).filePath("open-runtime")).constData(), 0700), 0);
       },
       "XDG_RUNTIME_DIR is not used"},
      {"one private runtime folder, two data folders: the runtime folder's socket answers",
       {"runtime", "home"},
       {"runtime", "home2"},
       {},
       nullptr},
      {"XDG_RUNTIME_DIR is the data folder's socket folder", {ownData, "home"}, {ownData, "home"}, {}, nullptr},
  };
  const auto run = [&](const Case& current) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const uid_t me = ::geteuid();
    const gid_t myGroup = ::getegid();
    ASSERT_TRUE(folderOf(root.filePath("runtime"), me, myGroup, 0700));
    ASSERT_TRUE(folderOf(root.filePath("runtime2"), me, myGroup, 0700));
    ASSERT_TRUE(folderOf(root.filePath("open-runtime"), me, myGroup, 0775));
    ASSERT_TRUE(QDir().mkpath(root.filePath(ownData)));
    ASSERT_TRUE(folderOf(root.filePath(ownData), me, myGroup, 0700));
    const auto prepared = [&](const Start& start) -> Prepare {
      QProcessEnvironment environment = test::environmentWithHome(root.filePath(start.home));
      environment.remove("XDG_RUNTIME_DIR");
      if (start.runtime) environment.insert("XDG_RUNTIME_DIR", root.filePath(start.runtime));
      return [environment](QProcess& probe) { probe.setProcessEnvironment(environment); };
    };
    const bool failedBefore = ::testing::Test::HasFatalFailure();
    std::vector<std::string> printed;
    startsInTurn(
        test::uniqueName(), prepared(current.first),
        [&] {
          if (current.between) current.between(root.path());
        },
        prepared(current.second), printed);
    if (!failedBefore && ::testing::Test::HasFatalFailure()) return;
    if (current.line) {
      EXPECT_THAT(printed, ::testing::ElementsAre(::testing::HasSubstr(current.line)));
    } else {
      EXPECT_THAT(printed, ::testing::IsEmpty());
    }
    // Both as they are after the first start, let go at once.
    for (int round = 1; round <= 5; ++round) {
      SCOPED_TRACE("at once, round " + std::to_string(round));
      QString racePrinted;
      test::raceTwoStarts(test::uniqueName(), {prepared(current.first), prepared(current.second)}, &racePrinted);
      if (!failedBefore && ::testing::Test::HasFatalFailure()) return;
      EXPECT_THAT(checkLines(racePrinted), ::testing::IsEmpty());
    }
  };
  for (const Case& current : cases) {
    SCOPED_TRACE(current.what);
    run(current);
  }
}

}  // namespace
}  // namespace quorvex::shell
