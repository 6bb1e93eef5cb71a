#pragma once
// What the service program's plot mode (two arguments: temporary folder and
// destination folder) makes: one k-32 plot bound to the pool's fixed farmer
// and pool public keys, with the plotter's progress lines on standard
// output. The entry resolves PLOT_MODE_*_PUBLIC_KEY with resolve_plot_keys
// and calls create_plots with plot_mode_params.

#include <filesystem>
#include <string_view>

#include "ruvo/plotting/plot_records.hpp"

namespace ruvo::plotting {

// The farmer and pool public keys of every plot made in plot mode: 48-byte
// G1 points as 96 hex digits. They are the public halves of keys made once
// from random seeds that are not kept anywhere; a deployment puts the pool's
// own keys here.
inline constexpr std::string_view PLOT_MODE_FARMER_PUBLIC_KEY =
    "8c57cb4758ff66297cba8885af549f42cf50bddc5a1eba529193da8880c9dde56c6265df41c329e1835782511aefcc8a";
inline constexpr std::string_view PLOT_MODE_POOL_PUBLIC_KEY =
    "878f8931e632d70ee9c322c203aab971e25af97e55154339653289227f56123bf822a5b201c44913e3d05bf80af496cb";

// size 32, num 1, buffer 3389, num_threads 2, buckets 128, tmp_dir the
// temporary folder, tmp2_dir and final_dir the destination folder, no plot
// id or memo override, bitfield on, stripe size 65536.
Params plot_mode_params(const std::filesystem::path& tmp_dir, const std::filesystem::path& final_dir);

}  // namespace ruvo::plotting
