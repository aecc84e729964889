// The collect file and the job-commit files of a job log directory
// (PostBackupLogsHelper::GenCollectFile) on job directories built by the test.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "common/names.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_file_lockers.h"
#include "indexutils/stream_ids.h"
#include "job_dir_fixture.h"
#include "shipping/job_commit_file.h"
#include "shipping/post_backup_logs_helper.h"

namespace shippingtest {
namespace {

using I2::Utils::makeLogfileName;

struct Outcome {
  CZuError err;
  std::vector<unsigned int> jobIds;
  std::vector<unsigned int> validIds;
  uint32_t dbCount = 99;
  bool logsProblem = false;
};

class CollectFileTest : public JobDirFixture {
 protected:
  Outcome Collect(std::vector<unsigned int> jobIds, bool quick = true, bool flagA = false) {
    Outcome out;
    out.jobIds = std::move(jobIds);
    out.err = helper_.GenCollectFile(JobDir(), 1700000000, 1700000100, 1700000200, out.jobIds,
                                     out.validIds, out.dbCount, out.logsProblem, flagA, false,
                                     true, quick);
    return out;
  }
  std::string CollectPath() const { return JobDir() + "/collect_file.txt"; }
  // The collect-file lines of logs 1..n of a component.
  std::string Lines(const std::string& componentDir, uint32_t n) const {
    std::string text;
    for (uint32_t i = 1; i <= n; ++i) text += componentDir + "/" + makeLogfileName(i) + "\n";
    return text;
  }
  // No file of the walk is left under a temporary name.
  void ExpectNoTemporaryFiles(const std::string& dir) {
    for (const std::string& name : ReaderOrder(dir))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << dir << "/" << name;
  }

  I2::PostBackupLogsHelper helper_;
};

// Two databases, several streams and components: the lines, the job-commit
// files byte for byte, the id lists and the counters.
TEST_F(CollectFileTest, TwoDatabasesWithStreamsAndComponents) {
  // db1: stream s1 in the job by id 1 with two components; stream s2
  // without directory information; stream s9 of another job (id 99).
  StreamInfoFile("db1", "s1", {1, 2}, 0);
  const std::string s1x = Component("db1", "s1", "A", "x", 3, 10);
  const std::string s1y = Component("db1", "s1", "A", "y", 2, 5);
  Component("db1", "s1", "A", "empty", 0, 7);
  const std::string s2z = Component("db1", "s2", "B", "z", 1, 1);
  StreamInfoFile("db1", "s9", {99}, 0);
  Component("db1", "s9", "A", "x", 4, 100);
  // db2: stream s3 always belongs (ids 5 and 6 join the job's list).
  StreamInfoFile("db2", "s3", {5, 6}, 1);
  const std::string s3w = Component("db2", "s3", "C", "w", 2, 3);

  helper_.SetEnableQuotaManagement();
  const Outcome out = Collect({1});
  ASSERT_FALSE(out.err.IsError()) << out.err.AsString();
  EXPECT_EQ(out.dbCount, 2u);
  EXPECT_FALSE(out.logsProblem);
  EXPECT_EQ(helper_.GetTotalChunkCommittedObjects(), 10u + 5u + 7u + 1u + 3u);

  // Expected text, in the order the directory reader walks each level.
  std::string expected;
  std::vector<unsigned int> expectedValid;
  for (const std::string& db : ReaderOrder(JobDir())) {
    if (db != "db1" && db != "db2") continue;
    for (const std::string& stream : ReaderOrder(JobDir() + "/" + db)) {
      if (stream == "s1") {
        for (const std::string& third : ReaderOrder(JobDir() + "/db1/s1/A")) {
          if (third == "x") expected += Lines(s1x, 3);
          if (third == "y") expected += Lines(s1y, 2);
        }
        expectedValid.insert(expectedValid.end(), {1, 2});
      }
      if (stream == "s2") expected += Lines(s2z, 1);
      if (stream == "s3") {
        expected += Lines(s3w, 2);
        expectedValid.insert(expectedValid.end(), {5, 6});
      }
    }
    expected += JobDir() + "/" + db + "/" + I2::JOB_COMMIT_FILE + "\n";
  }
  EXPECT_EQ(ReadFile(CollectPath()), expected);
  EXPECT_EQ(out.validIds, expectedValid);
  EXPECT_EQ(out.jobIds, (std::vector<unsigned int>{1, 5, 6}));

  // Job-commit files: the components in walk order, the job's ids as they
  // stood after the folder, the job values; owner-only.
  const std::vector<std::string> top = ReaderOrder(JobDir());
  const bool db1First =
      std::find(top.begin(), top.end(), "db1") < std::find(top.begin(), top.end(), "db2");
  std::string db1Counts;
  for (const std::string& stream : ReaderOrder(JobDir() + "/db1")) {
    if (stream == "s1") {
      for (const std::string& third : ReaderOrder(JobDir() + "/db1/s1/A")) {
        if (third == "x")
          db1Counts += "<Indexing_StreamFilesCount streamName=\"s1\" pathPart2=\"A\" "
                       "componentName=\"x\" logCount=\"3\"/>";
        if (third == "y")
          db1Counts += "<Indexing_StreamFilesCount streamName=\"s1\" pathPart2=\"A\" "
                       "componentName=\"y\" logCount=\"2\"/>";
      }
    }
    if (stream == "s2")
      db1Counts += "<Indexing_StreamFilesCount streamName=\"s2\" pathPart2=\"B\" "
                   "componentName=\"z\" logCount=\"1\"/>";
  }
  const std::string values =
      "startTime=\"1700000000\" jobTime=\"1700000100\" thirdJobValue=\"1700000200\" "
      "enableQuotaManagement=\"1\" enableEndUserErase=\"0\" jobFlagA=\"0\" jobFlagB=\"0\" "
      "jobFlagC=\"1\"";
  const std::string db1Ids = db1First ? "<archFileIds><item v=\"1\"/></archFileIds>"
                                      : "<archFileIds><item v=\"1\"/><item v=\"5\"/>"
                                        "<item v=\"6\"/></archFileIds>";
  const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
  EXPECT_EQ(ReadFile(JobDir() + "/db1/" + I2::JOB_COMMIT_FILE),
            header + "<Indexing_JobCommit " + values + "><streamFilesCounts>" + db1Counts +
                "</streamFilesCounts>" + db1Ids + "</Indexing_JobCommit>");
  EXPECT_EQ(ReadFile(JobDir() + "/db2/" + I2::JOB_COMMIT_FILE),
            header + "<Indexing_JobCommit " + values +
                "><streamFilesCounts><Indexing_StreamFilesCount streamName=\"s3\" "
                "pathPart2=\"C\" componentName=\"w\" logCount=\"2\"/></streamFilesCounts>"
                "<archFileIds><item v=\"1\"/><item v=\"5\"/><item v=\"6\"/></archFileIds>"
                "</Indexing_JobCommit>");
  for (const std::string db : {"db1", "db2"}) {
    struct stat info {};
    ASSERT_EQ(::stat((JobDir() + "/" + db + "/" + I2::JOB_COMMIT_FILE).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << db;
    ExpectNoTemporaryFiles(JobDir() + "/" + db);
  }
  ExpectNoTemporaryFiles(JobDir());
  struct stat collectInfo {};
  ASSERT_EQ(::stat((JobDir() + "/" + I2::COLLECT_FILE).c_str(), &collectInfo), 0);
  EXPECT_EQ(collectInfo.st_mode & 0777, 0600u) << "the collect file is not owner-only";

  // The reader gets back what was written; a second walk adds its chunks.
  Indexing::JobCommit commit;
  ASSERT_FALSE(I2::ReadJobCommitFile(JobDir() + "/db2/" + I2::JOB_COMMIT_FILE, commit).IsError());
  ASSERT_EQ(I2::JobCommitFields::Counts(commit).size(), 1u);
  EXPECT_EQ(I2::StreamCountFields::LogCount(I2::JobCommitFields::Counts(commit)[0]), 2u);
  EXPECT_EQ(I2::JobCommitFields::StartTime(commit), 1700000000);
  ASSERT_FALSE(Collect({1}).err.IsError());
  EXPECT_EQ(helper_.GetTotalChunkCommittedObjects(), 2u * 26u);
}

// A log that fails validation ends the walk with its error; logs before it
// are not published, and quick and deep validation differ on a damaged tail.
TEST_F(CollectFileTest, InvalidLogFailsTheCollect) {
  struct Case {
    const char* name;
    bool quick;
    bool damageTail;  // true: cut the last record; false: no header at all
    bool fails;
  };
  const Case cases[] = {{"quick, no header", true, false, true},
                        {"deep, no header", false, false, true},
                        {"quick, cut record", true, true, false},
                        {"deep, cut record", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshJobDir();
    const std::string dir = Component("db", "s", "A", "x", 5);
    const std::string fifth = dir + "/" + makeLogfileName(5);
    if (c.damageTail) {
      const std::string text = ReadFile(fifth);
      ASSERT_EQ(::truncate(fifth.c_str(), static_cast<off_t>(text.size() - 3)), 0);
    } else {
      ASSERT_FALSE(CZuFile::Delete(fifth, false).IsError());
      std::ofstream(fifth) << "not an action log";
    }
    const Outcome out = Collect({}, c.quick);
    EXPECT_EQ(out.err.IsError(), c.fails) << out.err.AsString();
    EXPECT_EQ(out.logsProblem, c.fails);
    if (c.fails) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(out.err), 22);
      EXPECT_NE(out.err.AsString().find("Log file [" + fifth +
                                        "] is invalid/corrupted with error : ["),
                std::string::npos)
          << out.err.AsString();
      EXPECT_FALSE(FXFile::DoesFileExist(CollectPath()));
      ExpectNoTemporaryFiles(JobDir());
    }
  }
}
// The logs of a component are checked side by side, in batches: the error
// names the first bad log in the component's order, whichever batch holds
// it, and a commit file that counts more logs than there are fails at the
// first missing one.
TEST_F(CollectFileTest, FirstBadLogInOrderIsNamed) {
  struct Case {
    const char* name;
    uint32_t logs;
    std::vector<uint32_t> bad;
    uint32_t counted;  // the commit file's log count
    uint32_t named;    // the log the error names
  };
  const Case cases[] = {{"two bad in the first batch", 300, {200, 7}, 300, 7},
                        {"bad in the second batch", 300, {290}, 300, 290},
                        {"bad on both sides of the batch edge", 300, {257, 256}, 300, 256},
                        {"count past the logs", 3, {}, 0xffffffffu, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshJobDir();
    const std::string dir = Component("db", "s", "A", "x", c.logs);
    for (uint32_t bad : c.bad) {
      const std::string path = dir + "/" + makeLogfileName(bad);
      ASSERT_FALSE(CZuFile::Delete(path, false).IsError());
      std::ofstream(path) << "not an action log";
    }
    Indexing::StreamFilesCount count;
    count.setint64(4, 13, c.counted, Indexing::StreamFilesCount::kTag, 0x66291);
    ASSERT_FALSE(I2::StreamCommitFileLocker::write(dir, count).IsError());
    const Outcome out = Collect({}, false);
    EXPECT_TRUE(out.logsProblem);
    EXPECT_NE(out.err.AsString().find("Log file [" + dir + "/" + makeLogfileName(c.named) +
                                      "] is invalid/corrupted with error : ["),
              std::string::npos)
        << out.err.AsString();
    EXPECT_FALSE(FXFile::DoesFileExist(CollectPath()));
  }
}

// Temporary archive-file lists add their ids to the valid list only.
TEST_F(CollectFileTest, TemporaryAfileListsAddTheirIds) {
  StreamInfoFile("db", "s", {3}, 0);
  Component("db", "s", "A", "x", 1);
  TempAfileList(std::string(I2::TEMP_AFILES_FOR_STREAM_PREFIX) + "1", {7, 9});
  const Outcome out = Collect({3});
  ASSERT_FALSE(out.err.IsError()) << out.err.AsString();
  std::vector<unsigned int> valid = out.validIds;
  std::sort(valid.begin(), valid.end());
  EXPECT_EQ(valid, (std::vector<unsigned int>{3, 7, 9}));
  EXPECT_EQ(out.jobIds, (std::vector<unsigned int>{3}));
  Indexing::JobCommit commit;
  ASSERT_FALSE(I2::ReadJobCommitFile(JobDir() + "/db/" + I2::JOB_COMMIT_FILE, commit).IsError());
  EXPECT_EQ(I2::JobCommitFields::AfileIds(commit), (std::vector<unsigned int>{3}));

  // A list that does not read fails the walk.
  std::ofstream(JobDir() + "/" + I2::TEMP_AFILES_FOR_STREAM_PREFIX + "2") << "garbage";
  const Outcome bad = Collect({3});
  EXPECT_NE(bad.err.AsString().find("Failed to read temp afile list file ["), std::string::npos)
      << bad.err.AsString();
  EXPECT_FALSE(bad.logsProblem);
}

// Job directories the walk refuses, with their texts and the problem flag.
TEST_F(CollectFileTest, RefusedJobDirectories) {
  // Only files: no database folder.
  std::ofstream(JobDir() + "/stray.txt") << "x";
  Outcome out = Collect({});
  EXPECT_NE(out.err.AsString().find("No Database directory found at job Dir Path [" + JobDir() +
                                    "]"),
            std::string::npos)
      << out.err.AsString();
  EXPECT_TRUE(out.logsProblem);
  EXPECT_EQ(out.dbCount, 0u);
  EXPECT_FALSE(FXFile::DoesFileExist(CollectPath()));

  // Components without logs, or of streams outside the job: no stream count.
  FreshJobDir();
  Component("db", "s", "A", "x", 0);
  StreamInfoFile("db", "other", {42}, 0);
  Component("db", "other", "A", "x", 2);
  out = Collect({1});
  EXPECT_NE(out.err.AsString().find("Stream count is empty At Path [" + JobDir() + "/db]"),
            std::string::npos)
      << out.err.AsString();
  EXPECT_FALSE(out.logsProblem);
  EXPECT_TRUE(out.validIds.empty());

  // A stream whose directory information does not read.
  FreshJobDir();
  Component("db", "s", "A", "x", 1);
  std::ofstream(JobDir() + "/db/s/StreamDirInfo.xml") << "garbage";
  out = Collect({});
  EXPECT_TRUE(out.err.IsError());
  EXPECT_TRUE(out.logsProblem);

  // A quit request stops the walk before the first entry.
  FreshJobDir();
  Component("db", "s", "A", "x", 1);
  std::atomic<bool> quit{true};
  helper_.SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t(&quit));
  out = Collect({});
  EXPECT_NE(out.err.AsString().find("Service shut down detected, Exiting"), std::string::npos);
  EXPECT_FALSE(FXFile::DoesFileExist(JobDir() + "/db/" + I2::JOB_COMMIT_FILE));

  // A job directory that does not exist.
  helper_.SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t());
  FreshJobDir();
  const std::string missing = JobDir() + "/missing";
  std::vector<unsigned int> ids, valid;
  uint32_t count = 0;
  bool problem = false;
  EXPECT_TRUE(helper_
                  .GenCollectFile(missing, 0, 0, 0, ids, valid, count, problem, false, false,
                                  false, true)
                  .IsError());
  EXPECT_FALSE(problem);
}

}  // namespace
}  // namespace shippingtest
