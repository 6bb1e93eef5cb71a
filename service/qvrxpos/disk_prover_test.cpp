/*
 * Checks the prover on intact plots, restored states and damaged input. Helpers turn a seed into
 * challenges and gather a prover's qualities and proofs in one comparable value, so that two
 * provers, or serial and concurrent lookups, can be held against each other. The damage tests copy
 * a plot, alter chosen bytes and write it to a temporary folder; depending on where the damage
 * lies, the constructor or the later lookup has to throw. Several tests also count what they
 * exercised, because a challenge often has no proof and a comparison of empty answers would prove
 * nothing.
 */
#include "qvrxpos/disk_prover.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/error_kinds.hpp"
#include "qvrxpos/decompressor_context_queue.hpp"
#include "qvrxpos/plot_format.hpp"
#include "qvrxpos/plot_reader.hpp"
#include "qvrxpos/test_plot.hpp"
#include "qvrxpos/verifier.hpp"

namespace qvrxpos {
namespace {

using test::shared_plot;

// The same seed gives the same challenges on each run, so a failure can be repeated and the
// minimum counts in the tests hold steady.
std::vector<Challenge> challenges(int count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Challenge> out(count);
  for (auto& c : out) {
    for (auto& b : c) b = std::uint8_t(random());
  }
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a prover opens it. An existing file is emptied first.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Qualities are grouped by challenge, while the proofs form one flat list in the order of the
// lookups. Equality therefore covers order as well as content.
struct Answers {
  std::vector<std::vector<Digest>> qualities;
  std::vector<ruvo::Bytes> proofs;
  bool operator==(const Answers&) const = default;
};

Answers answers(const DiskProver& prover, const std::vector<Challenge>& cs) {
  Answers a;
  for (const auto& c : cs) {
    a.qualities.push_back(prover.get_qualities_for_challenge(c));
    // Runs over the qualities just added, since each of their positions is the index of a proof.
    for (std::size_t i = 0; i < a.qualities.back().size(); ++i) {
      a.proofs.push_back(prover.get_full_proof(c, i));
    }
  }
  return a;
}

TEST(DiskProver, ReportsWhatThePlotHolds) {
  const auto& plot = shared_plot();
  const DiskProver prover(plot.path);
  EXPECT_EQ(prover.get_id(), plot.id);
  EXPECT_EQ(prover.get_size(), 18);
  EXPECT_EQ(prover.get_memo(), plot.memo);
  EXPECT_EQ(prover.get_compression_level(), 0);
  EXPECT_EQ(prover.get_version(), 1);
  EXPECT_EQ(prover.get_filename(), plot.path);
  EXPECT_FALSE(decompressor_context_queue.init(1, 1, false, 7, false, 0, false, 20));
}

TEST(DiskProver, RestoredStateAnswersLikeTheOriginal) {
  const auto& plot = shared_plot();
  const DiskProver original(plot.path);
  const ruvo::Bytes state = original.to_bytes();
  // The limit covers the whole state, including the file name and the memo.
  EXPECT_LT(state.size(), 2048u);
  const DiskProver restored = DiskProver::from_bytes(state);
  EXPECT_EQ(restored.to_bytes(), state);
  EXPECT_EQ(restored.get_id(), original.get_id());
  EXPECT_EQ(restored.get_memo(), original.get_memo());
  EXPECT_EQ(restored.get_filename(), original.get_filename());
  const auto cs = challenges(60, 1);
  const Answers expected = answers(original, cs);
  // Makes sure the comparison below has real proofs to compare.
  EXPECT_GT(expected.proofs.size(), 20u);
  EXPECT_EQ(answers(restored, cs), expected);
}

TEST(DiskProver, DamagedStatesAreRefused) {
  const ruvo::Bytes state = DiskProver(shared_plot().path).to_bytes();
  // Neither of these reaches the 10 bytes of magic and name length that from_bytes asks for first.
  std::vector<ruvo::Bytes> bad = {{}, ruvo::Bytes(state.begin(), state.begin() + 9)};
  // These cuts leave a readable start but end before a length given in the state is used up.
  for (std::size_t cut : {std::size_t(20), state.size() / 2, state.size() - 1}) {
    bad.emplace_back(state.begin(), state.begin() + std::ptrdiff_t(cut));
  }
  // One byte too many is refused as well, because the two lengths must account for the state
  // exactly.
  ruvo::Bytes longer = state;
  longer.push_back(0);
  bad.push_back(longer);
  // The flips hit the magic, the high byte of the name's length and the header. The second adds
  // 0x20 << 8 = 8192 to the length, far more than the state holds; the third has to be noticed by
  // parse_header.
  for (std::size_t at : {std::size_t(0), std::size_t(9), state.size() - 40}) {
    ruvo::Bytes flipped = state;
    flipped[at] ^= 0x20;
    bad.push_back(flipped);
  }
  for (const auto& bytes : bad) EXPECT_THROW(DiskProver::from_bytes(bytes), ruvo::ValueError);
}

TEST(DiskProver, ConcurrentLookupsAgreeWithSerialOnes) {
  const DiskProver prover(shared_plot().path);
  const auto cs = challenges(24, 2);
  const Answers expected = answers(prover, cs);
  std::vector<std::thread> threads;
  // One slot per thread, each written by its own thread only, so no lock is needed. They are read
  // after the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const DiskProver copy = prover;  // copies share state
      for (int round = 0; round < 2; ++round) {
        // Odd threads ask their copy and even ones the common object, so both ways of sharing the
        // state run at once.
        if (!(answers(t % 2 ? copy : prover, cs) == expected)) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(DiskProver, LookupsStayWithinTheirReadBudget) {
  const DiskProver prover(shared_plot().path);
  for (const auto& c : challenges(100, 3)) {
    // The counter belongs to the calling thread and keeps adding up, so it is reset before each
    // lookup that is measured.
    plot_reads_on_this_thread() = 0;
    const auto qualities = prover.get_qualities_for_challenge(c);
    // The index, the root park, and one path of six parks per quality.
    EXPECT_LE(plot_reads_on_this_thread(), 2 + 6 * std::max<std::size_t>(1, qualities.size()));
    for (std::size_t i = 0; i < qualities.size(); ++i) {
      plot_reads_on_this_thread() = 0;
      // Reads serially, so that the loads happen on this thread and are counted. A proof touches
      // at most 1 + 2 + 4 + 8 + 16 + 32 = 63 parks in the tree, and the index and the root park
      // make 65, within the limit of 70.
      prover.get_full_proof(c, i, false);
      EXPECT_LE(plot_reads_on_this_thread(), 70u);
    }
  }
  EXPECT_THROW(prover.get_full_proof(challenges(1, 4)[0], 1000), ruvo::RuntimeError);
}

TEST(DiskProver, FilesThatAreNoPlotsAreRefused) {
  quorvex::test::TempDir dir;
  const std::string plot = read_all(shared_plot().path);
  // The first 65536 bytes are enough to parse the header. The real file size is passed along with
  // them, as the constructor does.
  const PlotHeader header = [&] {
    const ruvo::Bytes bytes(plot.begin(), plot.begin() + 65536);
    return parse_header(bytes, plot.size());
  }();
  const std::size_t header_size = header.serialized_size();
  struct Case {
    std::string name;
    std::string content;
  };
  // The cuts fall at telling places: one byte short of a full header, a full header with no data,
  // and one byte short of data_end, the least size a plot can have.
  std::vector<Case> cases = {
      {"empty", ""},
      {"text", "hello, this is not a plot file at all"},
      {"header cut", plot.substr(0, header_size - 1)},
      {"only the header", plot.substr(0, header.tables[0].offset)},
      {"data cut", plot.substr(0, plot.size() / 2)},
      {"last byte missing", plot.substr(0, header.data_end - 1)},
  };
  for (std::size_t at : {std::size_t(3), std::size_t(17), std::size_t(60), header_size - 40}) {
    std::string damaged = plot;
    // A single changed bit must be enough for the constructor to refuse the header, wherever in it
    // the bit lies.
    damaged[at] = char(damaged[at] ^ 0x01);
    cases.push_back({"header byte " + std::to_string(at), damaged});
  }
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "bad.planet").string();
    write_all(path, c.content);
    EXPECT_THROW(DiskProver{path}, ruvo::RuntimeError) << c.name;
  }
  EXPECT_THROW(DiskProver{(dir.path() / "missing.planet").string()}, ruvo::RuntimeError);
  // A folder is no plot either, even though its path exists.
  EXPECT_THROW(DiskProver{dir.path().string()}, ruvo::RuntimeError);
}

// A plot that is cut or damaged after the prover opened it: every lookup
// either answers (the verifier then judges the proof) or fails cleanly.
TEST(DiskProver, DamagedDataFailsCleanly) {
  quorvex::test::TempDir dir;
  const std::string original = read_all(shared_plot().path);
  const std::string path = (dir.path() / "plot.planet").string();
  write_all(path, original);
  const DiskProver prover(path);
  const auto cs = challenges(40, 5);
  const Verifier verifier;

  // The prover was made from the whole file, so its header still expects the missing bytes. The
  // size check at the start of the lookup catches this.
  write_all(path, original.substr(0, original.size() - 5000));
  EXPECT_THROW(prover.get_qualities_for_challenge(cs[0]), ruvo::RuntimeError);

  std::mt19937_64 random(9);
  const PlotHeader header = [&] {
    const ruvo::Bytes bytes(original.begin(), original.begin() + 65536);
    return parse_header(bytes, original.size());
  }();
  int failures = 0, answered = 0;
  for (int round = 0; round < 12; ++round) {
    // Each round starts from the intact plot, so the damage does not add up.
    std::string damaged = original;
    // Scribble over a run of bytes inside the tables.
    const std::size_t at = header.tables[0].offset +
                           random() % (header.data_end - header.tables[0].offset - 4096);
    // The start was drawn at least 4096 bytes before data_end, so these 2048 bytes stay inside the
    // tables and the header is untouched.
    for (int i = 0; i < 2048; ++i) damaged[at + i] = char(random());
    write_all(path, damaged);
    for (const auto& c : cs) {
      try {
        const auto qualities = prover.get_qualities_for_challenge(c);
        for (std::size_t i = 0; i < qualities.size(); ++i) {
          const ruvo::Bytes proof = prover.get_full_proof(c, i);
          EXPECT_EQ(proof.size(), 8u * 18);
          // The verdict is ignored on purpose: proofs from damaged tables may be wrong, and only a
          // crash or another kind of exception counts as a failure here.
          verifier.validate_proof(prover.get_id(), 18, c, proof);
          ++answered;
        }
      } catch (const ruvo::RuntimeError&) {
        ++failures;
      }
    }
  }
  EXPECT_GT(answered + failures, 0);
}

// Sets the overflow flag of every S1 park: each load of such a park fails,
// because its overflow index lies outside the table.
std::string with_failing_leaf_parks(std::string plot) {
  const PlotHeader header = parse_header(ruvo::Bytes(plot.begin(), plot.begin() + 65536), plot.size());
  const StoredTable& leaves = header.tables[0];
  const std::uint64_t bit = std::uint64_t(leaves.park.key_bits);
  for (std::uint64_t q = 0; q < leaves.parks(); ++q) {
    // The flag follows the key at the start of a park, and bits count from the top of each byte.
    // With 18 key bits it would be in byte 2 under the mask 0x20. Or-ing leaves a flag that was
    // already set as it is.
    plot[leaves.offset + q * leaves.park.park_bytes() + bit / 8] |= char(0x80 >> (bit % 8));
  }
  return plot;
}

// A proof fetch whose parallel park loads fail leaves only when every load
// is over: the prover is dropped right after each failure, so a load still
// running would read its freed state (the address sanitizer reports it).
TEST(DiskProver, FailingParallelReadsEndBeforeTheFetchFails) {
  quorvex::test::TempDir dir;
  const std::string path = (dir.path() / "damaged-leaf-parks-of-a-plot.planet").string();
  write_all(path, with_failing_leaf_parks(read_all(shared_plot().path)));
  const DiskProver intact(shared_plot().path);
  int fetches = 0;
  for (const auto& c : challenges(40, 6)) {
    // The count comes from the intact plot, since quality lookups on the damaged one would fail at
    // the leaves too. Finding the roots does not touch the leaf parks, so these indexes are valid
    // there and the fetch gets as far as the lowest table.
    const std::size_t count = intact.get_qualities_for_challenge(c).size();
    for (std::size_t i = 0; i < count; ++i, ++fetches) {
      EXPECT_THROW(DiskProver(path).get_full_proof(c, i, true), ruvo::RuntimeError);
    }
  }
  EXPECT_GT(fetches, 10);
}

// The challenge whose target (its first k bits) is `target`.
Challenge challenge_for(std::uint64_t target, int k) {
  // Bit b of the challenge, counted from the top of its first byte, takes bit k - 1 - b of the
  // target. For k = 20 and target 1 only b = 19 is set, which is 0x10 in byte 2. The bits after
  // the first k stay zero.
  Challenge c{};
  for (int b = 0; b < k; ++b) {
    if ((target >> (k - 1 - b)) & 1) c[std::size_t(b / 8)] |= std::uint8_t(0x80 >> (b % 8));
  }
  return c;
}

// A root index out of order, or one that disagrees with the parks it points
// to, fails the lookups that read it instead of answering from a wrong park.
// k = 20 is the least size whose index has a level on disk.
TEST(DiskProver, DamagedRootIndexFailsTheLookupsThatReadIt) {
  test::TestPlot plot;
  plot.k = 20;
  test::make_plot(plot, 64, 16, 4);
  const std::string original = read_all(plot.path);
  const PlotHeader header =
      parse_header(ruvo::Bytes(original.begin(), original.begin() + 65536), original.size());
  // Without an index level on disk there would be nothing to damage, and the next line would read
  // past an empty list.
  ASSERT_FALSE(header.index_levels.empty());
  const IndexLevel& level = header.index_levels[0];
  const std::size_t width = std::size_t(header.index_entry_bytes);
  auto value_at = [&](const std::string& bytes, std::uint64_t i) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < width; ++b) {
      // Entries are stored low byte first. The cast to an unsigned byte matters: a plain char of
      // 0x90 may be negative and would fill the higher bits with ones.
      v |= std::uint64_t(std::uint8_t(bytes[level.offset + i * width + b])) << (8 * b);
    }
    return v;
  };
  auto set_value = [&](std::string& bytes, std::uint64_t i, std::uint64_t v) {
    for (std::size_t b = 0; b < width; ++b) bytes[level.offset + i * width + b] = char(v >> (8 * b));
  };
  // An entry in the middle whose park's first key is well apart from the next.
  std::uint64_t i = level.entries / 2;
  while (value_at(original, i + 1) < value_at(original, i) + 3) ++i;
  // The gap of at least 3 leaves room for key + 1 and key + 2 below the next entry.
  const std::uint64_t key = value_at(original, i);

  struct Case {
    std::string name;
    std::uint64_t target;
    std::function<void(std::string&)> damage;
  };
  // With neighbouring entries 100 and 105, the first case stores 105 before 100 and asks for 100.
  // The second stores 101 where the park starts at 100 and asks for 102, which still leads to that
  // park, so the disagreement comes to light.
  const Case cases[] = {
      {"two entries swapped", key,
       [&](std::string& bytes) {
         set_value(bytes, i, value_at(original, i + 1));
         set_value(bytes, i + 1, key);
       }},
      {"an entry that is not its park's first key", key + 2,
       [&](std::string& bytes) { set_value(bytes, i, key + 1); }},
  };
  quorvex::test::TempDir dir;
  const std::string path = (dir.path() / "plot.planet").string();
  for (const Case& c : cases) {
    std::string damaged = original;
    c.damage(damaged);
    write_all(path, damaged);
    // Made outside the expectation: opening the plot has to succeed, as the damage lies beyond the
    // header, and only the lookup may throw.
    const DiskProver prover(path);
    EXPECT_THROW(prover.get_qualities_for_challenge(challenge_for(c.target, 20)), ruvo::RuntimeError)
        << c.name;
  }
  // The intact index answers the same challenges.
  write_all(path, original);
  for (const Case& c : cases) {
    EXPECT_NO_THROW(DiskProver(path).get_qualities_for_challenge(challenge_for(c.target, 20))) << c.name;
  }
}

}  // namespace
}  // namespace qvrxpos
