/*
 * Turns a set of keys and plotting parameters into plot files, one loop round per plot. A round
 * takes a master secret key, derives the plot public key from it, then the plot id and memo in the
 * form that the pool key or the contract address selects, and hands them to the disk plotter
 * unless a file of that name is already in the final folder. The folders are made before the loop
 * and the temporary ones are removed after it, so an error thrown in a round leaves them in place.
 */
#include "ruvo/plotting/create_plots.hpp"

#include <system_error>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "ruvo/plotting/plot_directories.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/util/bech32m.hpp"
#include "ruvo/util/byte_types.hpp"
#include "base/path_text.hpp"
#include "ruvo/wallet/derive_keys.hpp"

namespace ruvo::plotting {

namespace fs = std::filesystem;

namespace {

ruvo::Logger log() { return ruvo::get_logger("ruvo.plotting.create_plots"); }

// The value comes in as signed 64-bit and the plotter takes unsigned 32-bit: 0 to 4294967295
// passes, while -1 throws instead of wrapping round to 4294967295.
std::uint32_t plotter_setting(const char* name, std::int64_t value) {
  if (value < 0 || value > std::int64_t{0xffffffff})
    throw ruvo::ValueError(std::string(name) + " is not a valid plotter setting: " + std::to_string(value));
  return static_cast<std::uint32_t>(value);
}

// Makes `folder` when it does not exist; true when this call made it.
bool make_folder(const fs::path& folder) {
  if (detail::path_exists(folder)) return false;
  fs::create_directories(folder);
  return true;
}

// fs::remove takes away an empty folder but does not descend into a full one, so leftover files
// keep the folder and lead to the log line. A failure here is logged and not thrown, as the plots
// are finished by then.
void remove_made_folder(const fs::path& folder, const char* which) {
  std::error_code error;
  if (!fs::remove(folder, error) || error)
    log()->info("warning: did not remove {} temporary folder {}, it may not be empty.", which, folder.string());
}

}  // namespace

std::optional<qvrx_rs::bytes32> PlotKeys::pool_contract_puzzle_hash() const {
  if (!pool_contract_address) return std::nullopt;
  return util::decode_puzzle_hash(*pool_contract_address);
}

CreatePlotsResult create_plots(Params& args, const PlotKeys& keys,
                               const std::optional<std::vector<qvrx_rs::PrivateKey>>& test_private_keys,
                               std::ostream* progress_output) {
  if (!args.tmp2_dir) args.tmp2_dir = args.tmp_dir;
  // Equal results mean neither or both pool forms are set. The address is decoded for this test,
  // so one that does not decode throws here, before any folder is made.
  if (keys.pool_public_key.has_value() == keys.pool_contract_puzzle_hash().has_value())
    throw ruvo::AssertionFailure();
  const std::int64_t num = args.num;

  if (keys.pool_public_key) {
    log()->info("Creating {} plots of size {}, pool public key:  {} farmer public key: {}", num, args.size,
                keys.pool_public_key->hex(), keys.farmer_public_key.hex());
  } else {
    log()->info("Creating {} plots of size {}, pool contract address:  {} farmer public key: {}", num, args.size,
                *keys.pool_contract_address, keys.farmer_public_key.hex());
  }

  // Remembered so that the end of the call removes just the folders made here. When both names are
  // one folder, the second call finds it present and returns false, and it is removed once.
  const bool made_tmp_dir = make_folder(args.tmp_dir);
  const bool made_tmp2_dir = make_folder(*args.tmp2_dir);
  fs::create_directories(args.final_dir);

  CreatePlotsResult result;
  for (std::int64_t i = 0; i < num; ++i) {
    qvrx_rs::PrivateKey sk;
    if (test_private_keys) {
      // Checked before the subscript below, which keeps i within the vector.
      if (static_cast<std::int64_t>(test_private_keys->size()) != num) throw ruvo::AssertionFailure();
      sk = (*test_private_keys)[static_cast<std::size_t>(i)];
    } else {
      sk = qvrx_rs::AugSchemeMPL::key_gen(qvrx_rs::bytes32::secret().view());
    }
    // The flag enters the plot public key and through it the plot id, so it has to follow the pool
    // form: false with a pool public key, true with a contract address.
    const bool include_taproot = !keys.pool_public_key.has_value();
    const qvrx_rs::G1Element local_pk = wallet::master_sk_to_local_sk(sk).get_g1();
    const qvrx_rs::G1Element plot_public_key =
        types::blockchain_format::generate_plot_public_key(local_pk, keys.farmer_public_key, include_taproot);

    qvrx_rs::bytes32 plot_id;
    ruvo::Bytes plot_memo;
    if (keys.pool_public_key) {
      plot_id = types::blockchain_format::calculate_plot_id_pk(*keys.pool_public_key, plot_public_key);
      plot_memo = stream_plot_info_pk(*keys.pool_public_key, keys.farmer_public_key, sk);
    } else {
      const qvrx_rs::bytes32 puzzle_hash = *keys.pool_contract_puzzle_hash();
      plot_id = types::blockchain_format::calculate_plot_id_ph(puzzle_hash, plot_public_key);
      plot_memo = stream_plot_info_ph(puzzle_hash, keys.farmer_public_key, sk);
    }
    // The override comes before the file name is built, so the name follows it. With a fixed id
    // and num 3, the first round writes the file and the next two find it and list it as existing.
    if (args.plotid) {
      log()->info("Debug plot ID: {}", *args.plotid);
      plot_id = qvrx_rs::bytes32::from_hexstr(*args.plotid);
    }
    if (args.memo) plot_memo = util::hexstr_to_bytes(*args.memo);

    const std::string filename = "quorvex-" + plot_id.hex() + ".planet";
    const fs::path full_path = args.final_dir / filename;
    if (detail::path_exists(full_path)) {
      log()->info("Plot {} already exists", filename);
      result.existing_plots.insert_or_assign(plot_id, full_path);
      continue;
    }
    log()->info("Starting plot {}/{}", i + 1, num);
    qvrxpos::PlotterOptions options;
    options.output = progress_output;
    options.on_leftovers_removed = [](const std::string& folder, std::size_t files, std::uint64_t bytes) {
      log()->info("Removed {} files ({} bytes) left in {} by plotting runs that ended unfinished", files, bytes,
                  folder);
    };
    // The settings are converted while the arguments are evaluated, so one out of range throws
    // before the plotter starts.
    qvrxpos::DiskPlotter().create_plot_disk(
        util::path_to_utf8(args.tmp_dir), util::path_to_utf8(*args.tmp2_dir), util::path_to_utf8(args.final_dir),
        filename,
        static_cast<int>(args.size), plot_memo, plot_id.array(), plotter_setting("buffer", args.buffer),
        plotter_setting("buckets", args.buckets), plotter_setting("stripe_size", args.stripe_size),
        plotter_setting("num_threads", args.num_threads), args.nobitfield, options);
    // Recorded after the plotter has returned, so a plot that failed is not counted.
    result.created_plots.insert_or_assign(plot_id, full_path);
  }

  log()->info("Summary:");
  if (made_tmp_dir) remove_made_folder(args.tmp_dir, "primary");
  if (made_tmp2_dir) remove_made_folder(*args.tmp2_dir, "secondary");
  log()->info("Created a total of {} new plots", result.created_plots.size());
  for (const auto& [plot_id, path] : result.created_plots) log()->info("{}", path.filename().string());
  return result;
}

}  // namespace ruvo::plotting
