// The failure codes the sweep's steps share (the values its callers and
// log lines show). Constants only: any thread.
#pragma once

namespace I2 {

inline constexpr int kInvalidArgument = static_cast<int>(0x80070057u);
inline constexpr int kFailed = static_cast<int>(0x80004005u);
inline constexpr int kQuit = static_cast<int>(0x80004004u);

}  // namespace I2
