// The entry every fuzz target defines, in the form libFuzzer calls it. The
// same target is built either with libFuzzer (scripts/fuzz) or with
// replay_main.cpp, which feeds it the files of its seed corpus in the plain
// test build. A target returns 0 and aborts on a broken invariant; the
// sanitizers of the fuzz build catch memory and undefined-behaviour faults.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace lmfuzz {

// Ends the process with what broke (a fuzzer finding).
[[noreturn]] void Broken(const char* what);

}  // namespace lmfuzz
