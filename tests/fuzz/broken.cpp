/*
 * Prints the broken invariant to stderr, then aborts without returning.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

namespace lmfuzz {

void Broken(const char* what) {
  std::fprintf(stderr, "fuzz target: broken invariant: %s\n", what);
  std::abort();
}

}  // namespace lmfuzz
