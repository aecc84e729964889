// A dump an earlier release's job held in its holding folder when it was
// killed (that release's form: entries at their paths, no record of held
// files), the agent then writing that dump's name anew, through lm-host:
// the next job proves the held dump by the killed job's records of what it
// backed up and finishes its removal, so the stale dump never goes back to
// be backed up again; the newest on media is the agent's bytes, and
// nothing is held.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "filebackup_site.h"
#include "testsupport/wait_until.h"

namespace {

using archivejobtest::CountLines;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

namespace fs = std::filesystem;

class FileBackupHeldUpgrade : public filebackupjobtest::FileBackupSiteTest {
 protected:
  // The dump the host's job holds, once it waits in its holding folder.
  std::string WaitForAHeldDump(const std::map<std::string, std::string>& dumps) {
    std::string held;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          const std::string text = ServiceLogs();
          for (const auto& [path, bytes] : dumps)
            if (text.find("[" + path + "] waits in the holding folder") != std::string::npos) {
              held = path;
              return true;
            }
          return false;
        },
        testsupport::kWaitGuard, "a dump waiting in the holding folder",
        std::chrono::milliseconds(10)));
    return held;
  }
  // Lays job's holding folder in mount out as the earlier release left it,
  // holding held: the entry at its path below the sweep path, and no
  // record of held files.
  void AsTheEarlierRelease(const std::string& mount, uint64_t job, const std::string& held) {
    const std::string sweep = Mount(mount) + "/TX_APP_DUMPS/" + archivejobtest::kBackupSet;
    const std::string slots = sweep + "/.collecttot_held_" + std::to_string(job) + ".slots";
    const std::string below = sweep + "/.collecttot_held_" + std::to_string(job) +
                              held.substr(sweep.size());
    ASSERT_TRUE(fs::is_directory(slots));
    for (const auto& slot : fs::directory_iterator(slots))
      for (const auto& entry : fs::directory_iterator(slot.path())) {
        ASSERT_EQ(entry.path().filename(), fs::path(held).filename());
        fs::create_directories(fs::path(below).parent_path());
        fs::rename(entry.path(), below);
      }
    fs::remove_all(slots);
    const std::string suffix = "_" + std::to_string(job) + ".items";
    size_t records = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      const std::string name = entry.path().filename().string();
      if (entry.path().parent_path().filename() == "HeldFiles" && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        records += fs::remove(entry.path()) ? 1 : 0;
    }
    ASSERT_EQ(records, 1u);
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
  ASSERT_FALSE(Agent("m1", 3, "1800000000").empty());
  const std::map<std::string, std::string> first = Files(Mount("m1"));
  SetSite("Testing", "HoldHeldFiles", "1");
  Submit(3);
  const std::string held = WaitForAHeldDump(first);
  ASSERT_FALSE(held.empty());
  // Killed before the hold is lifted: a job that saw it lifted would go on.
  RestartHost(SIGKILL);
  SetSite("Testing", "HoldHeldFiles", "0");
  AsTheEarlierRelease("m1", kJob, held);
  ASSERT_FALSE(fs::exists(held));
  std::ofstream(held) << "the agent's new dump\n";

  for (const uint64_t job : {kJob + 1, kJob + 2}) {
    CreateJob(job, kToken);
    Submit(3, job);
    WaitForEnd(job);
    EXPECT_EQ(CountLines(Journal(job), kDone), 1u) << ::testing::PrintToString(Journal(job));
  }
  const std::map<uint64_t, std::string> media = OnMedia(held);
  ASSERT_EQ(media.count(kJob + 1), 1u) << "the agent's new dump is backed up";
  EXPECT_EQ(media.at(kJob + 1), "the agent's new dump\n");
  EXPECT_EQ(media.count(kJob + 2), 0u) << "the stale dump came back and was backed up again";
  EXPECT_NE(ServiceLogs().find("Removed [" + held + "], held by cut-off job"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(Mount("m1")))
    EXPECT_NE(entry.path().filename().string().rfind(".collecttot_held_", 0), 0u) << "held";
}

}  // namespace
