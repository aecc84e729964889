// The index backup type of a stream: the index-operation flag word's bits
// that follow from a job's backup level. Pure functions; any thread.
//
//   backup level        snapshot   result
//   kTXBkpLevelSynthFull    no      0x8
//   kTXBkpLevelSynthFull    yes     0x9
//   any other level         no      0x0
//   any other level         yes     0x1
//
// The source-job bit 0x800 (the job log directory's second part) is never
// set here: a stream typed by this function lies in its job's own folder.
// The last argument is taken for the callers' form and not read.
#pragma once

#include <cstdint>

// A job's backup level as the backup arguments carry it.
using TXBkpLevel = uint32_t;

inline constexpr TXBkpLevel kTXBkpLevelSynthFull = 64;

namespace I2::Utils {

inline constexpr uint32_t kIdxBkpTypeSnapshot = 0x1;
inline constexpr uint32_t kIdxBkpTypeSynthFull = 0x8;

uint32_t ConvertoIdxBkpType(TXBkpLevel level, bool snapshot, unsigned long long);

}  // namespace I2::Utils
