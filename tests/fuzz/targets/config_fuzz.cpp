// config.yaml as a user, an editor or a damaged disk can leave it: the text is
// loaded through the service's loader (one document, plain data, bounded
// size), and what loads is saved and loaded again, which must give the same
// tree (compared by its saved text).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/logger.hpp"
#include <yaml-cpp/yaml.h>

#include "fuzz_target.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/config_yaml.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "quorvex-fuzz-config-XXXXXX").string();
    if (!mkdtemp(pattern.data())) quorvex::fuzz::fail("cannot make a temporary folder");
    ruvo::set_root_level(spdlog::level::off);  // each refused attempt logs a line
    return fs::path(pattern);
  }();
  return folder;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(root(), ec);
  }
};

std::optional<YAML::Node> load(const fs::path& file) {
  ruvo::util::LoadConfigOptions options;
  options.sleep = [](std::chrono::duration<double>) {};  // no pause between the attempts
  try {
    return ruvo::util::load_config(root(), file, ruvo::util::OnMissingConfig::raise, options);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)root();
  static Cleanup cleanup;  // made after the folder's name, so it runs before that goes
  const fs::path first = root() / "config.yaml";
  const fs::path second = root() / "saved.yaml";
  {
    std::ofstream out(first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto loaded = load(first);
  if (!loaded) return 0;
  std::string text;
  try {
    text = ruvo::util::dump_config_yaml(*loaded);
  } catch (const std::runtime_error&) {
    return 0;  // a tree the writer refuses (text it could not write faithfully) is never saved
  }
  ruvo::util::save_config(root(), second, *loaded);
  const auto again = load(second);
  if (!again) quorvex::fuzz::fail("a saved config.yaml does not load again");
  quorvex::fuzz::check(ruvo::util::dump_config_yaml(*again) == text, "a saved config.yaml loads back changed");
  return 0;
}
