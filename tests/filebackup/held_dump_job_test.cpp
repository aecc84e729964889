// Dumps a cut-off job left held in an earlier release's holding folder,
// through whole jobs:
// - a share down for one job (its staging folder away) keeps the ended
//   job's records of it, which settle its held dump once it is back;
// - a held dump nothing proves, the agent's newer file at its name: the old
//   bytes never go back to that name, nor to media after the newer ones,
//   where a job cannot settle the holding folder whole (a look at it fails
//   once) or cannot mark the dump's name taken (its rename fails once).
#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "held_seams.h"
#include "job_driver_fixture.h"

namespace filebackuptest {
namespace {

constexpr char kOlder[] = "the older a";
constexpr char kNewer[] = "dump a";

class HeldDumpJobTest : public JobDriverTest {
 protected:
  // Runs job kJob of appType to its end, through os when given.
  void RunJob(int appType, FXOs* os = nullptr) {
    RecordJob();
    auto job = NewJob("", appType);
    std::unique_ptr<FXOsOverride> seam;
    if (os != nullptr) seam = std::make_unique<FXOsOverride>(*os);
    const CZuError result = job->DoArchive();
    EXPECT_FALSE(result.IsError()) << result.AsString();
  }
  // Ended job 700's earlier-form holding folder in the sweep path: the
  // older a.sql of the old folder, which nothing proves, the agent's newer
  // a.sql at its name since.
  std::string HoldUnprovenOlderDump() {
    std::string record;
    HoldBackedUp(700, sweep_, Dump(), sweep_ + "/.collecttot_held_700/" + Folder(), record, false,
                 kOlder);
    MakeFile(Dump(), kNewer, kWritten);
    return record;
  }
  std::string Folder() const { return std::filesystem::path(old_).filename(); }
  std::string Dump() const { return old_ + "/a.sql"; }
  // Three plain-file jobs, the first through first: the older bytes never
  // back at the name, the newer ones on media, the older ones never.
  void ExpectTheOlderDumpNeverBack(FXOs& first, FXOs* later = nullptr) {
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE("job " + std::to_string(n + 1));
      RunJob(135, n == 0 ? &first : later);
      EXPECT_NE(Slurp(Dump()), kOlder) << "the older bytes are back at the name";
    }
    EXPECT_TRUE(OnMedia(Dump(), kNewer));
    EXPECT_FALSE(OnMedia(Dump(), kOlder)) << "the older bytes went to media after the newer";
    EXPECT_FALSE(There(Dump()));
  }
  void ClearAfterARow() {
    ASSERT_FALSE(I2::RemoveBackedUpItemRecords(700).IsError());
    std::filesystem::remove_all(sweep_ + "/.collecttot_held_700");
    Reset();
  }
};

// Job 88 ended cut off: its copies in m1 and m2, a dump it backed up held
// in m2. One job meets m2's staging folder away: job 88's records of m2
// stay, and once m2 is back the next job proves the held dump by them and
// removes it, and then the records.
TEST_F(HeldDumpJobTest, AnEndedJobsRecordsOfAShareDownForOneJobSettleItsHeldDumpOnceBack) {
  const std::string m2 = At("mnt/m2");
  AddMountPath(m2);
  const std::string sweep2 = SweepPath(m2);
  const std::string folder = std::to_string(kNow - 9000);
  const std::string dump = sweep2 + "/" + folder + "/x.dmp";
  CreateJob(88, true);
  MakeFile(sweep_ + "/collecttot2_88.txf", dump + "\n");
  std::string record;
  HoldBackedUp(88, sweep2, dump, sweep2 + "/.collecttot_held_88/" + folder, record);
  MakeFile(sweep2 + "/" + folder + "/new.dmp", "new dump", kWritten);
  MakeFile(sweep2 + "/collecttot1_88.txf", dump + "\n");

  std::filesystem::rename(sweep2, sweep2 + ".away");
  RunJob(104);
  EXPECT_FALSE(There(sweep_ + "/collecttot2_88.txf")) << "the ended job's copy goes";
  EXPECT_TRUE(There(record)) << "the record of the share down went";
  std::filesystem::rename(sweep2 + ".away", sweep2);

  LogWriterTap tap;
  RunJob(104);
  EXPECT_EQ(tap.Count("Removed [" + dump + "], held by cut-off job [88]"), 1u);
  EXPECT_EQ(tap.Count("no record of the cut-off job says what it backed up"), 0u);
  EXPECT_FALSE(There(sweep2 + "/.collecttot_held_88"));
  EXPECT_FALSE(There(dump));
  EXPECT_TRUE(OnMedia(sweep2 + "/" + folder + "/new.dmp", "new dump"));
  EXPECT_FALSE(There(sweep2 + "/collecttot1_88.txf"));
  EXPECT_FALSE(There(record)) << "the record of the path settled stays";
}

// A look at job 700's holding folder fails once: that job leaves the sweep
// path unswept, so the newer a.sql stays at its name until a job settles
// the folder and marks the held one's name taken.
TEST_F(HeldDumpJobTest, AHoldingFolderNotSettledWholeLeavesItsSweepPathUnswept) {
  using Look = HoldingLookFailsOs::Look;
  const struct {
    const char* name;
    Look look;
  } rows[] = {{"its opening", Look::kOpening},
              {"its listing", Look::kInside},
              {"its record of held files", Look::kRecord}};
  CreateJob(700, true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldUnprovenOlderDump();
    HoldingLookFailsOs os(row.look, sweep_, 700, true);
    LogWriterTap tap;
    ExpectTheOlderDumpNeverBack(os);
    EXPECT_EQ(tap.Count("Leaving sweep path [" + sweep_ + "] unswept at this job"), 1u);
    EXPECT_TRUE(There(sweep_ + "/.collecttot_held_700/" + Folder() + "/a.sql.name-taken"));
    ClearAfterARow();
  }
}

// The FUSE seam, whose first write of job 700's record of held files may
// fail (ENOSPC).
class RecordFailsOs : public FuseOs {
 public:
  bool failRecord = false;
  int Open(const char* path, int flags, mode_t mode) override {
    const std::string opened = path;
    if (failRecord && (flags & O_CREAT) != 0 &&
        opened.find("/JobResults/HeldFiles/") != std::string::npos &&
        opened.find("_700.items") != std::string::npos) {
      failRecord = false;
      errno = ENOSPC;
      return -1;
    }
    return FuseOs::Open(path, flags, mode);
  }
};

// On a FUSE mount making up inode numbers, the put-back of the held a.sql
// meets the newer one, and its mark fails once (EIO): the name taken is
// recorded, so the next job marks it instead of putting it back; where that
// record cannot be written, the job leaves the sweep path unswept.
TEST_F(HeldDumpJobTest, AHeldDumpWhoseMarkFailsOnceNeverGoesBack) {
  const struct {
    const char* name;
    bool failRecord;
    size_t unswept;          // jobs that leave the sweep path unswept
    size_t markedByRecord;   // jobs whose mark is made as the record says
  } rows[] = {{"the name taken recorded", false, 0, 1},
              {"its record not written once", true, 1, 0}};
  CreateJob(700, true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldUnprovenOlderDump();
    RecordFailsOs os;
    os.renumber = true;
    os.failMark = true;
    os.failRecord = row.failRecord;
    LogWriterTap tap;
    ExpectTheOlderDumpNeverBack(os, &os);
    EXPECT_FALSE(os.failMark || os.failRecord) << "what was to fail was not tried";
    EXPECT_EQ(tap.Count("and it cannot be marked so"), 1u);
    EXPECT_EQ(tap.Count("Leaving sweep path [" + sweep_ + "] unswept at this job"), row.unswept);
    EXPECT_EQ(tap.Count("(its record says so): it is not proven"), row.markedByRecord);
    EXPECT_TRUE(There(sweep_ + "/.collecttot_held_700/" + Folder() + "/a.sql.name-taken"));
    EXPECT_EQ(tap.Count("Put [" + Dump() + "] back"), 0u);
    ClearAfterARow();
  }
}

}  // namespace
}  // namespace filebackuptest
