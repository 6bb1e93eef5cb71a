/*
 * Turns plot records and refresh events into text, for a PlotInfo in the style of a Python repr.
 * Optional fields that are empty are still printed, as the None text, so the field list keeps its
 * shape.
 */
#include "ruvo/plotting/plot_records.hpp"

#include "ruvo/util/pyrepr.hpp"

namespace ruvo::plotting {

namespace {

std::string g1_repr(const qvrx_rs::G1Element& key) { return "<G1Element " + key.hex() + ">"; }

}  // namespace

std::string to_string(const PlotInfo& info) {
  std::string text = "PlotInfo(prover=<DiskProver " + util::py_str(info.prover.get_filename()) + ">";
  // For a plot of the public-key form this prints the key, and the puzzle hash after it prints as
  // None.
  text += ", pool_public_key=" +
          (info.pool_public_key ? g1_repr(*info.pool_public_key) : std::string(util::kPyNone));
  text += ", pool_contract_puzzle_hash=" +
          (info.pool_contract_puzzle_hash ? info.pool_contract_puzzle_hash->repr() : std::string(util::kPyNone));
  text += ", plot_public_key=" + g1_repr(info.plot_public_key);
  text += ", file_size=" + std::to_string(info.file_size);
  text += ", time_modified=" + util::py_float(info.time_modified) + ")";
  return text;
}

std::string_view to_string(PlotRefreshEvents event) noexcept {
  switch (event) {
    case PlotRefreshEvents::started:
      return "started";
    case PlotRefreshEvents::batch_processed:
      return "batch_processed";
    case PlotRefreshEvents::done:
      return "done";
  }
  // Reached only by a value outside the three enumerators, such as one cast from 3.
  return "unknown";
}

}  // namespace ruvo::plotting
