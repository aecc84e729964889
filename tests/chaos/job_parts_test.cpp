// How the chaos run names the logs a rebuild pushes from a job's second
// part.
#include <gtest/gtest.h>

#include <string>

#include "job_parts.h"

namespace {

TEST(JobPartsTest, ASecondPartsLogsAreNamedAsTheFirstParts) {
  const struct {
    std::string path, first;
  } rows[] = {
      {"JobLogs/2/bs/1048_2/db1/stream1/node1/1/ActionLog_3.al",
       "JobLogs/2/bs/1048/db1/stream1/node1/1/ActionLog_3.al"},
      {"JobLogs/2/bs/1048_2/db1/JobCommit.xml", "JobLogs/2/bs/1048/db1/JobCommit.xml"},
      {"JobLogs/2/bs/1048/db1/JobCommit.xml", "JobLogs/2/bs/1048/db1/JobCommit.xml"},
      // Only a job folder's suffix: a backup set or database named so stays.
      {"JobLogs/2/set_2/1048/db1/JobCommit.xml", "JobLogs/2/set_2/1048/db1/JobCommit.xml"},
      {"JobLogs/2/bs/1048/db_2/JobCommit.xml", "JobLogs/2/bs/1048/db_2/JobCommit.xml"},
      {"JobLogs/2/bs/1048/9_2x/JobCommit.xml", "JobLogs/2/bs/1048/9_2x/JobCommit.xml"},
      {"JobLogs/2/bs/1048_3/db1/JobCommit.xml", "JobLogs/2/bs/1048_3/db1/JobCommit.xml"},
      {"/abs/7_2/db1/x", "/abs/7/db1/x"},
  };
  for (const auto& row : rows) EXPECT_EQ(chaos::FirstPartPath(row.path), row.first) << row.path;
}

}  // namespace
