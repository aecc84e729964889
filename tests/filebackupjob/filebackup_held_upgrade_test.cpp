// A dump that a job of an earlier release or build held in its holding
// folder when it was killed, its record of held files gone, through
// lm-host: the next job proves the held dump by the killed job's records
// of what it backed up and finishes its removal, so the stale dump never
// goes back to be backed up again, at its name (which the agent wrote
// anew) or in an agent's folder named like its slot; nothing is held.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "filebackup_site.h"

namespace {

using archivejobtest::CountLines;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

namespace fs = std::filesystem;

class FileBackupHeldUpgrade : public filebackupjobtest::FileBackupSiteTest {
 protected:
  std::string SweepOf(const std::string& mount) const {
    return Mount(mount) + "/TX_APP_DUMPS/" + archivejobtest::kBackupSet;
  }
  // Runs the host's job until a dump of m1 waits in its holding folder,
  // kills the host then, and lays the folder out in form: the dump held.
  std::string HeldAtAKill(HeldForm form) {
    if (Agent("m1", 3, "1800000000").empty()) return "";
    std::vector<std::string> dumps;
    for (const auto& [path, bytes] : Files(Mount("m1"))) dumps.push_back(path);
    SetSite("Testing", "HoldHeldFiles", "1");
    Submit(3);
    const std::string held = WaitForAHeldFile(dumps);
    // Killed before the hold is lifted: a job that saw it lifted would go on.
    RestartHost(SIGKILL);
    SetSite("Testing", "HoldHeldFiles", "0");
    if (!held.empty()) AsHeldBefore(form, SweepOf("m1"), kJob, held);
    return held;
  }
  // Runs two more jobs, each to its completion.
  void RunTheNextJobs() {
    for (const uint64_t job : {kJob + 1, kJob + 2}) {
      CreateJob(job, kToken);
      Submit(3, job);
      WaitForEnd(job);
      EXPECT_EQ(CountLines(Journal(job), kDone), 1u) << ::testing::PrintToString(Journal(job));
    }
  }
  void ExpectNothingHeld() {
    for (const auto& entry : fs::recursive_directory_iterator(Mount("m1")))
      EXPECT_NE(entry.path().filename().string().rfind(".collecttot_held_", 0), 0u) << "held";
  }
  // The bytes of path in each job's closed archive files that hold it.
  std::map<uint64_t, std::string> OnMedia(const std::string& path) {
    std::map<uint64_t, std::string> found;
    for (const uint64_t job : {kJob, kJob + 1, kJob + 2})
      for (const SiteArchiveFile& file : Backups(job))
        for (const SiteArchiveItem& item : Items(file.afileId))
          if (item.path == path) found[job] = MediaBytes(file.afileId, item.dataOffset, item.size);
    return found;
  }

};

TEST_F(FileBackupHeldUpgrade, AStaleDumpHeldAtAKillNeverReturnsToMedia) {
  const std::string held = HeldAtAKill(HeldForm::kEarlierRelease);
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(fs::exists(held));
  std::ofstream(held) << "the agent's new dump\n";

  RunTheNextJobs();
  const std::map<uint64_t, std::string> media = OnMedia(held);
  ASSERT_EQ(media.count(kJob + 1), 1u) << "the agent's new dump is backed up";
  EXPECT_EQ(media.at(kJob + 1), "the agent's new dump\n");
  EXPECT_EQ(media.count(kJob + 2), 0u) << "the stale dump came back and was backed up again";
  EXPECT_NE(ServiceLogs().find("Removed [" + held + "], held by cut-off job"), std::string::npos);
  ExpectNothingHeld();
}

// The build before's holding folder (slots <n>/<name>) whose record of held
// files is gone, the agent then making a folder named like the slot: the
// held dump is proven by the killed job's record of its bytes and its
// removal finished; it never goes into the agent's folder to be backed up
// under a path it never had.
TEST_F(FileBackupHeldUpgrade, ASlotOfTheBuildBeforeWithoutItsRecordNeverGoesIntoAnAgentsFolder) {
  const std::string held = HeldAtAKill(HeldForm::kBuildBefore);
  ASSERT_FALSE(held.empty());
  const std::string before = SweepOf("m1") + "/.collecttot_held_" + std::to_string(kJob);
  std::vector<std::string> slots;
  for (const auto& slot : fs::directory_iterator(before)) slots.push_back(slot.path().filename());
  ASSERT_EQ(slots.size(), 1u);
  const std::string agents = SweepOf("m1") + "/" + slots[0];
  fs::create_directories(agents);
  const std::string elsewhere = agents + "/" + fs::path(held).filename().string();

  RunTheNextJobs();
  EXPECT_FALSE(fs::exists(held) || fs::exists(elsewhere));
  EXPECT_TRUE(OnMedia(elsewhere).empty()) << "backed up under a path it never had";
  EXPECT_EQ(OnMedia(held).count(kJob + 1) + OnMedia(held).count(kJob + 2), 0u);
  EXPECT_NE(ServiceLogs().find("Removed [" + held + "], held by cut-off job"), std::string::npos);
  ExpectNothingHeld();
}

}  // namespace
