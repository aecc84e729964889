// Interim index analytics client: the part of I2::IdxAnalytics that the
// service's start-up needs, until the analytics client is built: it keeps
// the service's quit-flag checker.
//
// Threads: Instance from any thread; Initialize on the host's thread.
#pragma once

#include "common/quit_flag_checker.h"
#include "foundation/error.h"

namespace I2 {

class IdxAnalytics {
 public:
  // The process's client: built on the first call, destroyed at exit.
  static IdxAnalytics& Instance();

  // Keeps the checker. Success always.
  CZuError Initialize(Utils::QuitFlagChecker_t quitChecker);

 private:
  IdxAnalytics() = default;

  Utils::QuitFlagChecker_t quitChecker_;  // set by Initialize
};

}  // namespace I2
