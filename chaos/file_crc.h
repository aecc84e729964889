// The size and CRC-32 of a file as the archive records its items, read in
// 64 KiB pieces. Any thread. Failures: false when the file cannot be read.
#pragma once

#include <cstdint>
#include <string>

namespace chaos {

bool SizeAndCrc(const std::string& path, uint64_t& size, uint32_t& crc32);

}  // namespace chaos
