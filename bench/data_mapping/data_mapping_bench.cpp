// Signing instructions (1 000 targets, 100 sum hints of 5 keys, 100 path
// hints of depth 5) as the hex text of their blind-signer form: writing and
// reading through the layer, beside a lazy parse of the same blob with its
// hex decoding, which bounds what reading can cost.

#include <benchmark/benchmark.h>

#include <string>

#include "ruvo/wallet/blind_signer_tl.hpp"
#include "ruvo/wallet/signer_protocol.hpp"
#include "ruvo/wallet/util/rlvm_streamable.hpp"
#include "vedi_di/program.hpp"

namespace {

namespace sp = ruvo::wallet::signer_protocol;
using ruvo::wallet::util::TranslationLayer;

// Times the steps between a signing-instructions record and its hex text, all on the same
// generated data, so that the figures can be set against each other. The record is built in
// memory, hex_text turns it into the input of the reading benchmarks, and these time the full
// read, hex decoding with a lazy parse, hex decoding alone, and the blob-to-record step. Inputs
// are made before the timed loops. Throughput counts hex characters, except in the blob-to-record
// case, which counts decoded bytes.
ruvo::Bytes filled(std::size_t n, std::uint8_t seed) {
  ruvo::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return out;
}

sp::SigningInstructions instructions() {
  sp::SigningInstructions out;
  for (int i = 0; i < 100; ++i) {
    sp::SumHint hint;
    // Seeds run from i to i + 4, so neighbouring hints share four of their five entries.
    for (int k = 0; k < 5; ++k) hint.fingerprints.push_back(filled(48, static_cast<std::uint8_t>(i + k)));
    hint.synthetic_offset = filled(32, static_cast<std::uint8_t>(i));
    hint.final_pubkey = filled(48, static_cast<std::uint8_t>(i + 1));
    out.key_hints.sum_hints.push_back(std::move(hint));
    sp::PathHint path{filled(48, static_cast<std::uint8_t>(i)), {}};
    // Gives path numbers of mixed size, from 0 (k and i both 0) to 4 * 1000003 + 99 = 4000111.
    for (std::uint64_t k = 0; k < 5; ++k) path.path.push_back(qvrx_rs::uint64(k * 1000003 + static_cast<std::uint64_t>(i)));
    out.key_hints.path_hints.push_back(std::move(path));
  }
  for (int i = 0; i < 1000; ++i) {
    // The seed is cut to one byte, so the contents repeat every 256 targets: target 256 equals
    // target 0.
    out.targets.push_back(sp::SigningTarget{filled(48, static_cast<std::uint8_t>(i)), filled(100, static_cast<std::uint8_t>(i + 7)),
                                            qvrx_rs::bytes32(filled(32, static_cast<std::uint8_t>(i + 3)))});
  }
  return out;
}

// The address of the object the call refers to; nothing is copied and the caller owns nothing.
const TranslationLayer* layer() { return &ruvo::wallet::blind_signer_tl::BLIND_SIGNER_TRANSLATION(); }

std::string hex_text() {
  return ruvo::wallet::util::json_serialize_with_rlvm_streamable(instructions(), layer()).get<std::string>();
}

void BM_SerialiseToHex(benchmark::State& state) {
  const sp::SigningInstructions value = instructions();
  std::size_t size = 0;
  for (auto _ : state) {
    auto json = ruvo::wallet::util::json_serialize_with_rlvm_streamable(value, layer());
    // Reads the length through a reference, so the long string is not copied inside the timed
    // loop. The input is constant, so the last size holds for every round.
    size = json.get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SerialiseToHex)->Unit(benchmark::kMicrosecond);

void BM_DeserialiseFromHex(benchmark::State& state) {
  // Wraps the text as one JSON string value; it is not parsed as JSON.
  const nlohmann::json json = hex_text();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ruvo::wallet::util::json_deserialize_with_rlvm_streamable<sp::SigningInstructions>(json, layer()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.get_ref<const std::string&>().size()));
}
BENCHMARK(BM_DeserialiseFromHex)->Unit(benchmark::kMicrosecond);

// The bound of reading: hex decoding and a lazy parse of the blob.
void BM_HexDecodeAndLazyParse(benchmark::State& state) {
  const std::string text = hex_text();
  for (auto _ : state) {
    const ruvo::Bytes blob = ruvo::wallet::util::decode_hex(text);
    benchmark::DoNotOptimize(vedi_di::Program::from_bytes(blob, false));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HexDecodeAndLazyParse)->Unit(benchmark::kMicrosecond);

void BM_HexDecode(benchmark::State& state) {
  const std::string text = hex_text();
  // Taking this figure from BM_HexDecodeAndLazyParse leaves the cost of the lazy parse.
  for (auto _ : state) benchmark::DoNotOptimize(ruvo::wallet::util::decode_hex(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HexDecode)->Unit(benchmark::kMicrosecond);

// Reading the typed record from a decoded blob (no hex).
void BM_ProgramToRecord(benchmark::State& state) {
  const ruvo::Bytes blob = ruvo::wallet::util::decode_hex(hex_text());
  for (auto _ : state) {
    // Building the tree is part of the timing, together with reading the record from it.
    const rlvm::NodePtr tree = ruvo::wallet::util::tree_of_blob(blob);
    benchmark::DoNotOptimize(ruvo::wallet::util::tree_deserialize_rlvm_streamable<sp::SigningInstructions>(tree, layer()));
  }
  // Bytes of the blob, half the number of hex characters, so for the same time this rate reads
  // half that of the other benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_ProgramToRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
