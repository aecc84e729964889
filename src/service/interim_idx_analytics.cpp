/*
 * Holds one process-wide object, built on first use, whose set-up just stores the quit checker.
 */
#include "service/interim_idx_analytics.h"

namespace I2 {

IdxAnalytics& IdxAnalytics::Instance() {
  static IdxAnalytics instance;
  return instance;
}

CZuError IdxAnalytics::Initialize(Utils::QuitFlagChecker_t quitChecker) {
  quitChecker_ = quitChecker;
  return CZuError::Success();
}

}  // namespace I2
