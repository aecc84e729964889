#include "foundation/crc.h"

#include <lzma.h>
#include <zlib.h>

// zlib's crc32_z and liblzma's lzma_crc64 take and return the finished
// (complemented) value, starting from 0; the register holds its complement.

void CZuCRC32::UpdateCRC32(const void* data, size_t len) {
  // zlib reads a null buffer as a request for the initial value: skip it.
  if (data == nullptr || len == 0) return;
  register_ = ~static_cast<uint32_t>(
      crc32_z(~register_ & 0xFFFFFFFFul, static_cast<const Bytef*>(data), len));
}

uint32_t CZuCRC32::Of(const std::string& text) {
  CZuCRC32 crc;
  crc.UpdateCRC32(text.data(), text.size());
  return crc.GetCRC32();
}

void CZuCRC64::UpdateCRC64(const void* data, size_t len) {
  if (data == nullptr || len == 0) return;
  register_ = ~lzma_crc64(static_cast<const uint8_t*>(data), len, ~register_);
}

uint64_t CZuCRC64::Of(const std::string& text) {
  CZuCRC64 crc;
  crc.UpdateCRC64(text.data(), text.size());
  return crc.GetCRC64();
}
