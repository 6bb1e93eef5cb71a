/*
 * Makes plots with the plotter and judges them by what other code reads back. One shared plot is
 * compared with reference vectors, rebuilt table by table from its stored entries, and queried
 * through the prover, whose proofs then go to the verifier. Further plots, made with other
 * settings, must equal the shared one or answer the same challenges. The last tests give bad
 * arguments or fail a run at a chosen step, then look at which files remain. The shared plot is
 * only read here, so the tests that use it do not depend on their order.
 */
#include "qvrxpos/disk_plotter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "base/error_kinds.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "qvrxpos/plot_reader.hpp"
#include "qvrxpos/test_plot.hpp"
#include "qvrxpos/verifier.hpp"

namespace qvrxpos {
namespace {

using test::from_hex;
using test::shared_plot;
using test::to_array;

// The verifier returns bytes and the prover returns digests; this puts both in one type for
// comparison. A rejected proof gives empty bytes, which never equal a digest.
ruvo::Bytes bytes_of(const Digest& d) { return ruvo::Bytes(d.begin(), d.end()); }

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// list. Subfolders are named too, but not entered.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads the plot's header the way the prover does.
PlotHeader header_of(const std::string& path) {
  const File file = File::open_read(path);
  ruvo::Bytes bytes(kMaxHeaderBytes);
  // A read may return fewer bytes than asked for when the file is shorter than the largest header,
  // so the buffer shrinks to what was read before it is parsed.
  bytes.resize(file.read_some_at(bytes.data(), bytes.size(), 0));
  return parse_header(bytes, file.size());
}

TEST(DiskPlotter, TableSizesMatchReference) {
  const auto& plot = shared_plot();
  const auto vectors = test::load_vectors();
  for (int t = 1; t <= 7; ++t) {
    EXPECT_EQ(plot.stats.table_sizes[t], vectors["table_sizes"][std::to_string(t)].get<std::uint64_t>())
        << "table " << t;
  }
  // Nothing refers to table 7 from above, so none of its entries are dropped. Tables 2 to 6 must
  // each lose some: an entry that no kept entry above points to has no place in a proof.
  EXPECT_EQ(plot.stats.kept[7], plot.stats.table_sizes[7]);
  for (int t = 2; t <= 6; ++t) EXPECT_LT(plot.stats.kept[t], plot.stats.table_sizes[t]);
}

TEST(DiskPlotter, ReferenceChallengesGiveReferenceQualitiesAndProofs) {
  const auto& plot = shared_plot();
  const auto vectors = test::load_vectors();
  const DiskProver prover(plot.path);
  const Verifier verifier;
  for (const auto& item : vectors["challenges"]) {
    const Challenge challenge = to_array(from_hex(item["challenge"]));
    // Multisets compare the answers without regard to order, yet still count duplicates: two equal
    // qualities expected and one returned is a failure.
    std::multiset<std::string> expected_qualities, expected_proofs;
    for (const auto& p : item["proofs"]) {
      expected_qualities.insert(p["quality"]);
      expected_proofs.insert(p["proof"]);
    }
    const std::vector<Digest> qualities = prover.get_qualities_for_challenge(challenge);
    std::multiset<std::string> got_qualities, got_proofs;
    for (std::size_t i = 0; i < qualities.size(); ++i) {
      got_qualities.insert(test::to_hex(qualities[i]));
      // Even indexes read in parallel and odd ones serially, so both ways of reading are held to
      // the reference proofs.
      const ruvo::Bytes proof = prover.get_full_proof(challenge, i, i % 2 == 0);
      // This ties quality i to proof i: the verifier must derive from the proof the same quality
      // that the prover listed at that index.
      EXPECT_EQ(verifier.validate_proof(plot.id, plot.k, challenge, proof), bytes_of(qualities[i]));
      std::string hex;
      for (auto b : proof) hex += test::to_hex(std::array<std::uint8_t, 1>{b});
      got_proofs.insert(hex);
    }
    EXPECT_EQ(got_qualities, expected_qualities) << item["challenge"];
    EXPECT_EQ(got_proofs, expected_proofs) << item["challenge"];
  }
}

// Recomputes every stored entry bottom-up from the leaves: each kept pair
// matches, and each root's key is its y_7 >> 6; so every table-7 entry's proof
// verifies. Then proofs of a spread of roots go through the public API.
TEST(DiskPlotter, EveryRootHasAValidTreeAndItsProofVerifies) {
  const auto& plot = shared_plot();
  const PlotHeader header = header_of(plot.path);
  const File file = File::open_read(plot.path);
  PlotReader reader(header, file);
  const int k = plot.k;
  const F1 f1(plot.id, k);

  // What an entry passes on to the table above: its y, which decides matches, and the metadata
  // that combine mixes into the next value.
  struct Value {
    std::uint64_t y;
    std::uint64_t meta[kMetaWords];
  };
  // Holds the values of one table only, in stored order, because the pairs of the next table are
  // positions in it.
  std::vector<Value> below;
  {
    const auto s1 = reader.read_table(0);
    below.resize(s1.size());
    for (std::size_t i = 0; i < s1.size(); ++i) {
      const std::uint64_t yl = f1(s1[i].first), yr = f1(s1[i].second);
      ASSERT_TRUE(is_match(yl, yr)) << "S1 entry " << i;
      // Metadata is left-aligned in its words, so the k-bit x moves to the top of the first one:
      // at k = 18 the shift is 46, and x = 1 becomes 2^46. The remaining words are zero.
      const std::uint64_t ml[kMetaWords] = {s1[i].first << (64 - k)};
      const std::uint64_t mr[kMetaWords] = {s1[i].second << (64 - k)};
      // combine returns the new y and writes the new metadata through its last argument. Of the
      // two y values it takes the left one only, so the order of the pair matters.
      below[i].y = combine(k, 1, yl, ml, mr, below[i].meta);
      if (i > 0) {
        ASSERT_LE(s1[i - 1].first, s1[i].first);
      }
    }
  }
  // From here the pairs are positions instead of x values. The at() calls turn a position outside
  // the table below into a test failure rather than a stray read.
  for (int table = 1; table <= 5; ++table) {
    const auto entries = reader.read_table(table);
    std::vector<Value> values(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Value& l = below.at(entries[i].first);
      const Value& r = below.at(entries[i].second);
      ASSERT_TRUE(is_match(l.y, r.y)) << "S" << table + 1 << " entry " << i;
      values[i].y = combine(k, table + 1, l.y, l.meta, r.meta, values[i].meta);
    }
    // Replaced only after the whole table is computed, since each of its entries may refer to any
    // position of the old one.
    below = std::move(values);
  }
  // In this last table the first number is a key and the second a position, unlike the pairs of
  // positions before it.
  const auto roots = reader.read_table(6);
  ASSERT_EQ(roots.size(), below.size());
  EXPECT_EQ(roots.size(), plot.stats.table_sizes[7]);
  // With equal sizes and no position seen twice, the roots refer to each value below exactly once,
  // so none is lost or listed double.
  std::vector<bool> seen(below.size(), false);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    ASSERT_EQ(below.at(roots[i].second).y >> kExtraBits, roots[i].first) << "root " << i;
    ASSERT_FALSE(seen[roots[i].second]);
    seen[roots[i].second] = true;
    if (i > 0) {
      ASSERT_LE(roots[i - 1].first, roots[i].first);
    }
  }

  const DiskProver prover(plot.path);
  const Verifier verifier;
  std::mt19937_64 random(11);
  // The stride spreads about 150 samples over the table: 3000 roots give a step of 20. It needs at
  // least 150 roots, as a step of zero would never end the loop.
  for (std::size_t i = 0; i < roots.size(); i += roots.size() / 150) {
    Challenge challenge;
    for (auto& b : challenge) b = std::uint8_t(random());
    // Puts the root's key in the first k bits of the challenge and keeps the other bits random. At
    // k = 18 that is 18 bits of key above 46 random ones, so this root must be among the answers.
    const std::uint64_t top = roots[i].first << (64 - k) | (load_be64(challenge.data()) & low_mask(64 - k));
    store_be64(challenge.data(), top);
    const auto qualities = prover.get_qualities_for_challenge(challenge);
    ASSERT_FALSE(qualities.empty()) << "root " << i;
    for (std::size_t q = 0; q < qualities.size(); ++q) {
      const ruvo::Bytes proof = prover.get_full_proof(challenge, q, false);
      EXPECT_EQ(verifier.validate_proof(plot.id, k, challenge, proof), bytes_of(qualities[q]));
      // A swapped pair of leaves and a wrong challenge are rejected.
      std::vector<std::uint64_t> x(kProofLeaves);
      for (int leaf = 0; leaf < kProofLeaves; ++leaf) x[leaf] = test::leaf(proof, k, leaf);
      // Picks one of the 32 sibling pairs: i % 32 = 5 swaps leaves 10 and 11. A match has a left
      // and a right side, so the swapped pair no longer fits.
      std::swap(x[2 * (i % 32)], x[2 * (i % 32) + 1]);
      EXPECT_TRUE(verifier.validate_proof(plot.id, k, challenge, test::pack_leaves(x, k)).empty());
      Challenge wrong = challenge;
      // Flips the second-highest bit of byte 0 or byte 1, which is challenge bit 1 or 9. Both lie
      // within the first k bits, so the proof no longer meets the target.
      wrong[std::size_t(i % 2)] ^= 0x40;
      EXPECT_TRUE(verifier.validate_proof(plot.id, k, wrong, proof).empty());
    }
  }
}

TEST(DiskPlotter, WritesProgressAndLeavesOnlyThePlot) {
  const auto& plot = shared_plot();
  std::istringstream lines(plot.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "ID: " + test::to_hex(plot.id));
  // Starting below zero lets a first value of 0 pass the order check; the max() below then
  // measures the first jump from 0.
  double last = -1;
  int updates = 0;
  std::string final_line;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.rfind("Progress update: ", 0), 0u) << line;
    // 17 is the length of the prefix checked just above, including its trailing space.
    const double value = std::stod(line.substr(17));
    EXPECT_GE(value, last);
    EXPECT_LE(value - std::max(last, 0.0), 0.05) << "progress jumped at " << line;
    last = value;
    ++updates;
    final_line = line;
  }
  EXPECT_EQ(final_line, "Progress update: 1");
  // Follows from the step limit: going from 0 to 1 in steps of at most 0.05 takes at least 20
  // updates.
  EXPECT_GE(updates, 20);
  EXPECT_TRUE(files_in(plot.tmp.path()).empty());
  EXPECT_TRUE(files_in(plot.tmp2.path()).empty());
  EXPECT_EQ(files_in(plot.final_dir.path()), std::vector<std::string>{plot.filename});
}

// Threads, buckets and buffer change how the plot is made, not what it holds.
TEST(DiskPlotter, SameFileWhateverTheThreadsAndBuckets) {
  test::TestPlot other;
  test::make_plot(other, 16, 128, 3);
  // Compared as a bool, so that a mismatch does not print two whole plots.
  EXPECT_TRUE(read_all(other.path) == read_all(shared_plot().path));
}

// With no slack, many parks overflow into records of their own; lookups give
// the same answers.
TEST(DiskPlotter, OverflowingParksReadBackTheSame) {
  test::TestPlot tight;
  test::make_plot(tight, 64, 16, 2, -1.0);
  const PlotHeader header = header_of(tight.path);
  // Guards the test itself: without overflowing parks in the tight plot, the comparison below
  // would show nothing about them.
  std::uint64_t overflowing = 0;
  for (const auto& t : header.tables) overflowing += t.overflow_count;
  EXPECT_GT(overflowing, 10u);
  const DiskProver a(tight.path), b(shared_plot().path);
  std::mt19937_64 random(5);
  int found = 0;
  for (int i = 0; i < 120; ++i) {
    Challenge c;
    for (auto& byte : c) byte = std::uint8_t(random());
    const auto qa = a.get_qualities_for_challenge(c);
    // The vectors are compared in order, so index q names the same proof in both plots below.
    ASSERT_EQ(qa, b.get_qualities_for_challenge(c));
    for (std::size_t q = 0; q < qa.size(); ++q, ++found) {
      ASSERT_EQ(a.get_full_proof(c, q), b.get_full_proof(c, q));
    }
  }
  EXPECT_GT(found, 40);
}

// A larger plot made with one thread: random challenges' proofs verify with
// the prover's qualities.
TEST(DiskPlotter, LargerPlotAnswersVerifiably) {
  test::TestPlot plot;
  // The size has to be set before make_plot, which builds the plot from this object.
  plot.k = 19;
  test::make_plot(plot, 32, 32, 1);
  const DiskProver prover(plot.path);
  EXPECT_EQ(prover.get_size(), 19);
  const Verifier verifier;
  std::mt19937_64 random(19);
  int proofs = 0;
  for (int i = 0; i < 60; ++i) {
    Challenge c;
    for (auto& byte : c) byte = std::uint8_t(random());
    const auto qualities = prover.get_qualities_for_challenge(c);
    for (std::size_t q = 0; q < qualities.size(); ++q, ++proofs) {
      EXPECT_EQ(verifier.validate_proof(plot.id, 19, c, prover.get_full_proof(c, q)),
                bytes_of(qualities[q]));
    }
  }
  EXPECT_GT(proofs, 20);
}

TEST(DiskPlotter, BadArgumentsAreRefusedWithoutFiles) {
  quorvex::test::TempDir dir;
  const std::string d = dir.path().string();
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* name;
    int k;
    std::string filename;
    std::uint32_t buffer, buckets, threads;
    std::string tmp;
  };
  // Each case spoils one argument and keeps the others usable, so a refusal can be traced to it.
  // The folder d serves as second temporary and final folder too, so one look at it covers them.
  const Case cases[] = {
      {"k too small", 17, "a.planet", 64, 16, 1, d},
      {"k too large", 51, "a.planet", 64, 16, 1, d},
      {"path in name", 18, "x/a.planet", 64, 16, 1, d},
      {"empty name", 18, "", 64, 16, 1, d},
      {"tiny buffer", 18, "a.planet", 8, 16, 1, d},
      {"no threads", 18, "a.planet", 64, 16, 0, d},
      {"no buckets", 18, "a.planet", 64, 0, 1, d},
      {"missing folder", 18, "a.planet", 64, 16, 1, missing},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    PlotterOptions options;
    options.output = &out;
    EXPECT_THROW(DiskPlotter().create_plot_disk(c.tmp, d, d, c.filename, c.k, {}, PlotId{}, c.buffer,
                                                c.buckets, 65536, c.threads, false, options),
                 std::runtime_error)
        << c.name;
    // Also shows that the missing folder was not created along the way, as it would appear in this
    // listing.
    EXPECT_TRUE(files_in(dir.path()).empty()) << c.name;
  }
}

// A failure in any step, or a final folder where the plot cannot be created,
// removes every temporary file and leaves no plot.
TEST(DiskPlotter, FailureRemovesTemporaryFiles) {
  // The first three are step names, at which the callback throws. The fourth matches no step, so
  // nothing is injected and the run must fail by itself once its final folder is gone.
  for (const std::string failing : {"prune", "compress", "finish", "final folder gone"}) {
    quorvex::test::TempDir tmp, tmp2, final_dir;
    const std::filesystem::path final_path = final_dir.path() / "plots";
    std::filesystem::create_directories(final_path);
    std::ostringstream out;
    PlotterOptions options;
    options.output = &out;
    options.on_step = [&](const std::string& step) {
      if (step == failing) throw ruvo::RuntimeError("injected failure");
      // Temporary tables exist by now; the plot's folder goes away under them.
      if (step == "prune" && failing == "final folder gone") std::filesystem::remove(final_path);
    };
    EXPECT_THROW(DiskPlotter().create_plot_disk(tmp.path().string(), tmp2.path().string(),
                                                final_path.string(), "p.planet", 18, {}, PlotId{1},
                                                64, 16, 65536, 2, false, options),
                 std::runtime_error)
        << failing;
    EXPECT_TRUE(files_in(tmp.path()).empty()) << failing;
    EXPECT_TRUE(files_in(tmp2.path()).empty()) << failing;
    // In the last case the folder no longer exists, and listing it would throw.
    if (std::filesystem::exists(final_path)) {
      EXPECT_TRUE(files_in(final_path).empty()) << failing;
    }
  }
}

}  // namespace
}  // namespace qvrxpos
