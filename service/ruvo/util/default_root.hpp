#pragma once
// The root folders that come from the environment.
//
// - The product's data folder (app_data_root): `$APPDATA/Quorvex` when
//   APPDATA is set, else `$XDG_DATA_HOME/Quorvex`, else
//   `~/.local/share/Quorvex` (the folder the user interface finds as its
//   application data location). The service keeps its files there.
// - DEFAULT_ROOT_PATH (RUVO_ROOT, default "~/.ruvo/mainnet"),
//   DEFAULT_KEYS_ROOT_PATH (RUVO_KEYS_ROOT, "~/.ruvo_keys") and
//   SIMULATOR_ROOT_PATH (RUVO_SIMULATOR_ROOT, "~/.ruvo/simulator"): each
//   computed on its first use from the environment of that moment and fixed
//   for the life of the process. A variable that is set counts even when
//   empty (an empty value resolves to the current folder).
//
// Resolving makes a path absolute against the current folder, removes "."
// and ".." and follows symbolic links as far as the path exists (a missing
// path is no error). Expanding replaces a leading "~" by the home folder
// (HOME; on Windows USERPROFILE). Nothing here creates a folder or file.
// Thread-safe.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::util {

// Looks up one environment variable; none when it is not set. Names and
// values are UTF-8 text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (default_root_posix.cpp: the bytes as they are;
// default_root_win.cpp: the wide environment in UTF-8, as the narrow one
// holds only what the ANSI code page can write).
std::optional<std::string> process_env(std::string_view name);

// The user's home folder: HOME, else the password database's entry
// (default_root_posix.cpp); USERPROFILE on Windows (default_root_win.cpp).
// nullopt when neither gives one.
std::optional<std::filesystem::path> home_folder();

// The product's data folder by the rule above, from `env` (the process
// environment by default); read anew at each call, not resolved. Without
// APPDATA, XDG_DATA_HOME (set and non-empty) or HOME: ruvo::RuntimeError.
std::filesystem::path app_data_root(const EnvLookup& env = process_env);

// A leading "~" (alone or followed by a separator) replaced by the home
// folder; any other path unchanged. Without a home folder the path is
// returned unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// Absolute, normalised, with links followed as far as the path exists.
std::filesystem::path resolve_path(const std::filesystem::path& path);

const std::filesystem::path& DEFAULT_ROOT_PATH();
const std::filesystem::path& DEFAULT_KEYS_ROOT_PATH();
const std::filesystem::path& SIMULATOR_ROOT_PATH();

// The default root of one variable: its value when set (else
// `default_text`), expanded and resolved. The constants above are this,
// taken once.
std::filesystem::path default_root_from_env(std::string_view variable, std::string_view default_text,
                                            const EnvLookup& env = process_env);

// The first of `override`, RUVO_ROOT (read at this call) and
// "~/.ruvo/mainnet" that is present, expanded and resolved. Every caller
// states whether it has an override.
std::filesystem::path resolve_root_path(const std::optional<std::filesystem::path>& override,
                                        const EnvLookup& env = process_env);

}  // namespace ruvo::util
