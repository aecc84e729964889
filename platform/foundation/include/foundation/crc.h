// CRC registers. CZuCRC32 is the CRC-32 of zlib (ISO-HDLC) and CZuCRC64 the
// CRC-64 of xz (ECMA-182 polynomial): both start with all ones and give the
// complement of the register. Keys of ordered work queues are the CRC-64 of a
// name shifted right by one bit. Plain values; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CZuCRC32 {
 public:
  CZuCRC32() { Reset(); }
  void Reset() { register_ = 0xFFFFFFFFu; }
  void UpdateCRC32(const void* data, size_t len);
  uint32_t GetCRC32() const { return ~register_; }
  // The CRC-32 of the bytes of text.
  static uint32_t Of(const std::string& text);

 private:
  uint32_t register_;
};

class CZuCRC64 {
 public:
  CZuCRC64() { Reset(); }
  void Reset() { register_ = 0xFFFFFFFFFFFFFFFFull; }
  void UpdateCRC64(const void* data, size_t len);
  uint64_t GetCRC64() const { return ~register_; }
  // The CRC-64 of the bytes of text.
  static uint64_t Of(const std::string& text);

 private:
  uint64_t register_;
};
