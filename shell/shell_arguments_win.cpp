// Windows: the arguments come from the wide command line, converted strictly.
#include <windows.h>
#include <shellapi.h>

#include "shell/shell_arguments.hpp"
#include "shell/shell_arguments_win.hpp"

namespace quorvex::shell {

std::string WideToUtf8(const wchar_t* wide) {
  if (wide == nullptr) return {};
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0,
                                         nullptr, nullptr);
  if (length == 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8.data(), length, nullptr,
                          nullptr) == 0) {
    return {};
  }
  utf8.resize(static_cast<std::size_t>(length) - 1);  // drop the terminator
  return utf8;
}

QStringList argumentsOfCommandLine(const wchar_t* commandLine) {
  QStringList result;
  int count = 0;
  wchar_t** split = CommandLineToArgvW(commandLine, &count);
  if (split == nullptr) return result;
  for (int i = 1; i < count; ++i) result.append(QString::fromStdString(WideToUtf8(split[i])));
  LocalFree(split);
  return result;
}

// argv is the narrow (code page) form; the wide command line is the truth.
QStringList shellArguments(int, char**) { return argumentsOfCommandLine(GetCommandLineW()); }

}  // namespace quorvex::shell
