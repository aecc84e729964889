// Values the archive-index job's files share: the virtual-machine index
// application types, the synthetic-full backup level and the limits of an
// exchange with an index server. Constants only; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace I2 {

constexpr int32_t kVmAppTypeParent = 200107;
constexpr int32_t kVmAppTypeFileView = 200108;
constexpr int64_t kSyntheticFull = 64;

// One send or receive with an index server.
constexpr int kNetworkSecs = 120;
// A resend count above this ends a wait for an index server's answer.
constexpr int kMaxResends = 5;
constexpr auto kRetrySleep = std::chrono::milliseconds(60000);

}  // namespace I2
