// The service's own stored files read back after damage or tampering: the
// plot cache ("file_manager.dat"), a prover state inside it, and the keyring
// file ("keyring.yaml"). The first input byte picks the kind; the rest is the
// file. What is accepted must be written and read back to the same content.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/logger.hpp"

#include "fuzz_target.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "ruvo/plotting/cache.hpp"
#include "ruvo/util/file_keyring.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "quorvex-fuzz-files-XXXXXX").string();
    if (!mkdtemp(pattern.data())) quorvex::fuzz::fail("cannot make a temporary folder");
    ruvo::set_root_level(spdlog::level::off);  // a refusal's log line per input is noise here
    return fs::path(pattern);
  }();
  return folder;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
};

void write_file(const fs::path& path, ruvo::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) quorvex::fuzz::fail("cannot write the scratch file");
}

void plot_cache(ruvo::ByteView bytes) {
  const fs::path first = scratch() / "first" / "file_manager.dat";
  const fs::path second = scratch() / "second" / "file_manager.dat";
  fs::create_directories(first.parent_path());
  write_file(first, bytes);
  const auto fixed_now = [] { return 1.7e9; };
  constexpr std::int64_t kNeverExpires = std::int64_t(1) << 60;
  ruvo::plotting::Cache loaded(first, kNeverExpires, fixed_now);
  loaded.load();  // never throws: a bad file is logged and gives an empty table
  ruvo::plotting::Cache rewritten(second, kNeverExpires, fixed_now);
  for (const auto& [path, entry] : loaded.items()) rewritten.update(path, entry);
  rewritten.save();
  ruvo::plotting::Cache reread(second, kNeverExpires, fixed_now);
  reread.load();
  quorvex::fuzz::check(reread.keys() == loaded.keys(), "the plot cache does not read back what it wrote");
}

void prover_state(ruvo::ByteView bytes) {
  std::optional<qvrxpos::DiskProver> prover;
  try {
    prover.emplace(qvrxpos::DiskProver::from_bytes(bytes));
  } catch (const std::runtime_error&) {
    return;
  }
  const ruvo::Bytes again = prover->to_bytes();
  const auto reread = qvrxpos::DiskProver::from_bytes(ruvo::ByteView(again));
  quorvex::fuzz::check(std::ranges::equal(reread.to_bytes(), again), "a prover state does not read back");
  (void)prover->get_id();
  (void)prover->get_memo();
}

void keyring(ruvo::ByteView bytes) {
  const fs::path first = scratch() / "keyring.yaml";
  const fs::path second = scratch() / "keyring-again.yaml";
  write_file(first, bytes);
  std::optional<ruvo::util::FileKeyringContent> content;
  try {
    content.emplace(ruvo::util::FileKeyringContent::create_from_path(first));
  } catch (const std::runtime_error&) {
    return;
  }
  try {
    content->write_to_path(second);
  } catch (const std::runtime_error& error) {
    quorvex::fuzz::fail(std::string("an accepted keyring cannot be written: ") + error.what());
  }
  std::optional<ruvo::util::FileKeyringContent> again;
  try {
    again.emplace(ruvo::util::FileKeyringContent::create_from_path(second));
  } catch (const std::runtime_error& error) {
    quorvex::fuzz::fail(std::string("a rewritten keyring does not read back: ") + error.what());
  }
  quorvex::fuzz::check(*again == *content, "a rewritten keyring reads back other content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)scratch();
  static Cleanup cleanup;  // made after the folder's name, so it runs before that goes
  if (size == 0) return 0;
  const ruvo::ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: plot_cache(rest); break;
    case 1: prover_state(rest); break;
    default: keyring(rest); break;
  }
  return 0;
}
