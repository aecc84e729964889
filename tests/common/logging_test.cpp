/*
 * Checks the logging macros through what reaches the process log file. A line is written when its
 * level is not above the debug level, and its arguments are evaluated only in that case. The
 * function's signature is put before a line once the debug level is above 1.
 */
#include "common/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/site_fixture.h"

namespace {

// Logs go to this machine's process log under the temporary site; the
// fixture restores the debug level it found.
class LoggingTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // Saved after the base class has set up, and put back before it tears down.
    savedLevel_ = EvDebug::getDebugLevel();
  }
  void TearDown() override {
    EvDebug::SetDebugLevel(savedLevel_);
    SiteFixture::TearDown();
  }

  // Opens the file anew on each call, so it sees the lines written up to then.
  std::string ProcessLog() {
    std::ifstream in(MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  int savedLevel_ = 0;
};

TEST_F(LoggingTest, LineIsWrittenOnlyAtOrAboveItsLevelAndFormattedOnlyThen) {
  EvDebug::SetDebugLevel(1);
  I2::Utils::DbgLogger logger;
  int formatted = 0;
  // The increment shows whether the arguments were evaluated: a macro that formatted first and
  // checked the level afterwards would leave formatted at 1.
  LM_LOG(logger, 2, "hidden line %d", ++formatted);
  LM_LOG(logger, 1, "shown line");
  LM_LOG(logger, -1, "error line");
  LM_LOG_JOB(logger, 2, 4711, "hidden job line");
  LM_LOG_JOB(logger, 0, 4711, "job line");

  EXPECT_EQ(formatted, 0);
  const std::string log = ProcessLog();
  EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
  EXPECT_NE(log.find("shown line"), std::string::npos) << log;
  EXPECT_NE(log.find("error line"), std::string::npos) << log;
  EXPECT_NE(log.find("[4711] job line"), std::string::npos) << log;
}

TEST_F(LoggingTest, FunctionTextOnlyAboveLevelOne) {
  // Taken in this very function, since LM_FN gives the text of the function it is used in.
  const std::string signature = __PRETTY_FUNCTION__;
  EvDebug::SetDebugLevel(1);
  EXPECT_STREQ(LM_FN(), "");
  EvDebug::SetDebugLevel(2);
  EXPECT_EQ(LM_FN(), signature);

  I2::Utils::IdxLogger logger;
  // The logger's own level of 1 does not hold back the line at level 2; the debug level of 2 lets
  // it through.
  EXPECT_EQ(logger.level, 1);
  LM_LOG(logger, 2, "detailed line");
  EXPECT_NE(ProcessLog().find(signature + ": detailed line"), std::string::npos) << ProcessLog();
}

}  // namespace
