#pragma once
// What every fuzz target shares. A target defines LLVMFuzzerTestOneInput:
// it feeds the bytes to one parser and checks what a sound parser promises
// (a refusal is one of our exception kinds, an accepted value re-encodes to
// the same bytes). Anything else - a crash, a sanitizer report, an escaping
// std::exception of an unexpected kind, a failed check - is a finding.
//
// The same sources build two ways: with libFuzzer (scripts/fuzz) and, in
// every test build, with replay_main.cpp, which runs each saved input of the
// seed corpus and of the crash reproducers once, as a CTest test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvex::fuzz {

// Ends the run with a finding that names the broken promise.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool condition, std::string_view what) {
  if (!condition) fail(what);
}

}  // namespace quorvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: set-up that should not count against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
