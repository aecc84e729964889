/*
 * Turns a name's checksum into an ordering key; the shift clears the top bit, so 0xFFFFFFFF
 * becomes 0x7FFFFFFF.
 */
#include "common/ordering_keys.h"

#include "foundation/crc.h"

namespace I2::Utils {

uint64_t OrderingKey64(const std::string& name) { return CZuCRC64::Of(name) >> 1; }

uint32_t OrderingKey32(const std::string& name) { return CZuCRC32::Of(name) >> 1; }

}  // namespace I2::Utils
