/*
 * Serves compiled puzzle programs by name from a list of 64 names, two of which have their bytes
 * here. Each carried row is a function-local static, decoded from hex on the first call and
 * returned by reference from then on. The constant accessors and puzzle() go through the same two
 * row functions, so they hand out the same objects. NAMES, available() and puzzle() each spell out
 * the carried names, and must be changed together when a row is added.
 */
#include "ruvo_puzzles_py/programs.hpp"

#include <string>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"

namespace ruvo_puzzles_py::programs {

namespace {

// The order is the one program_names() shows to callers. The size is fixed: a 65th name does not
// compile, while a missing one would leave an empty view at the end, which puzzle("") would then
// take for a listed name.
const std::array<std::string_view, 64> NAMES = {
    "CAT_PUZZLE",
    "DELEGATED_TAIL",
    "EVERYTHING_WITH_SIGNATURE",
    "GENESIS_BY_COIN_ID_OR_SINGLETON",
    "GENESIS_BY_COIN_ID",
    "GENESIS_BY_PUZZLE_HASH",
    "DAO_CAT_EVE",
    "DAO_CAT_LAUNCHER",
    "DAO_FINISHED_STATE",
    "DAO_LOCKUP",
    "DAO_PROPOSAL_TIMER",
    "DAO_PROPOSAL_VALIDATOR",
    "DAO_PROPOSAL",
    "DAO_SPEND_P2_SINGLETON",
    "DAO_TREASURY",
    "DAO_UPDATE_PROPOSAL",
    "DID_INNERPUZ",
    "GRAFTROOT_DL_OFFERS",
    "CREATE_NFT_LAUNCHER_FROM_DID",
    "NFT_INTERMEDIATE_LAUNCHER",
    "NFT_METADATA_UPDATER_DEFAULT",
    "NFT_METADATA_UPDATER_UPDATEABLE",
    "NFT_OWNERSHIP_LAYER",
    "NFT_OWNERSHIP_TRANSFER_PROGRAM_ONE_WAY_CLAIM_WITH_ROYALTIES",
    "NFT_STATE_LAYER",
    "CONDITIONS_W_FEE_ANNOUNCE",
    "CREDENTIAL_RESTRICTION",
    "FLAG_PROOFS_CHECKER",
    "COVENANT_LAYER",
    "EML_COVENANT_MORPHER",
    "EML_TRANSFER_PROGRAM_COVENANT_ADAPTER",
    "EML_UPDATE_METADATA_WITH_DID",
    "EXIGENT_METADATA_LAYER",
    "P2_ANNOUNCED_DELEGATED_PUZZLE",
    "STANDARD_VC_REVOCATION_PUZZLE",
    "STD_PARENT_MORPHER",
    "REVOCATION_LAYER",
    "ACS_TRANSFER_PROGRAM",
    "AUGMENTED_CONDITION",
    "NOTIFICATION",
    "P2_1_OF_N",
    "P2_CONDITIONS",
    "P2_DELEGATED_CONDITIONS",
    "P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE",
    "P2_DELEGATED_PUZZLE",
    "P2_M_OF_N_DELEGATE_DIRECT",
    "P2_PARENT",
    "P2_SINGLETON_AGGREGATOR",
    "P2_SINGLETON_OR_DELAYED_PUZHASH",
    "P2_SINGLETON_VIA_DELEGATED_PUZZLE",
    "P2_SINGLETON",
    "P2_PUZZLE_HASH",
    "SETTLEMENT_PAYMENT",
    "SINGLETON_LAUNCHER",
    "SINGLETON_TOP_LAYER_V1_1",
    "SINGLETON_TOP_LAYER",
    "POOL_MEMBER_INNERPUZ",
    "POOL_WAITINGROOM_INNERPUZ",
    "RUVOLISP_DESERIALISATION",
    "ROM_BOOTSTRAP_GENERATOR",
    "BLOCK_PROGRAM_ZERO",
    "DECOMPRESS_COIN_SPEND_ENTRY_WITH_PREFIX",
    "DECOMPRESS_COIN_SPEND_ENTRY",
    "DECOMPRESS_PUZZLE",
};

// C++ runs the initialiser of a local static once, even when threads race to the first call; if
// decoding throws, the next call tries again. The hash is stored and not computed from the
// program, so a change to one needs a matching change to the other.
const CompiledPuzzle& p2_conditions() {
  static const CompiledPuzzle row{
      "P2_CONDITIONS", qvrx_rs::hexstr_to_bytes("ff04ffff0101ff0280"),
      qvrx_rs::hexstr_to_bytes("1c77d7d5efde60a7a1d2d27db6d746bc8e568aea1ef8586ca967a0d60b83cc36")};
  return row;
}

// The adjacent literals are joined into one hex string, so the line breaks inside the program
// carry no meaning.
const CompiledPuzzle& p2_delegated_puzzle_or_hidden_puzzle() {
  static const CompiledPuzzle row{
      "P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE",
      qvrx_rs::hexstr_to_bytes(
          "ff02ffff01ff02ffff03ff0bffff01ff02ffff03ffff09ff05ffff1dff0bffff1effff0bff0bffff02ff06ffff04ff02ffff04ff17"
          "ff8080808080808080ffff01ff02ff17ff2f80ffff01ff088080ff0180ffff01ff04ffff04ff04ffff04ff05ffff04ffff02ff06ff"
          "ff04ff02ffff04ff17ff80808080ff80808080ffff02ff17ff2f808080ff0180ffff04ffff01ff32ff02ffff03ffff07ff0580ffff"
          "01ff0bffff0102ffff02ff06ffff04ff02ffff04ff09ff80808080ffff02ff06ffff04ff02ffff04ff0dff8080808080ffff01ff0b"
          "ffff0101ff058080ff0180ff018080"),
      qvrx_rs::hexstr_to_bytes("e9aaa49f45bad5c889b86ee3341550c155cfdd10c3a6757de618d20612fffd52")};
  return row;
}

}  // namespace

const ruvo::Bytes& P2_CONDITIONS() { return p2_conditions().program; }
const ruvo::Bytes& P2_CONDITIONS_HASH() { return p2_conditions().hash; }
const ruvo::Bytes& P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE() { return p2_delegated_puzzle_or_hidden_puzzle().program; }
const ruvo::Bytes& P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE_HASH() { return p2_delegated_puzzle_or_hidden_puzzle().hash; }

const std::array<std::string_view, 64>& program_names() { return NAMES; }

// False covers both a listed name without bytes and an unknown name; puzzle() tells the two apart
// by its error.
bool available(std::string_view name) {
  return name == "P2_CONDITIONS" || name == "P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE";
}

const CompiledPuzzle& puzzle(std::string_view name) {
  // The carried names are in NAMES as well, so they must be answered before the loop below, which
  // refuses every name it finds.
  if (name == "P2_CONDITIONS") return p2_conditions();
  if (name == "P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE") return p2_delegated_puzzle_or_hidden_puzzle();
  // Sorts the remaining names into two errors: "CAT_PUZZLE" is found here and gives ValueError,
  // while "P2_CONDITIONS_HASH" is no row name, falls through and gives KeyError.
  for (std::string_view listed : NAMES)
    if (listed == name) throw ruvo::ValueError(std::string(name) + ": not available in this build");
  throw ruvo::KeyError("unknown puzzle " + std::string(name));
}

}  // namespace ruvo_puzzles_py::programs
