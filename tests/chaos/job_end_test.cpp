// How the chaos run reads a job's end from its journal at the job manager,
// on journals as the job clients write them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_end.h"

namespace {

constexpr char kBackupClient[] = "register backup-job client host=cs attempt=1 platform=2 flag=0";
// With this entry in the part read, a status alone leaves the end not whole until a finished entry
// is there too; without it, the status is enough.
constexpr char kControl[] =
    "register job-control client host=cs flags=1 platform=2 client=lm1 values=1,1,1 verbose=0";
constexpr char kCompleted[] = "status status=1 for=1 restart-phase=0 value=0";
// Differs from kCompleted only in status=2, which still counts as an end seen, but not as
// completed.
constexpr char kPhaseFailed[] = "status status=2 for=1 restart-phase=0 value=0";
constexpr char kFinished[] = "finished timeout-ms=120000";

TEST(JobEndTest, AnEndIsWholeOnlyOnceAJobRegisteredForControlFinishedItsWork) {
  const struct {
    std::string name;
    std::vector<std::string> journal;
    // Index of the first entry that counts: from 3 skips an earlier submission's registration,
    // status and finish, leaving only the new registration, so no end is seen.
    size_t from;
    // Whole does not mean success: a failed job that finished is whole but not completed.
    bool seen, completed, whole;
  } rows[] = {
      {"completed and finished", {kBackupClient, kControl, kCompleted, kFinished}, 0,
       true, true, true},
      {"failed, host cut before finished", {kBackupClient, kControl, kPhaseFailed}, 0,
       true, false, false},
      {"failed and finished (no detail)", {kControl, kPhaseFailed, "finished "}, 0,
       true, false, true},
      {"no control registration", {kBackupClient, kCompleted}, 0, true, true, true},
      {"registered, no status yet", {kBackupClient, kControl, "update-info flag=0"}, 0,
       false, false, false},
      {"an earlier submission's end", {kControl, kCompleted, kFinished, kControl}, 3,
       false, false, false},
      {"the last status counts", {kControl, kCompleted, kPhaseFailed, kFinished}, 0,
       true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const chaos::JobEnd end = chaos::JobEndIn(row.journal, row.from);
    // EXPECT rather than ASSERT, so one wrong flag does not hide the others or the later rows.
    EXPECT_EQ(end.seen, row.seen);
    EXPECT_EQ(end.completed, row.completed);
    EXPECT_EQ(end.whole, row.whole);
  }
}

}  // namespace
