#include <windows.h>

#include <string>

#include "ruvo/util/default_root.hpp"
#include "base/path_text.hpp"

namespace ruvo::util {

namespace {

// The variable's value from the wide environment; none when it is not set.
std::optional<std::wstring> wide_env(const std::wstring& name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    value.resize(size);  // the size needed, with the terminating NUL
  }
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const auto value = wide_env(path_from_utf8(name).native());
  if (!value) return std::nullopt;
  return path_to_utf8(std::filesystem::path(*value));
}

std::optional<std::filesystem::path> home_folder() {
  const auto profile = wide_env(L"USERPROFILE");
  if (!profile || profile->empty()) return std::nullopt;
  return std::filesystem::path(*profile);
}

}  // namespace ruvo::util
