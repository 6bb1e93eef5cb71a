#pragma once
// Plugin 6: the single-instance check.
//
// The running instance listens on a local socket of the given name (on
// Windows the named pipe \\.\pipe\<name> and a second pipe named after this
// user and session, which guards the session when another user's program
// holds the first; on Linux a socket in the user's private runtime folder and
// one in the member's data folder, which every start meets at, in folders
// other users cannot write). A later start writes its argument list there as
// one JSON array of strings in UTF-8 and ends. Of two starts at once exactly
// one becomes the instance; arguments go only to an instance of the same user
// in the same session.

#include <QString>
#include <QStringList>
#include <functional>

#include "shell/plugins/plugin.hpp"

namespace quorvex::shell {

class SingleInstance : public Plugin {
 public:
  static constexpr const char* kName = "windows_single_instance";
  const char* name() const override { return kName; }

  // When another instance of `name` of this member runs: sends `arguments` to
  // it and returns false. Otherwise starts listening and returns true; every
  // later start's argument list then reaches `onSecondInstance` on the calling
  // (GUI) thread. A name held by someone else gets nothing and is passed over
  // with a printed line; failures of the listener are printed and leave this
  // instance running.
  virtual bool ensureSingleInstance(const QString& name, const QStringList& arguments,
                                    std::function<void(QStringList)> onSecondInstance) = 0;
};

}  // namespace quorvex::shell
