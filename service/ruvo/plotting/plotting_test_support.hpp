#pragma once
// For this package's tests only: log capture, config.yaml writing, keys from
// fixed seeds.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/logger.hpp"
#include "qvrx_rs/bls/bls.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"

namespace ruvo::plotting::test {

using quorvex::test::LogCapture;
using quorvex::test::LogLine;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  quorvex::test::write_file(path, text);
}
inline std::string read_text(const std::filesystem::path& path) { return quorvex::test::read_file(path); }

// A key made from a seed of 32 bytes all equal to `seed`.
inline qvrx_rs::PrivateKey test_key(std::uint8_t seed) {
  const ruvo::Bytes bytes(32, seed);
  return qvrx_rs::AugSchemeMPL::key_gen(bytes);
}

}  // namespace ruvo::plotting::test
