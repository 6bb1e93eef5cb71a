#pragma once
// Windows: the conversion and splitting behind shellArguments.

#include <QStringList>
#include <string>

namespace quorvex::shell {

// Strict UTF-16 to UTF-8; the empty string for a null string and for text
// that is not valid UTF-16 (an unpaired surrogate).
std::string WideToUtf8(const wchar_t* wide);

// The arguments of a wide command line after the program path, split as the
// system splits it (CommandLineToArgvW), each through WideToUtf8. Empty when
// the line cannot be split.
QStringList argumentsOfCommandLine(const wchar_t* commandLine);

}  // namespace quorvex::shell
