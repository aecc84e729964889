// CTxNetwork::Impl: what a CTxNetwork object holds. A client-side object
// fills it on Connect; the session server makes server-side ones.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "network/tx_network.h"
#include "runtime/clock.h"
#include "session_core.h"

struct CTxNetwork::Impl {
  // The session, or null while not connected. Taken under mu (a copy is
  // used for the call), so Connect and Disconnect may race with calls.
  std::shared_ptr<netimpl::SessionCore> Core() const {
    std::lock_guard<std::mutex> guard(mu);
    return closedLocally ? nullptr : core;
  }

  mutable std::mutex mu;  // guards core, closedLocally, remoteName
  std::shared_ptr<netimpl::SessionCore> core;
  bool closedLocally = false;  // Disconnect or AbortConnection ran
  std::string remoteName;      // see CTxNetwork::GetRemoteClientName
  bool serverSide = false;     // set once, before the object is shared

  // Raw buffers (raw_buffers.cpp): one thread at a time per session.
  std::mutex rawMu;  // guards the three below
  std::unique_ptr<netimpl::Frame> peekedRaw;  // a buffer peeked, not yet taken
  int lastErrorCode = 0;
  std::string lastErrorText;
};

namespace netimpl {

// The deadline of a limit in seconds: none for 0 or less.
inline runtime::TimePoint DeadlineFor(int timeoutSec) {
  return timeoutSec <= 0 ? runtime::kNoDeadline
                         : runtime::DeadlineAfter(std::chrono::seconds(timeoutSec));
}

// Real time a connection's set-up (TCP connect, TLS handshake, greeting) is
// always given, however fast the clock runs.
inline constexpr std::chrono::seconds kSetupRealFloor{10};

// The deadline of a connection's set-up limited to timeoutSec seconds of
// clock time (none when <= 0), never shorter than kSetupRealFloor.
inline runtime::TimePoint SetupDeadlineFor(int timeoutSec) {
  return timeoutSec <= 0
             ? runtime::kNoDeadline
             : runtime::DeadlineAfterAtLeastReal(std::chrono::seconds(timeoutSec), kSetupRealFloor);
}

// The error of a call on a session that is not connected.
CZuError NotConnected(const FXCodeLocation& where);

}  // namespace netimpl
