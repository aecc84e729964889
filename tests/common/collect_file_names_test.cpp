/*
 * Runs tables of names through the parsers for collect files, for one job's restart info and for
 * job files. Names made by the matching functions must parse back to their number and job, while
 * names that are close to a valid form must be refused.
 */
#include "common/collect_file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CollectFileNamesTest, OnlyTheFrameworksFormsParseAndTheNamesItMakesParseBack) {
  struct Case {
    std::string name;
    bool parses;
    int number;
    bool jobCopy;
  };
  // A number after the underscore, negative ones included, marks a job's copy. Ten digits still
  // have the right form, so the name parses, but its number comes back as 0, although 1234567890
  // would fit an int.
  const Case cases[] = {
      {"collecttot1.txf", true, 1, false},
      {"collecttot12_4711.txf", true, 12, true},
      {"collecttot7_-3.txf", true, 7, true},
      {"collecttot1234567890.txf", true, 0, false},
      {"collecttot.txf", false, 0, false},
      {"collecttotx.txf", false, 0, false},
      {"collecttot1_.txf", false, 0, false},
      {"collecttot1.txf.tmp", false, 0, false},
      {"collecttot_1_4711.restartinfo", false, 0, false},
      {".collecttot1.txf", false, 0, false},
      {"db1_log_backup_3.bak.txf", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = I2::ParseCollectFileName(c.name);
    // Fatal, so parsed is not dereferenced below when it is unexpectedly empty.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->number, c.number);
    EXPECT_EQ(parsed->jobCopy, c.jobCopy);
  }
  EXPECT_EQ(I2::ParseCollectFileName(I2::CollectFileName(3))->number, 3);
  EXPECT_TRUE(I2::ParseCollectFileName(I2::CollectFileCopyName(3, -41))->jobCopy);
}

TEST(CollectFileNamesTest, ARestartInfoNameGivesItsNumberOnlyForItsOwnJob) {
  struct Case {
    std::string name;
    int number;
  };
  // 0 means no number for this job. 14711 ends in 4711 but is another job, so the id must match
  // from its underscore on.
  const Case cases[] = {
      {I2::CollectFileRestartInfoName(4, 4711), 4},
      {"collecttot_4_4712.restartinfo", 0},
      {"collecttot_4_14711.restartinfo", 0},
      {"collecttot__4711.restartinfo", 0},
      {"collecttot_x_4711.restartinfo", 0},
      {"collecttot_1234567890_4711.restartinfo", 0},
      {"collecttot4_4711.txf", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(I2::RestartInfoCollectFileNumber(c.name, 4711), c.number);
  }
}

TEST(CollectFileNamesTest, AJobCopyOrRestartInfoNameGivesItsNumberAndJob) {
  struct Case {
    std::string name;
    bool parses;
    int number;
    long long jobId;
  };
  // The two forms place the number differently: collecttot2_4711.txf for a copy,
  // collecttot_3_4711.restartinfo for restart info. Mixing one form with the other's ending is
  // refused. So is a job id of twenty nines, which is beyond 64 bits.
  const Case cases[] = {
      {I2::CollectFileCopyName(2, 4711), true, 2, 4711},
      {I2::CollectFileRestartInfoName(3, 4711), true, 3, 4711},
      {I2::CollectFileCopyName(1, -41), true, 1, -41},
      {"collecttot1.txf", false, 0, 0},
      {"collecttot1_.txf", false, 0, 0},
      {"collecttot1_47x.txf", false, 0, 0},
      {"collecttot_1_.restartinfo", false, 0, 0},
      {"collecttot1_4711.restartinfo", false, 0, 0},
      {"collecttot_1_4711.txf", false, 0, 0},
      {"collecttot_1_99999999999999999999.restartinfo", false, 0, 0},
      {".collecttot_1_4711.restartinfo", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = I2::ParseJobFileName(c.name);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->number, c.number);
    EXPECT_EQ(parsed->jobId, c.jobId);
  }
}

}  // namespace
