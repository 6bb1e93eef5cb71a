#pragma once
// The shell's command-line arguments as the user interface receives them.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace quorvex::shell {

// The arguments after the program path, as UTF-8 strings in command-line
// order. An argument that is not valid text arrives as an empty string in its
// place, so the arguments after it keep their positions. On Windows the wide
// command line is split (CommandLineToArgvW); elsewhere argv is used.
QStringList shellArguments(int argc, char** argv);

// Strict conversion of a UTF-8 byte string; the empty string when it is not
// valid UTF-8.
QString utf8OrEmpty(const QByteArray& bytes);

}  // namespace quorvex::shell
