#pragma once
// Plugin 6: the single-instance check.
//
// The running instance listens on a local socket of the given name (a named
// pipe \\.\pipe\<name> on Windows; a socket in the user's runtime folder on
// Linux that other users cannot reach). A later start writes its argument list
// there as one JSON array of strings in UTF-8 and ends.

#include <QString>
#include <QStringList>
#include <functional>

#include "shell/plugins/plugin.hpp"

namespace quorvex::shell {

class SingleInstance : public Plugin {
 public:
  static constexpr const char* kName = "windows_single_instance";
  const char* name() const override { return kName; }

  // When another instance of `name` runs: sends `arguments` to it and returns
  // false. Otherwise starts listening and returns true; every later start's
  // argument list then reaches `onSecondInstance` on the GUI thread. Failures
  // of the listener are printed and leave this instance running.
  virtual bool ensureSingleInstance(const QString& name, const QStringList& arguments,
                                    std::function<void(QStringList)> onSecondInstance) = 0;
};

}  // namespace quorvex::shell
