/*
 * Locates and reads test data as raw bytes, and gives each TempDir a randomly named folder that
 * lives as long as the object.
 */
#include "support/test_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quorvex::test {

std::filesystem::path data_dir() {
  if (const char* env = std::getenv("QUORVEX_TEST_DATA")) return env;
  return std::filesystem::path(QUORVEX_SOURCE_DIR) / "tests" / "data";
}

std::string read_data_file(const std::string& relative) {
  auto path = data_dir() / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data file " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TempDir::TempDir() {
  std::random_device device;
  std::mt19937_64 random(device());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("quorvex-test-" + std::to_string(random()));
    // False means the name already exists: that folder is not taken over, and another name is
    // drawn. Other errors throw at once.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvex::test
