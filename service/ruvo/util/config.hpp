#pragma once
// Configuration files: where a configuration file lies under a root folder,
// how it is made from the packaged default text, read under its lock file
// with retries, written atomically, and how sections that an older file
// lacks are filled in from the packaged defaults. The tree operations
// (flattening, overrides, key paths, peer settings) are in
// config_overrides.hpp, included here.
//
// One loader serves two families of files, chosen by ConfigFileRules:
// - general_config_files(): `<root>/config/<name>`, logger
//   "ruvo.util.config"; a missing file on exit prints two hint lines.
// - service_config_files(): `<root>/<name>` (the service's own
//   config.yaml in its root folder), logger "ruvo.pool.config"; a missing
//   file on exit prints nothing.
//
// Locking: every locked read or guarded change takes the Lockfile of the
// file's path (`<file>.lock` beside it), waiting without limit and polling
// every 0.05 s. The lock is not re-entrant: code that holds it (through
// lock_config or lock_and_load_config) reads through load_held_config (or
// with acquire_lock false), and save_config never takes it.
//
// Threads: every operation blocks the calling thread (lock waits, retry
// pauses, file I/O) and keeps no shared in-memory state, so any thread may
// call them; run them off the event-loop thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "ruvo/util/config_overrides.hpp"
#include "ruvo/util/config_yaml.hpp"
#include "ruvo/util/lock.hpp"

namespace ruvo::util {

// Where a family of configuration files lies and how its loader reports.
struct ConfigFileRules {
  // true: `<root>/config/<filename>`; false: `<root>/<filename>`.
  bool in_config_folder = true;
  // Logger of the loader's error lines.
  std::string logger_name = "ruvo.util.config";
  // With OnMissingConfig::exit, first print "can't find <path>" and
  // "** please run `ruvo init` to migrate or create new config files **"
  // to standard output.
  bool print_missing_hint = true;
};

const ConfigFileRules& general_config_files();
const ConfigFileRules& service_config_files();

// What a load does when the configuration file is not an existing regular
// file (checked once, before any lock is taken by the load itself):
// - raise: throw ruvo::ValueError("Config not found"); the caller sees it
//   and decides. Use this on every thread but the main thread.
// - exit: throw ruvo::SystemExit(-1), the request to end the process with
//   status -1 (after the hint lines where the rules ask for them). Only the
//   main thread's entry should ask for this.
enum class OnMissingConfig { raise, exit };

struct LoadConfigOptions {
  // Return only this top-level section (null when the file lacks it).
  std::optional<std::string> sub_config;
  // Add the sections of load_defaults_for_missing_services at the top level.
  bool fill_missing_services = false;
  // Take the file's lock for each read; false for callers that hold it.
  bool acquire_lock = true;
  // The pause between attempts; empty means std::this_thread::sleep_for
  // (tests record the pauses instead).
  std::function<void(std::chrono::duration<double>)> sleep;
};

// The file's path: `filename` itself when absolute, else under the root as
// the rules say.
std::filesystem::path config_path_for_filename(const std::filesystem::path& root_path,
                                               const std::filesystem::path& filename,
                                               const ConfigFileRules& rules = general_config_files());

// The packaged default text for `filename` (the embedded resource "initial-"
// + the file name's last component, as UTF-8). A name without a packaged
// default: std::filesystem::filesystem_error (no_such_file_or_directory).
std::string initial_config_file(const std::filesystem::path& filename);

// For each name in order: writes its packaged default text unchanged to its
// path (folders made as needed) through a temporary file beside it (the
// path with its last suffix replaced by "." + process id, e.g.
// config.4242), flushed to disk and renamed over the target. Takes no lock;
// an existing file is overwritten. Failures propagate (a refused rename
// keeps the old file; the temporary file is removed); earlier names stay
// written.
void create_default_ruvo_config(const std::filesystem::path& root_path,
                                const std::vector<std::string>& filenames = {"config.yaml"},
                                const ConfigFileRules& rules = general_config_files());

// Takes the file's lock (waiting without limit; the folder is made if
// missing) and returns the held Lockfile: the lock lasts until the returned
// value is released or destroyed.
[[nodiscard]] Lockfile lock_config(const std::filesystem::path& root_path,
                                   const std::filesystem::path& filename,
                                   const ConfigFileRules& rules = general_config_files());

// lock_config, but when the lock is not had within `notice_after`, `waiting`
// runs once (to say what the caller waits for) and the wait goes on without
// limit.
[[nodiscard]] Lockfile lock_config(const std::filesystem::path& root_path,
                                   const std::filesystem::path& filename, Seconds notice_after,
                                   const std::function<void()>& waiting,
                                   const ConfigFileRules& rules = general_config_files());

// A configuration loaded under its lock: change `config`, save_config it,
// and let the value go to release the lock. Movable, not assignable
// (assigning a YAML::Node would rebind the tree it refers to).
struct LockedConfig {
  LockedConfig(Lockfile held_lock, YAML::Node loaded) : lock(std::move(held_lock)), config(std::move(loaded)) {}
  LockedConfig(LockedConfig&&) = default;
  LockedConfig& operator=(LockedConfig&&) = delete;

  Lockfile lock;
  YAML::Node config;
};

// Takes the lock (as lock_config), then loads the whole file without taking
// the lock again (no sub_config). A missing file fails as `on_missing` says;
// it is looked for before the lock is taken too, so a missing root gains no
// config folder or lock file.
[[nodiscard]] LockedConfig lock_and_load_config(const std::filesystem::path& root_path,
                                                const std::filesystem::path& filename,
                                                OnMissingConfig on_missing,
                                                bool fill_missing_services = false,
                                                const ConfigFileRules& rules = general_config_files());

// For a step of a longer job that holds the file's lock already through
// `held` (lock_config's value for the same root, file and rules): loads the
// whole file as lock_and_load_config does, without taking the lock again
// (which would wait for the job itself). A `held` that does not hold this
// file's lock: std::logic_error, before anything is read.
[[nodiscard]] YAML::Node load_held_config(const Lockfile& held, const std::filesystem::path& root_path,
                                          const std::filesystem::path& filename, OnMissingConfig on_missing,
                                          bool fill_missing_services = false,
                                          const ConfigFileRules& rules = general_config_files());

// Loads the file: the missing-file check (see OnMissingConfig), then up to
// 10 attempts numbered 0 to 9. An attempt reads and parses the whole file
// as one YAML document (under the lock, for that read alone, when
// options.acquire_lock); a stream of more documents, or one of more than
// 100000 values or 10000 mappings and lists, is refused before anything is
// built (ruvo::ValueError). An empty document, or any ordinary failure
// (open, parse, refusal, lock file not writable, a
// top level that is not a mapping where sub_config or filling needs one,
// filling) is logged at error level and followed by a pause of attempt x
// 0.1 s. After ten failed attempts: ruvo::RuntimeError("Was not able to
// read config file successfully"). Returns the tree, or its sub_config
// section (null when absent).
YAML::Node load_config(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                       OnMissingConfig on_missing, const LoadConfigOptions& options = {},
                       const ConfigFileRules& rules = general_config_files());

// Writes `config_data` as YAML (dump_config_yaml) over the file: the text is
// made first (a tree the writer cannot represent faithfully fails before
// anything is touched), written to the file of the same name inside a fresh
// temporary folder beside the target (`<name>.<pid>.<random>.tmp`),
// flushed to disk, given the replaced file's permission bits (POSIX),
// renamed over the target in one step, and the folder is flushed. When
// that rename is refused for lack of permission, a second
// temporary file is written beside the target and renamed over it; when
// that is refused too, the save fails and the old file is kept (the target
// is never written in place). The temporary folder is removed in every
// case, and temporaries that killed saves left beside the target are
// removed first (only those whose process is gone). Takes no lock: call it
// under lock_config or lock_and_load_config. The target's folder must
// exist. Failures propagate (std::filesystem::filesystem_error,
// std::system_error, ruvo::ValueError, YAML::EmitterException) and leave the
// old file unchanged.
void save_config(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                 const YAML::Node& config_data, const ConfigFileRules& rules = general_config_files());

// The sections to add for the fixed services ("data_layer") that `config`
// lacks at its top level, as a new mapping (empty, without reading the
// packaged default, when none is missing). Each section comes from the
// packaged default for `config_name`; its "logging" becomes the very node of
// `config`'s top-level "logging" (shared: a change through either place is
// seen through both) and its "selected_network" a copy of `config`'s, each
// only where the section has the member and `config` a non-null value. A
// default that lacks the section: ruvo::KeyError.
YAML::Node load_defaults_for_missing_services(const YAML::Node& config, const std::string& config_name);

}  // namespace ruvo::util
