/*
 * Checks create_plots against real plot files of a small size, and the fixed settings of plot
 * mode. The first two tests derive the id and memo again from the master secret key of a shared
 * plot and compare them with what the disk prover reads from the file. The others call
 * create_plots themselves, with an existing plot, with no plots to make and with input it has to
 * reject.
 */
#include "ruvo/plotting/create_plots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/plotting/plot_mode.hpp"
#include "ruvo/plotting/plotting_test_plots.hpp"
#include "ruvo/wallet/derive_keys.hpp"

namespace ruvo::plotting {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drops all but the message text, so that the matchers can compare whole log lines.
std::vector<std::string> texts(const std::vector<test::LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

// Follows the public-key form: the taproot flag is false and the id comes from the pool key and
// the plot public key. The log lines and progress text are stored with the shared plots, so they
// are checked after the fact.
TEST(CreatePlots, PublicKeyFormNameIdMemoAndProgress) {
  const auto& p = test::shared_plots();
  const auto local_pk = wallet::master_sk_to_local_sk(p.pk_plot.master_sk).get_g1();
  const auto plot_public_key = types::blockchain_format::generate_plot_public_key(local_pk, p.farmer_pk, false);
  const auto expected_id = types::blockchain_format::calculate_plot_id_pk(p.pool_pk, plot_public_key);
  EXPECT_EQ(p.pk_plot.plot_id, expected_id);
  EXPECT_EQ(p.pk_plot.path.filename().string(), "quorvex-" + expected_id.hex() + ".planet");
  // 8 characters of "quorvex-", 64 hex digits for the 32 bytes of the id and 7 of ".planet" make
  // 79.
  EXPECT_EQ(p.pk_plot.path.filename().string().size(), 79u);

  const qvrxpos::DiskProver prover(p.pk_plot.path.string());
  EXPECT_EQ(prover.get_id(), expected_id.array());
  EXPECT_EQ(prover.get_size(), 18);
  EXPECT_EQ(prover.get_memo(), stream_plot_info_pk(p.pool_pk, p.farmer_pk, p.pk_plot.master_sk));

  EXPECT_THAT(p.progress_output, StartsWith("ID: " + expected_id.hex() + "\n"));
  EXPECT_THAT(p.progress_output, HasSubstr("Progress update: "));

  const auto log = texts(p.log_lines);
  EXPECT_THAT(log, Contains("Creating 1 plots of size 18, pool public key:  " + p.pool_pk.hex() +
                            " farmer public key: " + p.farmer_pk.hex()));
  EXPECT_THAT(log, Contains("Starting plot 1/1"));
  EXPECT_THAT(log, Contains("Summary:"));
  // The destination was made as the second temporary folder and holds the plot now.
  EXPECT_THAT(log, Contains("warning: did not remove secondary temporary folder " +
                            p.pk_plot.path.parent_path().string() + ", it may not be empty."));
  EXPECT_THAT(log, Contains("Created a total of 1 new plots"));
  // File names are logged after the total, so with one plot its name is the last line.
  EXPECT_EQ(log.back(), p.pk_plot.path.filename().string());
  EXPECT_FALSE(fs::exists(p.dir.path() / "tmp"));  // made by the call, removed again
}

// Same derivation in the contract form, where the taproot flag is true and the puzzle hash takes
// the place of the pool public key in both the id and the memo.
TEST(CreatePlots, ContractFormMemoAndId) {
  const auto& p = test::shared_plots();
  const auto local_pk = wallet::master_sk_to_local_sk(p.contract_plot.master_sk).get_g1();
  const auto plot_public_key = types::blockchain_format::generate_plot_public_key(local_pk, p.farmer_pk, true);
  EXPECT_EQ(p.contract_plot.plot_id, types::blockchain_format::calculate_plot_id_ph(p.contract_puzzle_hash, plot_public_key));
  const qvrxpos::DiskProver prover(p.contract_plot.path.string());
  EXPECT_EQ(prover.get_memo(), stream_plot_info_ph(p.contract_puzzle_hash, p.farmer_pk, p.contract_plot.master_sk));
  // 32 bytes of puzzle hash, 48 of farmer public key and 32 of master secret key make 112.
  EXPECT_EQ(prover.get_memo().size(), 112u);
}

// The id follows from the master secret key, the farmer key and the pool key, so the same three
// give the same file name. With the shared plot's folder as the final folder, that file is found
// and the plotter is not started.
TEST(CreatePlots, ExistingPlotsAreNotMadeAgain) {
  const auto& p = test::shared_plots();
  quorvex::test::TempDir tmp;
  test::LogCapture log("ruvo.plotting.create_plots");
  Params params = test::small_plot_params(tmp.path() / "tmp", p.pk_plot.path.parent_path());
  const auto result =
      create_plots(params, PlotKeys{p.farmer_pk, p.pool_pk, std::nullopt}, std::vector{p.pk_plot.master_sk});
  EXPECT_TRUE(result.created_plots.empty());
  ASSERT_EQ(result.existing_plots.size(), 1u);
  EXPECT_EQ(result.existing_plots.at(p.pk_plot.plot_id), p.pk_plot.path);
  EXPECT_EQ(log.count("Plot " + p.pk_plot.path.filename().string() + " already exists"), 1u);
  EXPECT_EQ(log.count("Starting plot"), 0u);
  EXPECT_EQ(params.tmp2_dir, params.tmp_dir);  // filled in for the caller
}

// With num 0 the loop does not run, which leaves the folder handling to be seen alone: "tmp" is
// made and removed, "final" is made and stays, and "kept" stays although it is empty.
TEST(CreatePlots, ZeroPlotsMakesAndRemovesItsFolders) {
  quorvex::test::TempDir dir;
  test::LogCapture log("ruvo.plotting.create_plots");
  Params params = test::small_plot_params(dir.path() / "tmp", dir.path() / "final");
  params.num = 0;
  fs::create_directories(dir.path() / "kept");
  params.tmp2_dir = dir.path() / "kept";
  const auto result = create_plots(params, PlotKeys{test::test_key(1).get_g1(), test::test_key(2).get_g1(), {}});
  EXPECT_TRUE(result.created_plots.empty());
  EXPECT_TRUE(result.existing_plots.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "kept"));  // existed before the call
  EXPECT_TRUE(fs::is_directory(dir.path() / "final"));
  EXPECT_EQ(log.count("Created a total of 0 new plots"), 1u);
}

// Every case takes fresh Params, because create_plots writes tmp2_dir into the struct it is given.
TEST(CreatePlots, BadInputsFail) {
  quorvex::test::TempDir dir;
  const auto farmer = test::test_key(1).get_g1();
  const auto pool = test::test_key(2).get_g1();
  // A well-formed address, so the case with both pool forms fails on the either-or check and not
  // on decoding.
  const std::string address = util::encode_puzzle_hash(qvrx_rs::bytes32::from_hexstr(std::string(64, '1')), "qvx");
  const auto params = [&] { return test::small_plot_params(dir.path() / "tmp", dir.path() / "final"); };

  Params neither = params();
  EXPECT_THROW(create_plots(neither, PlotKeys{farmer, std::nullopt, std::nullopt}), ruvo::AssertionFailure);
  Params both = params();
  EXPECT_THROW(create_plots(both, PlotKeys{farmer, pool, address}), ruvo::AssertionFailure);
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));  // nothing made before the check
  Params bad_address = params();
  EXPECT_THROW(create_plots(bad_address, PlotKeys{farmer, std::nullopt, std::string("not an address")}),
               ruvo::ValueError);

  // Two plots but one key: the count is compared in the first round, before the key is used.
  Params wrong_count = params();
  wrong_count.num = 2;
  EXPECT_THROW(create_plots(wrong_count, PlotKeys{farmer, pool, {}}, std::vector{test::test_key(3)}),
               ruvo::AssertionFailure);
  Params bad_id = params();
  bad_id.plotid = "xyz";
  EXPECT_THROW(create_plots(bad_id, PlotKeys{farmer, pool, {}}), ruvo::ValueError);
  // Valid hex, but 2 bytes where a plot id needs 32, so the length is what fails here.
  Params short_id = params();
  short_id.plotid = "abcd";
  EXPECT_THROW(create_plots(short_id, PlotKeys{farmer, pool, {}}), ruvo::ValueError);
}

TEST(PlotMode, SettingsAndKeys) {
  const Params params = plot_mode_params("/tmp/t", "/plots");
  EXPECT_EQ(params.size, 32);
  EXPECT_EQ(params.num, 1);
  EXPECT_EQ(params.buffer, 3389);
  EXPECT_EQ(params.num_threads, 2);
  EXPECT_EQ(params.buckets, 128);
  // The second temporary folder is the final folder itself.
  EXPECT_EQ(params.tmp2_dir, fs::path("/plots"));
  EXPECT_EQ(params.final_dir, fs::path("/plots"));
  EXPECT_EQ(params.stripe_size, 65536);
  for (std::string_view hex : {PLOT_MODE_FARMER_PUBLIC_KEY, PLOT_MODE_POOL_PUBLIC_KEY}) {
    // Reading the text and printing it again must give the same characters, which pins the
    // constants to the form that hex() writes.
    const auto key = qvrx_rs::G1Element::from_json_text(hex);  // a valid point of the subgroup
    EXPECT_FALSE(key.is_identity());
    EXPECT_EQ(key.hex(), hex);
  }
}

}  // namespace
}  // namespace ruvo::plotting
