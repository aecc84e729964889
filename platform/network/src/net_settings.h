// The network settings of the site registry, read when a server starts or a
// session connects:
//   [Network] MaxFrameBytes frame size limit (default 16 MiB, kept within
//                           64 KiB .. 1 GiB).
// A machine's credentials are not settings: see TlsContext. A plain value.
#pragma once

#include <cstddef>

#include "foundation/error.h"

namespace netimpl {

inline constexpr size_t kDefaultMaxFrameBytes = size_t{16} << 20;
inline constexpr size_t kMinMaxFrameBytes = size_t{64} << 10;
inline constexpr size_t kMaxMaxFrameBytes = size_t{1} << 30;

struct NetSettings {
  size_t maxFrameBytes = kDefaultMaxFrameBytes;

  static CZuError Load(NetSettings& out);
};

}  // namespace netimpl
