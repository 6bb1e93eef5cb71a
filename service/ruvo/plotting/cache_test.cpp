#include "ruvo/plotting/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvrxpos/plot_format.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/plotting/plot_memo.hpp"
#include "ruvo/plotting/plotting_test_plots.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "support/file_mode.hpp"

namespace ruvo::plotting {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

ruvo::Bytes file_bytes(const fs::path& path) {
  const std::string text = test::read_text(path);
  return ruvo::Bytes(text.begin(), text.end());
}

void write_bytes(const fs::path& path, const ruvo::Bytes& bytes) {
  test::write_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class CacheTest : public ::testing::Test {
 protected:
  fs::path cache_path() const { return dir_.path() / "sub" / "file_manager.dat"; }
  Cache::EntryPtr pk_entry(double last_use) const {
    return CacheEntry::from_disk_prover(qvrxpos::DiskProver(plots().pk_plot.path.string()), last_use);
  }
  static const test::SharedPlots& plots() { return test::shared_plots(); }
  // A stored file holding `entries` (path text, entry) as written by the
  // cache itself.
  void write_cache(const std::vector<std::tuple<std::string, DiskCacheEntry>>& entries,
                   std::uint16_t version = CURRENT_VERSION) const {
    const util::VersionedBlob blob{qvrx_rs::uint16(version), util::to_bytes(CacheDataV1{entries})};
    write_bytes(cache_path(), util::to_bytes(blob));
  }
  DiskCacheEntry disk_entry(const fs::path& plot) const {
    const qvrxpos::DiskProver prover(plot.string());
    const auto entry = CacheEntry::from_disk_prover(prover, 100);
    return DiskCacheEntry{prover.to_bytes(),           entry->farmer_public_key,
                          entry->pool_public_key,       entry->pool_contract_puzzle_hash,
                          entry->plot_public_key,       qvrx_rs::uint64(100)};
  }

  quorvex::test::TempDir dir_;
};

TEST_F(CacheTest, EntriesFromBothMemoForms) {
  const auto& p = plots();
  const auto pk = pk_entry(5);
  ASSERT_TRUE(pk->pool_public_key.has_value());
  EXPECT_EQ(*pk->pool_public_key, p.pool_pk);
  EXPECT_FALSE(pk->pool_contract_puzzle_hash.has_value());
  EXPECT_EQ(pk->farmer_public_key, p.farmer_pk);
  const auto local_pk = wallet::master_sk_to_local_sk(p.pk_plot.master_sk).get_g1();
  EXPECT_EQ(pk->plot_public_key, types::blockchain_format::generate_plot_public_key(local_pk, p.farmer_pk, false));
  EXPECT_EQ(pk->last_use(), 5);

  const auto contract =
      CacheEntry::from_disk_prover(qvrxpos::DiskProver(p.contract_plot.path.string()), 5);
  EXPECT_FALSE(contract->pool_public_key.has_value());
  EXPECT_EQ(contract->pool_contract_puzzle_hash, p.contract_puzzle_hash);
  const auto contract_local = wallet::master_sk_to_local_sk(p.contract_plot.master_sk).get_g1();
  EXPECT_EQ(contract->plot_public_key, types::blockchain_format::generate_plot_public_key(contract_local, p.farmer_pk, true));
}

TEST_F(CacheTest, SaveAndLoadRoundTripPrivatelyAndAtomically) {
  Cache cache(cache_path());
  EXPECT_TRUE(fs::is_directory(cache_path().parent_path()));
  EXPECT_FALSE(cache.changed());
  cache.update(plots().pk_plot.path, pk_entry(1000.75));
  EXPECT_TRUE(cache.changed());
  cache.save();
  EXPECT_FALSE(cache.changed());

  if (const auto bits = quorvex::test::permission_bits(cache_path())) {
    EXPECT_EQ(*bits, 0600u);
  }
  // Nothing but the cache file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_path().parent_path()), fs::directory_iterator()), 1);
  // The file is exactly the records' binary form.
  const std::string path_text = plots().pk_plot.path.string();
  DiskCacheEntry expected = disk_entry(plots().pk_plot.path);
  expected.last_use = qvrx_rs::uint64(1000);
  const util::VersionedBlob blob{qvrx_rs::uint16(CURRENT_VERSION), util::to_bytes(CacheDataV1{{{path_text, expected}}})};
  EXPECT_EQ(file_bytes(cache_path()), util::to_bytes(blob));

  test::LogCapture log("ruvo.plotting.cache");
  Cache loaded(cache_path());
  loaded.load();
  EXPECT_FALSE(loaded.changed());
  ASSERT_EQ(loaded.size(), 1u);
  const auto entry = loaded.get(plots().pk_plot.path);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->last_use(), 1000.0);  // whole seconds are stored
  EXPECT_EQ(entry->plot_public_key, pk_entry(0)->plot_public_key);
  EXPECT_EQ(entry->prover.get_id(), qvrxpos::DiskProver(plots().pk_plot.path.string()).get_id());
  EXPECT_EQ(log.count("Parsed 1 cache entries in "), 1u);
}

// A farm's plots carry the same farmer (and pool) key: the cache holds one
// copy of it, whether the entries were read from the file or opened anew.
TEST_F(CacheTest, EntriesShareTheirFarmerAndPoolKeys) {
  {
    Cache cache(cache_path());
    cache.update(plots().pk_plot.path, pk_entry(1));
    cache.update(plots().contract_plot.path,
                 CacheEntry::from_disk_prover(qvrxpos::DiskProver(plots().contract_plot.path.string()), 1));
    cache.save();
  }
  Cache loaded(cache_path());
  loaded.load();
  const auto pk = loaded.get(plots().pk_plot.path);
  const auto contract = loaded.get(plots().contract_plot.path);
  ASSERT_NE(pk, nullptr);
  ASSERT_NE(contract, nullptr);
  EXPECT_TRUE(pk->farmer_public_key.shares_with(contract->farmer_public_key));
  EXPECT_EQ(pk->farmer_public_key, plots().farmer_pk);

  const auto opened =
      CacheEntry::from_disk_prover(qvrxpos::DiskProver(plots().pk_plot.path.string()), 1, &loaded.shared_keys());
  EXPECT_TRUE(opened->farmer_public_key.shares_with(pk->farmer_public_key));
  ASSERT_TRUE(opened->pool_public_key.has_value());
  EXPECT_TRUE(opened->pool_public_key->shares_with(*pk->pool_public_key));
  EXPECT_EQ(opened->plot_public_key, pk->plot_public_key);
}

TEST_F(CacheTest, EmptyTableIsTenBytes) {
  Cache cache(cache_path());
  cache.update("/x", pk_entry(0));
  cache.remove({"/not-there"});
  cache.remove({"/x"});
  EXPECT_TRUE(cache.changed());
  cache.save();
  EXPECT_EQ(file_bytes(cache_path()), (ruvo::Bytes{0, 2, 0, 0, 0, 4, 0, 0, 0, 0}));
  Cache loaded(cache_path());
  loaded.load();
  EXPECT_EQ(loaded.size(), 0u);
}

TEST_F(CacheTest, RemoveAndExpiryRules) {
  Cache cache(cache_path());
  cache.remove({"/absent"});
  EXPECT_FALSE(cache.changed());
  const auto entry = pk_entry(1000);
  EXPECT_FALSE(entry->expired(604800, 1000 + 604800));
  EXPECT_TRUE(entry->expired(604800, 1000 + 604800.001));
  entry->bump_last_use(2000);
  EXPECT_EQ(entry->last_use(), 2000);
}

TEST_F(CacheTest, MissingFileLeavesTheTable) {
  test::LogCapture log("ruvo.plotting.cache");
  Cache cache(cache_path());
  cache.update("/x", pk_entry(0));
  cache.load();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(log.count("Cache " + cache_path().string() + " not found"), 1u);
}

// Files that must not load: each leaves the table as it was, with one error line.
TEST_F(CacheTest, BadFilesAreDiscardedWithALogLine) {
  const auto path_text = plots().pk_plot.path.string();
  write_cache({{path_text, disk_entry(plots().pk_plot.path)}});
  const ruvo::Bytes good = file_bytes(cache_path());

  struct Case {
    std::string name;
    ruvo::Bytes bytes;
    std::string expected_text;  // part of the error line, when fixed
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", ruvo::Bytes(good.begin(), good.end() - 1), ""});
  ruvo::Bytes extra = good;
  extra.push_back(0);
  cases.push_back({"extra byte", extra, ""});
  ruvo::Bytes version = good;
  version[1] = 1;
  cases.push_back({"version 1", version, "Invalid cache version 1. Expected version 2."});
  // An entry count far beyond the data must fail without a huge allocation.
  ruvo::Bytes count = good;
  count[6] = count[7] = count[8] = count[9] = 0xff;
  cases.push_back({"huge count", count, ""});
  // A presence byte of 2 for the pool public key.
  ruvo::Bytes presence = good;
  const std::size_t prover_size = qvrxpos::DiskProver(path_text).to_bytes().size();
  const std::size_t presence_at = 6 + 4 + 4 + path_text.size() + 4 + prover_size + 48;
  ASSERT_EQ(presence[presence_at], 1);
  presence[presence_at] = 2;
  cases.push_back({"presence byte", presence, "Optional must be 0 or 1"});
  // A farmer key that is no point.
  ruvo::Bytes point = good;
  for (std::size_t i = presence_at - 48; i < presence_at; ++i) point[i] = 0xff;
  cases.push_back({"bad point", point, ""});
  cases.push_back({"garbage", ruvo::Bytes(3, 7), ""});

  for (const Case& c : cases) {
    write_bytes(cache_path(), c.bytes);
    test::LogCapture log("ruvo.plotting.cache");
    Cache cache(cache_path());
    cache.update("/kept", pk_entry(0));
    cache.load();
    EXPECT_EQ(cache.size(), 1u) << c.name;
    EXPECT_NE(cache.get("/kept"), nullptr) << c.name;
    const auto errors = log.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_THAT(errors[0], HasSubstr("Failed to load cache: ")) << c.name;
    EXPECT_THAT(errors[0], HasSubstr(c.expected_text)) << c.name;
  }
}

TEST_F(CacheTest, BadEntriesAreDroppedAlone) {
  const auto& p = plots();
  const std::string pk_text = p.pk_plot.path.string();
  const std::string contract_text = p.contract_plot.path.string();
  // A prover state beyond the bound of its k (here: one for a very long
  // path) is dropped with a warning; a prover stored under another file's
  // path is dropped too; the rest loads.
  fs::path deep = dir_.path();
  for (int i = 0; i < 12; ++i) deep /= std::string(200, char('a' + i));
  const fs::path long_path = test::place_plot(p.pk_plot, deep);
  const std::string long_text = long_path.string();
  write_cache({{"/elsewhere.planet", disk_entry(p.pk_plot.path)},
               {long_text, disk_entry(long_path)},
               {contract_text, disk_entry(p.contract_plot.path)}});
  test::LogCapture log("ruvo.plotting.cache");
  Cache cache(cache_path());
  cache.load();
  EXPECT_EQ(cache.keys(), std::vector<fs::path>{contract_text});
  EXPECT_EQ(log.count("Suspicious cache entry dropped. Recommended: stop the harvester, remove " +
                      cache_path().string() + ", restart. Entry: size " +
                      std::to_string(disk_entry(long_path).prover_data.size()) + ", path " + long_text),
            1u);
  EXPECT_EQ(log.count("Cache entry dropped: its prover is for "), 1u);
  EXPECT_FALSE(cache.changed());

  // A prover state that cannot be restored ends the load there.
  DiskCacheEntry broken = disk_entry(p.pk_plot.path);
  broken.prover_data.assign(100, 0xab);
  write_cache({{contract_text, disk_entry(p.contract_plot.path)}, {pk_text, broken}, {pk_text, disk_entry(p.pk_plot.path)}});
  log.clear();
  Cache partial(cache_path());
  partial.load();
  EXPECT_EQ(partial.keys(), std::vector<fs::path>{contract_text});
  EXPECT_EQ(log.at(spdlog::level::err).size(), 1u);
  EXPECT_EQ(log.count("Parsed "), 0u);
}

// The prover keeps its header parsed only and writes it out again for the
// cache: the stored state must hold the file's header byte for byte, and a
// prover restored from it must give the same state again.
TEST(CacheProverState, HoldsThePlotFilesHeaderExactly) {
  const fs::path plot = test::shared_plots().pk_plot.path;
  const qvrxpos::DiskProver prover(plot.string());
  const ruvo::Bytes state = prover.to_bytes();
  const ruvo::Bytes file = file_bytes(plot);
  const std::size_t header_size = qvrxpos::header_length(ruvo::ByteView(file).first(qvrxpos::kHeaderPrefixBytes));
  ASSERT_GT(state.size(), header_size);
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header_size),
                         state.end() - static_cast<std::ptrdiff_t>(header_size)));
  EXPECT_EQ(qvrxpos::DiskProver::from_bytes(state).to_bytes(), state);
}

TEST(CacheSizeBound, EstimateAndMeasuredFloors) {
  EXPECT_EQ(cache_entry_size_bound(32, 128), 172 + 128 + 2000);  // above the floor of 738
  EXPECT_EQ(cache_entry_size_bound(36, 128), 5899);              // the floor wins
  EXPECT_EQ(cache_entry_size_bound(36, 112), 5899);
  EXPECT_EQ(cache_entry_size_bound(40, 128), 10996 * 5 + 128 + 2000);  // no floor for 40
  EXPECT_EQ(cache_entry_size_bound(18, 128), 3 + 128 + 2000);
  // The prover state of a real plot fits its bound.
  const qvrxpos::DiskProver prover(test::shared_plots().pk_plot.path.string());
  EXPECT_LE(static_cast<std::int64_t>(prover.to_bytes().size()), cache_entry_size_bound(18, 128));
}

}  // namespace
}  // namespace ruvo::plotting
