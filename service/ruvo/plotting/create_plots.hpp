#pragma once
// Making plots: PlotKeys (the keys new plots are bound to), their
// resolution from key texts or the keychain (plot_keys_resolver.hpp), and
// create_plots, which draws a fresh master secret key per plot, derives its
// plot public key, plot id and memo, and has the native plotter write
// "quorvex-<plot id hex>.planet" into the final folder. Logs to
// "ruvo.plotting.create_plots" at INFO.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/plotting/plot_records.hpp"
#include "ruvo/util/ordered_map.hpp"

namespace ruvo::plotting {

// The keys of new plots: the farmer public key and either a pool public key
// (public-key form, 128-byte memo) or a pool contract address (contract
// form, 112-byte memo). Nothing is checked at construction.
struct PlotKeys {
  qvrx_rs::G1Element farmer_public_key;
  std::optional<qvrx_rs::G1Element> pool_public_key;
  std::optional<std::string> pool_contract_address;  // as the caller wrote it

  // The puzzle hash in the contract address, decoded anew at each call (an
  // address that does not decode fails each time: ruvo::ValueError "Invalid
  // Address" and the like); none without an address.
  std::optional<qvrx_rs::bytes32> pool_contract_puzzle_hash() const;
};

// Plot id -> plot file path, in the order the plots were handled.
using PlotPaths = util::OrderedMap<qvrx_rs::bytes32, std::filesystem::path>;

struct CreatePlotsResult {
  PlotPaths created_plots;   // made by this call
  PlotPaths existing_plots;  // already present in the final folder
};

// Makes args.num plots of size args.size. Fills in args.tmp2_dir (with
// tmp_dir) when absent. Makes the temporary and final folders as needed and
// removes again the temporary folders it made (a folder that is not empty
// stays, with a warning). A plot whose file is already in the final folder
// is not made again. test_private_keys, when given, are the master secret
// keys to use (one per plot; another count: ruvo::AssertionFailure).
// args.plotid / args.memo override every plot's id / memo (hex text).
// The plotter's "ID: " and "Progress update: " lines go to progress_output
// (standard output when null).
// Failures end the call at once with the failing step's error: neither or
// both pool forms (ruvo::AssertionFailure), a contract address that does not
// decode, bad hex, a negative plotter setting (ruvo::ValueError), folders
// that cannot be made, the plotter's errors; plots made before stay.
// Blocks for as long as the plots take: call it off the event loop.
CreatePlotsResult create_plots(Params& args, const PlotKeys& keys,
                               const std::optional<std::vector<qvrx_rs::PrivateKey>>& test_private_keys = std::nullopt,
                               std::ostream* progress_output = nullptr);

}  // namespace ruvo::plotting
