// Damaged plot files, as a disk or a copy can leave them: one small plot is
// made once per process; an input is a list of patches (4-byte big-endian
// offset, modulo the file size, then the byte to put there) applied to a
// working copy, which the prover then opens and answers challenges from, with
// parallel reads as the service uses them. Whatever the damage, the prover
// answers or refuses with its error; it never crashes, hangs or reads out of
// bounds. Proofs from a damaged plot may be wrong: the harvester verifies
// them, this target does not.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/disk_prover.hpp"

namespace fs = std::filesystem;

namespace {

struct PlotFixture {
  fs::path folder;
  fs::path working;
  std::vector<std::uint8_t> pristine;
  int fd = -1;
};

PlotFixture make_fixture() {
  PlotFixture fixture;
  std::string pattern = (fs::temp_directory_path() / "quorvex-fuzz-plot-XXXXXX").string();
  if (!mkdtemp(pattern.data())) quorvex::fuzz::fail("cannot make a temporary folder");
  fixture.folder = pattern;
  ruvo::Bytes memo(128);
  for (std::size_t i = 0; i < memo.size(); ++i) memo[i] = std::uint8_t(i * 13 + 1);
  qvrxpos::PlotId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::uint8_t(0xa5 ^ i * 7);
  std::ostringstream quiet;
  qvrxpos::PlotterOptions options;
  options.output = &quiet;
  const std::string dir = fixture.folder.string();
  qvrxpos::DiskPlotter().create_plot_disk(dir, dir, dir, "fuzz.planet", 18, memo, id, 64, 16, 4096, 2, false,
                                          options);
  fixture.working = fixture.folder / "fuzz.planet";
  fixture.pristine.resize(fs::file_size(fixture.working));
  std::ifstream in(fixture.working, std::ios::binary);
  in.read(reinterpret_cast<char*>(fixture.pristine.data()), static_cast<std::streamsize>(fixture.pristine.size()));
  fixture.fd = ::open(fixture.working.c_str(), O_RDWR);
  if (fixture.fd < 0 || fixture.pristine.empty()) quorvex::fuzz::fail("cannot open the fixture plot");
  return fixture;
}

PlotFixture& fixture() {
  static PlotFixture instance = make_fixture();
  return instance;
}

void put_byte(int fd, std::uint64_t offset, std::uint8_t value) {
  if (::pwrite(fd, &value, 1, static_cast<off_t>(offset)) != 1) quorvex::fuzz::fail("cannot patch the plot");
}

// Removes the fixture folder when the process ends normally.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    ::close(fixture().fd);
    fs::remove_all(fixture().folder, ec);
  }
};

}  // namespace

// Making the plot takes seconds under the sanitizers: do it before the first
// input, outside its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PlotFixture& plot = fixture();
  static Cleanup cleanup;  // made after the fixture, so it runs before the fixture goes
  const std::uint64_t file_size = plot.pristine.size();
  std::vector<std::uint64_t> patched;
  constexpr std::size_t kPatch = 5, kMaxPatches = 64;
  for (std::size_t at = 0; at + kPatch <= size && patched.size() < kMaxPatches; at += kPatch) {
    const std::uint64_t offset = (std::uint64_t(data[at]) << 24 | std::uint64_t(data[at + 1]) << 16 |
                                  std::uint64_t(data[at + 2]) << 8 | data[at + 3]) % file_size;
    put_byte(plot.fd, offset, data[at + 4]);
    patched.push_back(offset);
  }
  // A trailing odd byte cuts the file short at a point it chooses.
  const bool truncate = size % kPatch != 0;
  if (truncate) {
    if (::ftruncate(plot.fd, static_cast<off_t>(file_size * data[size - 1] / 256)) != 0)
      quorvex::fuzz::fail("cannot truncate the plot");
  }

  try {
    const qvrxpos::DiskProver prover(plot.working.string());
    for (std::uint8_t seed = 0; seed < 8; ++seed) {
      qvrxpos::Challenge challenge{};
      for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = std::uint8_t(seed * 31 + i);
      if (size > 0) challenge[0] ^= data[0];
      try {
        const auto qualities = prover.get_qualities_for_challenge(challenge);
        for (std::size_t i = 0; i < qualities.size() && i < 4; ++i) {
          try {
            (void)prover.get_full_proof(challenge, i, true);
          } catch (const std::runtime_error&) {
          }
        }
      } catch (const std::runtime_error&) {
      }
    }
  } catch (const std::runtime_error&) {
  }

  // Restore the working copy for the next input.
  if (truncate) {
    if (::pwrite(plot.fd, plot.pristine.data(), plot.pristine.size(), 0) != static_cast<ssize_t>(file_size))
      quorvex::fuzz::fail("cannot restore the plot");
  } else {
    for (const auto offset : patched) put_byte(plot.fd, offset, plot.pristine[offset]);
  }
  return 0;
}
