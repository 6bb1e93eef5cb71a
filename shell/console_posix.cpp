#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "shell/console.hpp"

namespace quorvex::shell {
namespace {

// Without XDG_RUNTIME_DIR (a session without a login manager, a container)
// Qt falls back to <temp>/runtime-<user> and warns about it every time a
// runtime path is asked for. The same folder is set up here, private to the
// user, and named in the environment, so the console stays quiet. What is
// named here is trusted as the user's own (the single-instance socket lies in
// it), so a folder that other users could write is not named: making it
// private would not take out what they put in it.
void provideRuntimeFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return;
  const passwd* user = ::getpwuid(::geteuid());
  const std::string name = user && user->pw_name ? user->pw_name : std::to_string(::geteuid());
  const std::string folder = QDir::tempPath().toStdString() + "/runtime-" + name;
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) return;
  struct stat info {};
  // Only a real folder of our own is used; anything else is left to Qt, which
  // reports it.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return;
  if ((info.st_mode & 0777) != S_IRWXU && ::chmod(folder.c_str(), S_IRWXU) != 0) return;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace

void preparePlatform() { provideRuntimeFolder(); }

void finishPlatform() {}

}  // namespace quorvex::shell
