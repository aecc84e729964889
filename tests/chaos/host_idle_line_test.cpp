// The idle line of one host found in its log whatever service instance it
// runs as: the chaos site starts "LogManager_1", the launcher numbers the
// ones it starts.
#include "host_idle_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr pid_t kHost = 19763;

TEST(HostIdleLineTest, TheHostsOwnIdleLineIsFoundWhateverItsInstance) {
  const std::string stamp = "2027/02/25 07:51:11.218 19763 19804 ";
  const struct {
    const char* what;
    std::string text;
    bool idle;
  } cases[] = {
      {"the site's instance", stamp + "Service is idle (semaphore [/lmidle-lm1-LogManager_1-19763])\n",
       true},
      {"a launched instance, last line without a break",
       stamp + "Service is idle (semaphore [/lmidle-lm1-LogManager_14-19763])", true},
      {"another process", stamp + "Service is idle (semaphore [/lmidle-lm1-LogManager_1-9763])\n",
       false},
      {"another machine", stamp + "Service is idle (semaphore [/lmidle-lm11-LogManager_1-19763])\n",
       false},
      {"the event made, not the signal taken",
       stamp + "LogManager is idle. Creating a Job complete event [/lmidle-lm1-LogManager_1-19763]\n",
       false},
      {"nothing yet", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chaos::SaysIdle(c.text, "lm1", kHost), c.idle);
  }
}

}  // namespace
