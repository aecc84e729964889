#include "foundation/crc.h"

#include <libdeflate.h>
#include <lzma.h>

// libdeflate's crc32 (the same CRC-32 as zlib's, computed with the
// processor's carry-less multiply where it has one) and liblzma's
// lzma_crc64 take and return the finished (complemented) value, starting
// from 0; the register holds its complement.

void CZuCRC32::UpdateCRC32(const void* data, size_t len) {
  if (data == nullptr || len == 0) return;
  register_ = ~libdeflate_crc32(~register_, data, len);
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
