/*
 * Turns environment variables and "~" paths into folder paths. For the roots, the text of a
 * variable or its default passes through expand_user and then resolve_path; the order matters, as
 * resolving first would make "~" an ordinary name under the current folder. app_data_root stands
 * apart: it only joins path parts.
 */
#include "ruvo/util/default_root.hpp"

#include "base/error_kinds.hpp"
#include "base/path_text.hpp"

namespace ruvo::util {

std::filesystem::path app_data_root(const EnvLookup& env) {
  // Treats an empty variable as unset, so the next one in the chain gets its turn.
  const auto non_empty = [&](std::string_view name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  if (const auto appdata = non_empty("APPDATA")) return path_from_utf8(*appdata) / "Quorvex";
  if (const auto data_home = non_empty("XDG_DATA_HOME")) return path_from_utf8(*data_home) / "Quorvex";
  if (const auto home = non_empty("HOME")) return path_from_utf8(*home) / ".local" / "share" / "Quorvex";
  throw ruvo::RuntimeError("cannot find the data folder: none of APPDATA, XDG_DATA_HOME and HOME is set");
}

std::filesystem::path expand_user(const std::filesystem::path& path) {
  const std::string text = path_to_utf8(path);
  if (text.empty() || text[0] != '~') return path;
  // "~x/a" stops here: a name after the tilde is not looked up.
  if (text.size() > 1 && text[1] != '/' && text[1] != static_cast<char>(std::filesystem::path::preferred_separator)) {
    return path;
  }
  const auto home = home_folder();
  if (!home) return path;
  // Drops the tilde and its separator: "~/a/b" leaves "a/b", while "~" and "~/" leave nothing and
  // give the bare home folder.
  const std::string rest = text.size() > 2 ? text.substr(2) : std::string();
  return rest.empty() ? *home : *home / path_from_utf8(rest);
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute =
      path.empty() ? std::filesystem::current_path() : std::filesystem::absolute(path);
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute);
  // weakly_canonical keeps a trailing separator of its input; a folder path is
  // the same without it.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

std::filesystem::path default_root_from_env(std::string_view variable, std::string_view default_text,
                                            const EnvLookup& env) {
  const auto value = env(variable);
  // Only an unset variable selects the default text. The "~" is expanded from home_folder, not
  // from env.
  return resolve_path(expand_user(path_from_utf8(value ? std::string_view(*value) : default_text)));
}

const std::filesystem::path& DEFAULT_ROOT_PATH() {
  // If this initialisation throws, the next call tries again.
  static const std::filesystem::path path = default_root_from_env("RUVO_ROOT", "~/.ruvo/mainnet");
  return path;
}

const std::filesystem::path& DEFAULT_KEYS_ROOT_PATH() {
  static const std::filesystem::path path = default_root_from_env("RUVO_KEYS_ROOT", "~/.ruvo_keys");
  return path;
}

const std::filesystem::path& SIMULATOR_ROOT_PATH() {
  static const std::filesystem::path path = default_root_from_env("RUVO_SIMULATOR_ROOT", "~/.ruvo/simulator");
  return path;
}

std::filesystem::path resolve_root_path(const std::optional<std::filesystem::path>& override,
                                        const EnvLookup& env) {
  // An override that is present but empty still wins and resolves to the current folder.
  if (override) return resolve_path(expand_user(*override));
  return default_root_from_env("RUVO_ROOT", "~/.ruvo/mainnet", env);
}

}  // namespace ruvo::util
