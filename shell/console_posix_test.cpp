// Without XDG_RUNTIME_DIR the shell names <temp>/runtime-<user> as the
// runtime folder, which the single-instance check then trusts: only a folder
// no other user can write is named.
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>
#include <string>

#include "shell/console.hpp"

namespace quorvex::shell {
namespace {

// Sets an environment variable (or removes it) until the end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<QByteArray>& value)
      : name_(name), previous_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
    set(value);
  }
  ~ScopedVariable() { set(previous_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<QByteArray>& value) {
    if (value) {
      qputenv(name_, *value);
    } else {
      qunsetenv(name_);
    }
  }
  const char* name_;
  std::optional<QByteArray> previous_;
};

TEST(RuntimeFolder, OnlyAFolderNoOtherUserCanWriteIsNamed) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;  // the folder's mode before the start; none: not there
    bool named;
    mode_t modeAfter;
  };
  const Case cases[] = {
      {"none there yet: made private", std::nullopt, true, 0700},
      {"this user's, open to all: not named, left as it is", 0777, false, 0777},
  };
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_TRUE(user && user->pw_name);
  for (const Case& current : cases) {
    SCOPED_TRACE(current.what);
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString folder = temp.filePath(QString("runtime-") + user->pw_name);
    const QByteArray native = QFile::encodeName(folder);
    if (current.existing) {
      ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
      ASSERT_EQ(::chmod(native.constData(), *current.existing), 0);
    }
    std::string named = "(none)";
    {
      const ScopedVariable tmp("TMPDIR", QFile::encodeName(temp.path()));
      const ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
      preparePlatform();
      if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) named = qgetenv("XDG_RUNTIME_DIR").toStdString();
    }
    EXPECT_EQ(named, current.named ? native.toStdString() : "(none)") << "the runtime folder named";
    struct stat info {};
    ASSERT_EQ(::lstat(native.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, current.modeAfter) << "the folder's mode";
  }
}

}  // namespace
}  // namespace quorvex::shell
