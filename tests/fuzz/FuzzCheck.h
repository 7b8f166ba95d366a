#pragma once
// The fuzzers' assertion: an invariant that does not hold ends the run like a crash, so that libFuzzer
// keeps the input that broke it.
#include <cstdlib>

namespace kt::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace kt::fuzz
