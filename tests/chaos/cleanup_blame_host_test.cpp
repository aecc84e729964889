// How the chaos run's cleanup road puts down the job log files that vanish
// over a cleanup, on a window played through lm-host: a job with an archive
// file that has no logs, left running after its streams, is kept by a
// cleanup ("job is running"); its archive then fails with a hard indexing
// failure and removes the job's folder; a second cleanup follows. The rule
// counts the folder as the archive's removal, not the cleanup's; the same
// window with a "[Cleaned]" line of the cleanup for the running job, or
// without the archive's log line, breaches. A cleanup cut by a kill leaves
// only its announcement of the removal: that names the folder as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "archive_site.h"
#include "cleanup_blame.h"
#include "cleanup_invariants.h"

namespace {

using archivejobtest::kMachine;

constexpr uint64_t kJob = 301;
constexpr char kToken[] = "tok-301-blame";
constexpr char kSet[] = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

class CleanupBlameHostTest : public archivejobtest::ArchiveSiteTest {
 protected:
  CleanupBlameHostTest() { backupSet_ = kSet; }
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    // Level 3 logs each cleanup decision, kept or removed.
    ASSERT_NO_FATAL_FAILURE(SetSite("Platform", "DebugLevel", "3"));
    ASSERT_NO_FATAL_FAILURE(StartMachine());
  }

  std::string Cache() const { return MachineDir() + "/IndexCache"; }

  // The job's files under the cache, by path relative to it, and the
  // database folders that hold a job-commit file.
  void Snapshot(chaos::CleanupWindow& window) const {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(JobLogDir(kJob))) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(Cache()).string();
      window.before[relative] = chaos::CachedFile{};
      if (entry.path().filename() == "JobCommit.xml")
        window.committed[chaos::DbFolder(relative)] = std::nullopt;
    }
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(CleanupBlameHostTest, AFolderTheFailedArchiveRemovedIsNotTheCleanupsButAnUnnamedOneBreaches) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  ASSERT_EQ(Backup(kJob, kMachine, kMachine, 1, 2), 0);
  // The job manager still runs the job: its archive phase is to come.
  ASSERT_EQ(Run({LM_SITE, "job", Root(), "--id", std::to_string(kJob), "--client", kMachine,
                 "--backupset", kSet, "--running"}),
            0);
  AddClosedArchiveFile(kJob, "StreamData", kMachine);
  const std::string job = "[" + std::string(kSet) + ":db1:" + std::to_string(kJob) + "]";
  std::string log = CleanupCache(1);
  ASSERT_NE(log.find("Action log " + job + " is [Active] for reason [job is running]."),
            std::string::npos)
      << log;

  chaos::CleanupWindow window;
  ASSERT_NO_FATAL_FAILURE(Snapshot(window));
  ASSERT_FALSE(window.before.empty());
  window.runningBefore = {kJob};
  const size_t decisionsFrom = Lines(log).size();
  const std::vector<std::string> out = Archive(kJob, kToken, {}, 1);
  ASSERT_FALSE(std::filesystem::exists(JobLogDir(kJob))) << ::testing::PrintToString(out);
  log = CleanupCache(2);
  std::vector<std::string> decisions = Lines(log);
  decisions.erase(decisions.begin(), decisions.begin() + static_cast<std::ptrdiff_t>(decisionsFrom));
  std::set<std::string> vanished;
  for (const auto& [path, file] : window.before) vanished.insert(path);
  const std::vector<std::string> service = Lines(AllLogs());

  const std::string cleanedRunning =
      "Action log " + job + " is [Cleaned] for reason [job not running and commit file missing].";
  // All a removal cut by a kill leaves of the cleanup's decision.
  const std::string announced =
      "Cleaning Action log " + job + " for reason [job not running and commit file missing].";
  const struct {
    const char* name;
    bool announcedLine;      // the cleanup announced the job's removal, then was cut
    bool cleanedLine;        // a "[Cleaned]" line of the cleanup names the running job
    bool runningAfter;       // the job still runs after the cleanup
    bool archiveLines;       // the archive's log lines are there
    bool breach;
  } rows[] = {
      {"the archive removed it", false, false, false, true, false},
      {"a [Cleaned] line for a running job", false, true, true, true, true},
      {"vanished with no recorded reason", false, false, false, false, true},
      {"a cut cleanup announced it for an ended job", true, false, false, false, false},
      {"a cut cleanup announced it for a running job", true, false, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    chaos::CleanupWindow w = window;
    if (row.runningAfter) w.runningAfter = {kJob};
    std::vector<std::string> d = decisions;
    if (row.cleanedLine) d.push_back(cleanedRunning);
    if (row.announcedLine) d.push_back(announced);
    chaos::CleanupRun run;
    run.machine = kMachine;
    run.ended = true;
    chaos::BlameVanished(
        w, vanished, d,
        [&] { return row.archiveLines ? service : std::vector<std::string>(); },
        [](const std::string&, std::optional<int64_t>) { return false; }, run);
    const chaos::Verdict verdict = chaos::CleanedOnlyWhatIsArchived(Root() + "/media", {run}, {});
    EXPECT_EQ(verdict.breach.empty(), !row.breach) << verdict.breach;
    if (row.announcedLine && !row.breach) {
      EXPECT_EQ(run.abandonedGone, window.before.size());
      EXPECT_TRUE(run.goneUnexplained.empty());
    }
    if (!row.announcedLine && !row.cleanedLine && row.archiveLines) {
      EXPECT_EQ(run.goneOtherwise["the archive's removal of failed logs"], window.before.size());
      EXPECT_EQ(run.abandonedGone, 0u);
      EXPECT_TRUE(run.gone.empty());
    }
  }
}

}  // namespace
