/*
 * Reads a file once, feeding both its byte count and its checksum.
 */
#include "file_crc.h"

#include <fstream>

#include "foundation/crc.h"

namespace chaos {

bool SizeAndCrc(const std::string& path, uint64_t& size, uint32_t& crc32) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  CZuCRC32 crc;
  char buffer[65536];
  size = 0;
  // A short last piece fails the read, so gcount lets its bytes in.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    crc.UpdateCRC32(buffer, static_cast<size_t>(in.gcount()));
    size += static_cast<uint64_t>(in.gcount());
  }
  crc32 = crc.GetCRC32();
  return !in.bad();
}

}  // namespace chaos
