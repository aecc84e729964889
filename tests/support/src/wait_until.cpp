/*
 * Polls a condition until it holds or the limit passes, which is a gtest failure as well as a
 * false result.
 */
#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::string& what, std::chrono::milliseconds nap) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    // Looked at only after done() said no, so the condition is tried at least once even with a
    // zero limit.
    if (waited > limit) {
      ADD_FAILURE() << "gave up after "
                    << std::chrono::duration_cast<std::chrono::seconds>(waited).count()
                    << " s waiting for " << what;
      return false;
    }
    if (nap.count() > 0) {
      std::this_thread::sleep_for(nap);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

}  // namespace testsupport
