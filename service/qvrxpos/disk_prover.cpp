/*
 * Answers challenges from one plot file by walking its tables from the roots down to the leaves.
 * The constructor reads and checks the header once and keeps it in a shared, immutable state; each
 * lookup expands that state, opens the file again and uses a reader of its own, so lookups share
 * nothing that changes. Qualities follow a single path per root, while a full proof follows both
 * children at each level. Both take their roots in the same order, which is what lets an index
 * from one serve the other. A state can also be written to bytes and restored without the plot
 * file.
 */
#include "qvrxpos/disk_prover.hpp"

#include <cstring>
#include <utility>

#include "base/error_kinds.hpp"
#include "qvrxpos/bits.hpp"
#include "qvrxpos/compact_header.hpp"
#include "qvrxpos/file_io.hpp"
#include "qvrxpos/plot_format.hpp"
#include "qvrxpos/plot_reader.hpp"

namespace qvrxpos {
namespace {

// Opens a saved state. After these 8 bytes come the name's length in 2 bytes, the name, the
// header's length in 4 bytes and the header, with the low byte of each length first. to_bytes and
// from_bytes must agree on this layout.
constexpr char kStateMagic[8] = {'Q', 'V', 'R', 'X', 'P', 'R', 'V', '1'};

}  // namespace

// The header is held compactly: a harvester holds one state per plot, 10^5
// of them on a large farm. The id, size, level and memo stay as they are
// (the getters hand them out); the layout (tables, index, data end) is held
// in compact form and expanded for each lookup and by to_bytes, which
// serialises the header again byte for byte.
struct DiskProver::State {
  std::string filename;
  PlotId id{};
  int k = 0;
  int compression_level = 0;
  ruvo::Bytes memo;
  ruvo::Bytes layout;

  // Members are initialised in the order of their declaration, so compact_layout runs after the
  // memo has been moved out of the header. Reordering the fields would change what it is given.
  State(std::string filename_, PlotHeader header)
      : filename(std::move(filename_)),
        id(header.id),
        k(header.k),
        compression_level(header.compression_level),
        memo(std::move(header.memo)),
        layout(compact_layout(header)) {}

  // The whole header; lookups leave the memo out (they never read it).
  PlotHeader header(bool with_memo) const {
    PlotHeader h;
    h.id = id;
    h.k = k;
    h.compression_level = compression_level;
    if (with_memo) h.memo = memo;
    expand_layout(layout, h);
    return h;
  }
};

DiskProver::DiskProver(const std::string& filename) {
  const File file = File::open_read(filename);
  const std::uint64_t size = file.size();
  std::uint8_t prefix[kHeaderPrefixBytes];
  // Checked before the first read, as the prefix is read whole. This message names the file
  // itself, so it is thrown outside the try block, which would append the name again.
  if (size < kHeaderPrefixBytes) throw ruvo::RuntimeError("not a plot file (too short): " + filename);
  file.read_at(prefix, sizeof prefix, 0);
  try {
    const std::size_t length = header_length(ruvo::ByteView(prefix, sizeof prefix));
    // The length comes from the file. Holding it to the file's size before the allocation keeps a
    // damaged value from asking for more memory than the file has bytes.
    if (length > size) throw ruvo::RuntimeError("plot file is truncated within its header");
    ruvo::Bytes header_bytes(length);
    file.read_at(header_bytes.data(), length, 0);
    state_ = std::make_shared<const State>(filename, parse_header(header_bytes, size));
  } catch (const ruvo::RuntimeError& error) {
    throw ruvo::RuntimeError(std::string(error.what()) + ": " + filename);
  }
}

DiskProver DiskProver::from_bytes(ruvo::ByteView bytes) {
  // Compares in two steps because at + size could wrap around. The subtraction is reached only
  // when at is within the bytes: with 20 bytes, need(10, 14) fails, since 14 is more than the 10
  // left.
  auto need = [&](std::size_t at, std::size_t size) {
    if (at > bytes.size() || size > bytes.size() - at) {
      throw ruvo::ValueError("prover state is truncated");
    }
  };
  need(0, 8 + 2);
  if (std::memcmp(bytes.data(), kStateMagic, 8) != 0) throw ruvo::ValueError("not a prover state");
  // Low byte first: 0x2C followed by 0x01 gives a name of 300 bytes.
  const std::size_t name_size = std::size_t(bytes[8]) | (std::size_t(bytes[9]) << 8);
  // Covers the name and also the 4 length bytes behind it, which are read next.
  need(10, name_size + 4);
  std::string filename(reinterpret_cast<const char*>(bytes.data() + 10), name_size);
  const std::size_t at = 10 + name_size;
  const std::size_t header_size = std::size_t(bytes[at]) | (std::size_t(bytes[at + 1]) << 8) |
                                  (std::size_t(bytes[at + 2]) << 16) |
                                  (std::size_t(bytes[at + 3]) << 24);
  need(at + 4, header_size);
  if (at + 4 + header_size != bytes.size()) throw ruvo::ValueError("prover state has trailing bytes");
  PlotHeader header;
  try {
    // There is no file at hand, so 0 is passed as its size. Whether the plot still holds all of
    // its data is checked by open_plot at each lookup.
    header = parse_header(bytes.subspan(at + 4), 0);
  } catch (const ruvo::RuntimeError& error) {
    // Callers are promised a ValueError for bytes that are no state, so the parser's error changes
    // its type here.
    throw ruvo::ValueError(std::string("prover state: ") + error.what());
  }
  return DiskProver(std::make_shared<const State>(std::move(filename), std::move(header)));
}

ruvo::Bytes DiskProver::to_bytes() const {
  ruvo::Bytes out(kStateMagic, kStateMagic + 8);
  // The length field has two bytes, so no more than 65535 bytes of the name are written.
  const std::size_t name_size = std::min<std::size_t>(state_->filename.size(), 65535);
  out.push_back(std::uint8_t(name_size));
  out.push_back(std::uint8_t(name_size >> 8));
  out.insert(out.end(), state_->filename.begin(), state_->filename.begin() + std::ptrdiff_t(name_size));
  // The memo is part of the serialised header, so here it is included, unlike in the lookups.
  const ruvo::Bytes header_bytes = serialize_header(state_->header(true));
  const std::size_t header_size = header_bytes.size();
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(header_size >> (8 * i)));
  out.insert(out.end(), header_bytes.begin(), header_bytes.end());
  return out;
}

// The references returned by these getters point into the shared state and stay valid while some
// copy of the prover holds it.
const PlotId& DiskProver::get_id() const { return state_->id; }
int DiskProver::get_size() const { return state_->k; }
const ruvo::Bytes& DiskProver::get_memo() const { return state_->memo; }
int DiskProver::get_compression_level() const { return state_->compression_level; }
int DiskProver::get_version() const { return int(kFormatVersion); }
const std::string& DiskProver::get_filename() const { return state_->filename; }

namespace {

// Opens the plot for one lookup, checking it still holds all of its data.
File open_plot(const std::string& filename, const PlotHeader& header) {
  File file = File::open_read(filename);
  // Repeated for each lookup because the file can change after the prover was made. Bytes beyond
  // data_end do no harm.
  if (file.size() < header.data_end) {
    throw ruvo::RuntimeError("plot file is truncated: " + filename);
  }
  return file;
}

}  // namespace

std::vector<Digest> DiskProver::get_qualities_for_challenge(const Challenge& challenge) const {
  const PlotHeader h = state_->header(false);
  const File file = open_plot(state_->filename, h);
  PlotReader reader(h, file);
  const std::vector<std::uint64_t> roots = reader.roots_for(challenge_target(challenge, h.k));
  const int j = quality_pair_index(challenge);
  std::vector<Digest> qualities;
  qualities.reserve(roots.size());
  for (std::uint64_t position : roots) {
    // Each bit of j chooses a side, the highest bit at the top table. For j = 22, binary 10110,
    // the path goes right, left, right, right, left and ends at leaf pair 22, which is leaves 44
    // and 45 of the full proof.
    for (int table = 5; table >= 1; --table) {
      const auto [left, right] = reader.entry(table, position);
      position = ((j >> (table - 1)) & 1) ? right : left;
    }
    // The lowest table holds the x values themselves instead of positions, so it is read outside
    // the loop.
    const auto [x_left, x_right] = reader.entry(0, position);
    qualities.push_back(quality_string(challenge, h.k, x_left, x_right));
  }
  return qualities;
}

ruvo::Bytes DiskProver::get_full_proof(const Challenge& challenge, std::size_t index,
                                       bool parallel_read) const {
  const PlotHeader h = state_->header(false);
  const File file = open_plot(state_->filename, h);
  PlotReader reader(h, file);
  const std::vector<std::uint64_t> roots = reader.roots_for(challenge_target(challenge, h.k));
  // Covers a challenge without roots as well, where even index 0 is refused.
  if (index >= roots.size()) {
    throw ruvo::RuntimeError("No proof of space for index " + std::to_string(index) +
                             " of this challenge");
  }
  std::vector<std::uint64_t> positions{roots[index]};
  // The list doubles with each table, from 1 root to 64 leaves after six rounds. Pushing left
  // before right keeps it in tree order, which the proof needs.
  for (int table = 5; table >= 0; --table) {
    reader.prefetch(table, positions, parallel_read);
    std::vector<std::uint64_t> children;
    children.reserve(positions.size() * 2);
    for (std::uint64_t position : positions) {
      const auto [left, right] = reader.entry(table, position);
      children.push_back(left);
      children.push_back(right);
    }
    positions = std::move(children);
  }
  // The leaves are or-ed in, so the buffer must start at zero. The 8 spare bytes leave room behind
  // the last leaf and are cut off afterwards: at k = 18 the proof is 144 bytes and leaf 63 starts
  // in byte 141.
  ruvo::Bytes proof(std::size_t(8) * h.k + 8, 0);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    or_bits(proof.data(), i * std::uint64_t(h.k), positions[i], h.k);
  }
  proof.resize(std::size_t(8) * h.k);
  return proof;
}

}  // namespace qvrxpos
