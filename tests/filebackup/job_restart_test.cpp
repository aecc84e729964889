// The job's command line, the job manager's restart string with its offsets,
// and the restart-information files of collect files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "archive/archive_request.h"
#include "filebackup_fixture.h"
#include "foundation/os.h"
#include "runtime/log_writer.h"

namespace filebackuptest {
namespace {

// A log backup object that records the argument vector it is given.
class RecordingBackup : public I2::ClBackupLogs {
 public:
  // The job under test calls this with the vector it has built; the return value lets a test
  // choose whether the backup object accepts it.
  int parse_plfs_bkargs(int argc, char** argv) override {
    count = argc;
    // The loop runs to argc inclusive, so the null pointer that ends an argument vector is
    // recorded as "<null>". It reads argv[argc], so the caller must supply that slot.
    for (int i = 0; i <= argc; ++i) seen.push_back(argv[i] != nullptr ? argv[i] : "<null>");
    return result;
  }
  int result = 0;
  int count = 0;
  std::vector<std::string> seen;
};

// Renames of restart-information files fail.
class NoRenameOs : public FXPosixOs {
 public:
  // Only the target name decides, so a temporary file can still be written and other renames go
  // through. EIO is 5, the number the save's error line is expected to show.
  int Renameat(int fromDirFd, const char* from, int toDirFd, const char* to) override {
    if (std::strstr(to, ".restartinfo") != nullptr) {
      errno = EIO;
      return -1;
    }
    return FXPosixOs::Renameat(fromDirFd, from, toDirFd, to);
  }
};

using JobRestartTest = FileBackupTest;

TEST_F(JobRestartTest, CommandLinesBecomeArgumentVectorsAndSetTheJobsOptions) {
  // The expected vector begins with the program name and ends with the null. Letter case matters
  // for "-t", as "-T 5" leaves the backup type 0, but not for "-snap" or "-logsonly". An
  // "-appType" with no value after it leaves 0 and is no error, and quotes make "a b" one
  // argument.
  const struct {
    std::string commandLine;
    std::vector<std::string> vector;
    int64_t backupType, snap;
    bool snapOption, logsOnly, sc;
    int appType;
  } cases[] = {
      {"-t 5 -snap", {"archiveIndex.exe", "-t", "5", "-snap", "<null>"}, 5, 1, true, false, false, 0},
      {"-T 5 -SNAP", {"archiveIndex.exe", "-T", "5", "-SNAP", "<null>"}, 0, 1, true, false, false, 0},
      {"-appType", {"archiveIndex.exe", "-appType", "<null>"}, 0, 0, false, false, false, 0},
      {"-appType 104 -SC -LOGSONLY -logsonly",
       {"archiveIndex.exe", "-appType", "104", "-SC", "-LOGSONLY", "-logsonly", "<null>"},
       0, 0, false, true, true, 104},
      {"\"a b\" -spool", {"archiveIndex.exe", "a b", "-spool", "<null>"}, 0, 0, false, false, false, 0},
      {"", {"archiveIndex.exe", "<null>"}, 0, 0, false, false, false, 0},
  };
  for (const auto& c : cases) {
    JobManager::ArchiveIndexParam request = Request(104);
    // The command line has to be in the request before the job is constructed from it.
    request.setstring(13, 19, c.commandLine, JobManager::ArchiveIndexParam::kTag, 0x2dd0e0);
    TestJob job(request);
    RecordingBackup backup;
    ASSERT_FALSE(job.parseCmdArguments(&backup).IsError()) << c.commandLine;
    EXPECT_EQ(backup.seen, c.vector) << c.commandLine;
    // argc leaves out the closing null: "-t 5 -snap" records five entries but counts 4.
    EXPECT_EQ(backup.count, static_cast<int>(c.vector.size()) - 1);
    // Backup level and snap are read back from the job's request parameter, the other four from
    // the job itself, so parsing has to update both places.
    EXPECT_EQ(I2::ArchiveRequest::BackupLevel(*job.getParam()), c.backupType) << c.commandLine;
    EXPECT_EQ(I2::ArchiveRequest::Snap(*job.getParam()), c.snap) << c.commandLine;
    EXPECT_EQ(job.Snap(), c.snapOption);
    EXPECT_EQ(job.LogsOnly(), c.logsOnly) << c.commandLine;
    EXPECT_EQ(job.Sc(), c.sc) << c.commandLine;
    EXPECT_EQ(job.AppTypeOption(), c.appType) << c.commandLine;
  }
}

TEST_F(JobRestartTest, ARejectedCommandLineRaisesThePendingCauseAndFails) {
  std::string token = "tok";
  ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "create", Root(), "--id", std::to_string(kJob), "--token",
                 token, "--client", ClientName(), "--backupset", "bs"}),
            0);
  TestJob job(Request(104));
  RecordingBackup backup;
  // The backup object's own result, -1, appears only in the texts; the error's number is 22
  // (EINVAL) whatever that result is here.
  backup.result = -1;
  LogWriterTap tap;
  CZuError err = job.parseCmdArguments(&backup);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("Backup Object failed to Parse Args [-1]"), std::string::npos);
  EXPECT_EQ(tap.Count("Error while backup object parsing Args, ret [-1]"), 1u);
  EXPECT_EQ(Journal("pending-cause").size(), 1u);
}

TEST_F(JobRestartTest, RestartStringsSplitIntoPhaseAndJobRestartString) {
  // The phase token is cut out and the text on both sides stays: "word phase_3 -o 3|2048" gives
  // phase 3 and "word  -o 3|2048", with two blanks. With no digits after "phase_" the phase is 0,
  // and "phase_x" leaves " x".
  const struct {
    std::string restart;
    int phase;
    std::string jobRestart;
  } cases[] = {
      {"", 0, ""},
      {"phase_", 0, ""},
      {"no token here", 0, "no token here"},
      {"word phase_5", 5, "word"},
      {"word phase_3 -o 3|2048", 3, "word  -o 3|2048"},
      {"phase_4", 4, ""},
      {"phase_x", 0, " x"},
  };
  // One job serves every row, so each parse must replace the results of the one before: "phase_4"
  // must clear the string left by the phase_3 row, and "phase_x" must bring the phase from 4 back
  // to 0.
  auto job = Job(104);
  for (const auto& c : cases) {
    job->setRestartString(c.restart);
    ASSERT_FALSE(job->parseRestartString().IsError());
    EXPECT_EQ(job->CurrentPhase(), c.phase) << c.restart;
    EXPECT_EQ(job->JobRestartString(), c.jobRestart) << c.restart;
  }
}

TEST_F(JobRestartTest, OffsetEntriesAreReadOnceAndTheLastOneWins) {
  // The number before the bar is the key and the one after it the value. "-o 2|" has no value and
  // adds nothing, blanks around the bar or none after "-o" are accepted, and the second entry for
  // 7 replaces 9 with 11.
  const struct {
    std::string restart;
    std::map<long, long> offsets;
  } cases[] = {
      {"x phase_2 -o 1|100 -o 2|", {{1, 100}}},
      {"x phase_2 -o 7|9 -o 7 | 11", {{7, 11}}},
      {"x phase_2 -o3|2048", {{3, 2048}}},
      {"phase_2", {}},
  };
  for (const auto& c : cases) {
    // Each row needs a new job, because offsets already read would keep a later string from being
    // parsed.
    auto job = Job(104);
    job->setRestartString(c.restart);
    ASSERT_FALSE(job->parseOffsetsFromRestartString().IsError());
    EXPECT_EQ(job->Offsets(), c.offsets) << c.restart;
    // A different entry is planted and parsed again; if the second call read it, 5 would appear
    // among the offsets.
    job->JobRestartString() = "-o 5|5";
    job->parseCollectFileRestartString();
    // A first read that found nothing is left unchecked, since the planted entry may then be
    // taken.
    if (!c.offsets.empty()) {
      EXPECT_EQ(job->Offsets(), c.offsets) << "read twice: " << c.restart;
    }
  }
}

TEST_F(JobRestartTest, RestartInformationIsSavedAndReadBack) {
  const std::string sweep = At("sweep");
  MakeDir(sweep);
  // The phase comes first, then the two times, split at "###". An empty field is passed over and
  // surplus ones are ignored, so "5######7###8###extra" gives 5, 7 and 8. Application type 999
  // gets no policy although times are present. Phase 2, also the result when there is no file,
  // starts over; 3, 4 and 5 count as already backed up.
  const struct {
    int appType;
    std::string text;  // the file's text; empty: no file
    int phase;
    bool policy;
    int64_t earliest, latest;
    bool skipped;
  } cases[] = {
      {135, "4###10###20\n", 4, true, 10, 20, true},
      {135, "2", 2, false, 0, 0, false},
      {135, "", 2, false, 0, 0, false},
      {999, "3###10###20\n", 3, false, 0, 0, true},
      {104, "5######7###8###extra\n", 5, true, 7, 8, true},
  };
  for (const auto& c : cases) {
    auto job = Job(c.appType);
    // The last argument, 1, is the collect id, which appears in the restart file's name and in the
    // "collectid [1]" line.
    I2::DbLogsBkpCollectFileInfo record(sweep + "/collecttot1.txf", sweep, 0, 1);
    const std::string path = sweep + "/collecttot_1_77.restartinfo";
    // All rows share this path, so the previous row's file must go or the row without a file would
    // read it.
    std::filesystem::remove(path);
    if (!c.text.empty()) MakeFile(path, c.text);
    LogWriterTap tap;
    job->parseCollectFileRestartInfoFileAndPopulateOffset(record);
    EXPECT_EQ(record.phase, c.phase) << c.text;
    EXPECT_EQ(record.scanHandler != nullptr, c.policy) << c.text;
    if (record.scanHandler != nullptr) {
      EXPECT_EQ(record.scanHandler->earliestTime, c.earliest) << c.text;
      EXPECT_EQ(record.scanHandler->latestTime, c.latest) << c.text;
    }
    // Each row logs exactly one of the two lines, either skipped or started from the beginning.
    EXPECT_EQ(tap.Count("as backup has already been completed"), c.skipped ? 1u : 0u) << c.text;
    EXPECT_EQ(tap.Count("starting scan & backup from beginning for collectid [1] "),
              c.skipped ? 0u : 1u)
        << c.text;
  }
  // A record with a policy is written as phase, "###", the policy's times
  // and a line feed; one without as the phase alone. Files are owner-only.
  auto job = Job(104);
  I2::DbLogsBkpCollectFileInfo record(sweep + "/collecttot2.txf", sweep, 0, 2);
  job->saveRestartInfo(record, I2::BackupFilesInLogManager::PHASE_ARCHIVE_INDEX);
  EXPECT_EQ(Slurp(sweep + "/collecttot_2_77.restartinfo"), "3");
  // The record's handler takes ownership of the returned object.
  record.scanHandler.reset(I2::ScanCallbackHandler::GetScanInfo(104, job.get()));
  record.scanHandler->earliestTime = 11;
  record.scanHandler->latestTime = 22;
  record.backupDone = true;
  // The braces copy the record, so its times and backupDone must be set before this line to reach
  // the job.
  job->Records() = {record};
  job->updateSweepPhase(false, I2::BackupFilesInLogManager::PHASE_POST_BACKUP);
  // The longer text replaces the earlier "3" completely; nothing is appended.
  EXPECT_EQ(Slurp(sweep + "/collecttot_2_77.restartinfo"), "4###11###22\n");
  EXPECT_EQ(std::filesystem::status(sweep + "/collecttot_2_77.restartinfo").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A new record is used so that the phase and the times can come only from the file.
  I2::DbLogsBkpCollectFileInfo readBack(sweep + "/collecttot2.txf", sweep, 0, 2);
  job->parseCollectFileRestartInfoFileAndPopulateOffset(readBack);
  EXPECT_EQ(readBack.phase, 4);
  ASSERT_NE(readBack.scanHandler, nullptr);
  // The policy's own text has neither the phase nor the line feed.
  EXPECT_EQ(readBack.scanHandler->toString(), "11###22");
}

// A restart-information file is read as an agent's metadata is: one over
// the bound is not read at all, and its collect file starts over.
TEST_F(JobRestartTest, AnOversizedRestartInformationFileIsIgnored) {
  const std::string sweep = At("sweep");
  const std::string path = sweep + "/collecttot_1_77.restartinfo";
  MakeFile(path, "4###10###20\n");
  // Growing the file keeps its valid first line and puts it one byte over 16 MiB. If it were read
  // after all, the phase would be 4 and the collect file would be skipped.
  std::filesystem::resize_file(path, (16u << 20) + 1);
  auto job = Job(135);
  I2::DbLogsBkpCollectFileInfo record(sweep + "/collecttot1.txf", sweep, 0, 1);
  LogWriterTap tap;
  job->parseCollectFileRestartInfoFileAndPopulateOffset(record);
  EXPECT_EQ(record.phase, 2);
  EXPECT_EQ(tap.Count("Opening file [" + path + "] failed with error"), 1u);
  EXPECT_EQ(tap.Count("starting scan & backup from beginning for collectid [1] "), 1u);
}

// A save cut off before its rename leaves the previous file as it was, and
// no temporary.
TEST_F(JobRestartTest, ASaveCutOffKeepsThePreviousFile) {
  const std::string sweep = At("sweep");
  MakeFile(sweep + "/collecttot_1_77.restartinfo", "2");
  auto job = Job(104);
  I2::DbLogsBkpCollectFileInfo record(sweep + "/collecttot1.txf", sweep, 0, 1);
  LogWriterTap tap;
  {
    // The failing renames are limited to this block, so the checks below run on the normal system
    // calls.
    NoRenameOs os;
    FXOsOverride use(os);
    job->saveRestartInfo(record, I2::BackupFilesInLogManager::PHASE_CLEANUP);
  }
  EXPECT_EQ(Slurp(sweep + "/collecttot_1_77.restartinfo"), "2");
  // The 5 is the EIO set by NoRenameOs, so the errno of the failed rename must survive until the
  // line is logged.
  EXPECT_EQ(tap.Count("Failed to save the restart info for collectfile [" + sweep +
                      "/collecttot1.txf] as file creation [" + sweep +
                      "/collecttot_1_77.restartinfo] failed  errorno [5]"),
            1u);
  // The previous file is the single entry expected; a temporary left behind would make it two.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(sweep)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace filebackuptest
