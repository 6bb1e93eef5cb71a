#pragma once
// For tests: each many-message SHA-256 form, to be put in place in turn, so
// that code built on the batched hashes is checked under every form the
// processor has, the portable one-by-one form included.

#include <optional>
#include <ostream>

#include "crypto/sha256_blocks.hpp"

namespace quorvex::test {

struct Sha256LanesForm {
  const char* name;
  crypto::detail::Sha256Lanes (*get)();  // null where the processor lacks it
};

inline constexpr Sha256LanesForm kSha256LanesForms[] = {
    {"serial", [] { return crypto::detail::Sha256Lanes{crypto::detail::sha256_lanes_serial}; }},
    {"sha_extensions", crypto::detail::sha256_lanes_sha_extensions},
    {"avx2", crypto::detail::sha256_lanes_avx2},
    {"avx512", crypto::detail::sha256_lanes_avx512},
    {"sha_extensions_avx512", crypto::detail::sha256_lanes_sha_extensions_avx512},
};

inline void PrintTo(const Sha256LanesForm& form, std::ostream* out) { *out << form.name; }

// Puts a form in place while it lives, and the chosen one back after;
// nothing where the processor lacks the form (form() is then null).
class Sha256LanesInPlace {
 public:
  explicit Sha256LanesInPlace(const Sha256LanesForm& form) : form_(form.get()) {
    if (form_ != nullptr) previous_ = crypto::detail::exchange_sha256_lanes(form_);
  }
  ~Sha256LanesInPlace() {
    if (form_ != nullptr) crypto::detail::exchange_sha256_lanes(previous_);
  }
  Sha256LanesInPlace(const Sha256LanesInPlace&) = delete;
  Sha256LanesInPlace& operator=(const Sha256LanesInPlace&) = delete;

  crypto::detail::Sha256Lanes form() const { return form_; }

 private:
  crypto::detail::Sha256Lanes form_;
  crypto::detail::Sha256Lanes previous_ = nullptr;
};

}  // namespace quorvex::test
