// The small-plot tool (make_test_plot) run as a real process, as the run
// command and the tools use it: the plotter's progress lines on standard
// output rising to 1, then the plot file, which the prover opens with the
// test keys in its memo and whose proofs the verifier accepts.

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "qvrxpos/verifier.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/util/hash.hpp"
#include "support/pool_double/test_keys.hpp"
#include "support/test_paths.hpp"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<ChildProcess> start_tool(std::vector<std::string> args, const fs::path& outputs) {
  ChildProcess::Spec spec;
  // QUORVEX_E2E_MAKE_TEST_PLOT runs another build of the tool (the Windows one under wine).
  const char* other_program = std::getenv("QUORVEX_E2E_MAKE_TEST_PLOT");
  spec.program = other_program != nullptr && *other_program != '\0' ? other_program : QUORVEX_MAKE_TEST_PLOT_PATH;
  spec.args = std::move(args);
  spec.output_folder = outputs;
  return std::make_unique<ChildProcess>(std::move(spec));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A Windows program's standard output ends its lines with "\r\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(SmallPlotTool, PrintsRisingProgressAndMakesAPlotWhoseProofsVerify) {
  TempDir outputs, final_dir;
  auto tool = start_tool({final_dir.path().string(), "--k", "18", "--index", "1"}, outputs.path());
  const auto status = tool->wait_for_exit(240s);
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_EQ(*status, 0) << tool->standard_error();

  // "ID: <plot id>", the progress lines, then the plot file's path.
  const std::vector<std::string> lines = lines_of(tool->standard_output());
  ASSERT_GE(lines.size(), 3u) << tool->standard_output();
  ASSERT_TRUE(is_plot_id_line(lines.front())) << lines.front();
  const std::string id_hex = lines.front().substr(4);
  std::vector<double> progress;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("Progress update: ", 0), 0u) << lines[i];
    progress.push_back(std::strtod(lines[i].c_str() + 17, nullptr));
  }
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GE(progress.front(), 0.0);
  EXPECT_LT(progress.front(), 1.0);
  EXPECT_EQ(lines[lines.size() - 2], "Progress update: 1");

  const fs::path plot = final_dir.path() / ("quorvex-" + id_hex + ".planet");
  // The tool prints its folder argument joined with the file name; the
  // Windows build joins them with a backslash.
  EXPECT_TRUE(lines.back() == plot.string() ||
              lines.back() == final_dir.path().string() + "\\" + plot.filename().string())
      << lines.back();
  // Only the plot is left: no temporary files, no temporary folder.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(final_dir.path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{plot});

  const qvrxpos::DiskProver prover(plot.string());
  EXPECT_EQ(qvrx_rs::bytes32(prover.get_id()).hex(), id_hex);
  EXPECT_EQ(prover.get_size(), 18);
  EXPECT_EQ(prover.get_memo(),
            ruvo::plotting::stream_plot_info_pk(test_pool_secret_key().get_g1(), test_farmer_secret_key().get_g1(),
                                                test_plot_master_key(1)));

  // Challenges until some bring qualities; every full proof verifies to its
  // quality and a changed proof does not.
  const qvrxpos::Verifier verifier;
  int proofs = 0;
  for (int n = 0; n < 64 && proofs < 3; ++n) {
    const ruvo::Bytes seed{static_cast<std::uint8_t>(n), 0x51};
    const auto challenge = ruvo::util::std_hash(ruvo::ByteView(seed)).array();
    const auto qualities = prover.get_qualities_for_challenge(challenge);
    for (std::size_t index = 0; index < qualities.size(); ++index) {
      SCOPED_TRACE("challenge " + std::to_string(n) + ", quality " + std::to_string(index));
      ruvo::Bytes proof = prover.get_full_proof(challenge, index);
      EXPECT_EQ(proof.size(), 8u * 18u);
      const ruvo::Bytes quality = verifier.validate_proof(prover.get_id(), 18, challenge, proof);
      EXPECT_EQ(quality, ruvo::Bytes(qualities[index].begin(), qualities[index].end()));
      proof[proof.size() / 2] ^= 0x01;
      EXPECT_TRUE(verifier.validate_proof(prover.get_id(), 18, challenge, proof).empty());
      ++proofs;
    }
  }
  EXPECT_GT(proofs, 0) << "no challenge brought a proof";
}

// Folders whose names hold letters outside ASCII (some outside the Western
// code pages): the plot is made in the final folder, under its own name, and
// the temporary folder is left empty.
TEST(SmallPlotTool, MakesAPlotInNonAsciiFolders) {
  TempDir outputs, base;
  const fs::path tmp = base.path() / fs::path(u8"tmp-J\u00fcrgen-\u0142");
  const fs::path final_dir = base.path() / fs::path(u8"pl\u00f6ts-\u00e4\u20ac-\u533a");
  fs::create_directories(tmp);
  auto tool = start_tool({final_dir.string(), "--tmp", tmp.string()}, outputs.path());
  const auto status = tool->wait_for_exit(240s);
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_EQ(*status, 0) << tool->standard_error();
  const std::vector<std::string> lines = lines_of(tool->standard_output());
  ASSERT_GE(lines.size(), 2u) << tool->standard_output();
  ASSERT_TRUE(is_plot_id_line(lines.front())) << lines.front();
  const fs::path plot = final_dir / ("quorvex-" + lines.front().substr(4) + ".planet");
  EXPECT_TRUE(lines.back() == plot.string() ||
              lines.back() == final_dir.string() + "\\" + plot.filename().string())
      << lines.back();
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(base.path())) left.push_back(entry.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{final_dir, plot, tmp}));
  EXPECT_EQ(qvrx_rs::bytes32(qvrxpos::DiskProver(plot.string()).get_id()).hex(), lines.front().substr(4));
}

TEST(SmallPlotTool, BadUsageEndsWithExitCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string on_stderr;
  };
  TempDir outputs, final_dir;
  const std::vector<Case> cases = {
      {{}, "usage: make_test_plot <final folder>"},
      {{final_dir.path().string(), "--size", "18"}, "make_test_plot: unknown option --size"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& bad = cases[i];
    SCOPED_TRACE(::testing::PrintToString(bad.args));
    auto tool = start_tool(bad.args, outputs.path() / std::to_string(i));
    const auto status = tool->wait_for_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    EXPECT_THAT(tool->standard_error(), HasSubstr(bad.on_stderr));
    EXPECT_TRUE(tool->standard_output().empty());
  }
  EXPECT_TRUE(fs::is_empty(final_dir.path()));
}

}  // namespace
}  // namespace quorvex::test
