#include "ruvo/util/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

namespace ruvo::util {
namespace {

bool to_utf8(const wchar_t* wide, std::string& out) {
  const int wide_size = static_cast<int>(wcslen(wide));
  out.clear();
  if (wide_size == 0) return true;
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, wide_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  out.resize(static_cast<std::size_t>(size));
  return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, wide_size, out.data(), size, nullptr, nullptr) ==
         size;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  const std::vector<std::string> given(argv, argv + argc);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return given;
  std::vector<std::string> args(static_cast<std::size_t>(count));
  bool converted = true;
  for (int i = 0; i < count && converted; ++i) converted = to_utf8(wide[i], args[static_cast<std::size_t>(i)]);
  ::LocalFree(wide);
  // The runtime and the shell split alike; a count that differs (or text
  // that is no valid UTF-16) leaves the runtime's own reading.
  if (!converted || count != argc) return given;
  return args;
}

}  // namespace ruvo::util
