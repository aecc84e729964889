// Keys of ordered work: items submitted to a keyed pool with the same key run
// one after another. A key is the checksum of a name shifted right by one bit
// (so it is never negative as a signed value): CRC-64 for stream, database and
// archive requests, CRC-32 for the transactions of a database.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace I2::Utils {

// CRC-64 of the name's bytes, shifted right by one bit.
uint64_t OrderingKey64(const std::string& name);
// CRC-32 of the name's bytes, shifted right by one bit.
uint32_t OrderingKey32(const std::string& name);

}  // namespace I2::Utils
