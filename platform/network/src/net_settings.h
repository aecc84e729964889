// The network settings of the site registry, read when a server starts or a
// session connects:
//   [Network] SiteKey       hex text, at least 32 digits: the TLS pre-shared
//                           key of the site. No default.
//   [Network] MaxFrameBytes frame size limit (default 16 MiB, kept within
//                           64 KiB .. 1 GiB).
// The key is secret: it is never logged, and its bytes are wiped when the
// settings object goes away. A plain value; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace netimpl {

inline constexpr size_t kDefaultMaxFrameBytes = size_t{16} << 20;
inline constexpr size_t kMinMaxFrameBytes = size_t{64} << 10;
inline constexpr size_t kMaxMaxFrameBytes = size_t{1} << 30;

struct NetSettings {
  NetSettings() = default;
  NetSettings(const NetSettings& other) = default;
  NetSettings& operator=(const NetSettings& other) = default;
  ~NetSettings();

  std::vector<uint8_t> siteKey;
  size_t maxFrameBytes = kDefaultMaxFrameBytes;

  // Reads both values; error 22 when the key is missing or not valid hex.
  static CZuError Load(NetSettings& out);
};

// Hex digits (even count, at least 32, at most 512) to bytes; false otherwise.
bool ParseHexKey(const std::string& text, std::vector<uint8_t>& key);

}  // namespace netimpl
