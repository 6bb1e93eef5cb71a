/*
 * Fills the settings for a plot-mode run; fields not assigned here, such as plotid, memo and
 * stripe_size, keep their Params defaults.
 */
#include "ruvo/plotting/plot_mode.hpp"

namespace ruvo::plotting {

Params plot_mode_params(const std::filesystem::path& tmp_dir, const std::filesystem::path& final_dir) {
  Params params;
  params.size = 32;
  params.num = 1;
  params.buffer = 3389;
  params.num_threads = 2;
  params.buckets = 128;
  params.tmp_dir = tmp_dir;
  // Set explicitly, since create_plots would otherwise use tmp_dir.
  params.tmp2_dir = final_dir;
  params.final_dir = final_dir;
  params.nobitfield = false;
  return params;
}

}  // namespace ruvo::plotting
