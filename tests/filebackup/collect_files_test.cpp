// Collect files of sweep paths: what the walk lists under each scan policy,
// the directories it keeps, scans and cleans, its counters and times, and
// how a restarted job keeps or remakes its collect files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "filebackup/backed_up_items.h"
#include "filebackup/collect_file_checks.h"
#include "filebackup/metadata_reader.h"
#include "filebackup_fixture.h"
#include "held_seams.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "runtime/log_writer.h"

namespace filebackuptest {
namespace {

// Writes to collect files: budget bytes, then a full disk.
class ShortWriteOs : public FXPosixOs {
 public:
  long budget = -1;
  int Open(const char* path, int flags, mode_t mode) override {
    const int fd = FXPosixOs::Open(path, flags, mode);
    if (std::strstr(path, "/collecttot") != nullptr) collectFd = fd;
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t len) override {
    if (fd != collectFd) return FXPosixOs::Write(fd, buffer, len);
    if (budget == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (budget > 0 && len > static_cast<size_t>(budget)) len = static_cast<size_t>(budget);
    if (budget > 0) budget -= static_cast<long>(len);
    return FXPosixOs::Write(fd, buffer, len);
  }
  int collectFd = -1;
};

// A policy that stops the scan at the file named "stop".
class StoppingPolicy : public I2::ScanCallbackHandler {
 public:
  I2::ScanReturnCode directoryCallback(const std::string&, const char*) override {
    return I2::SCAN_IGNORE;
  }
  I2::ScanReturnCode fileCallback(const std::string&, const char* name) override {
    return std::strcmp(name, "stop") == 0 ? I2::SCAN_ERROR : I2::SCAN_INCLUDE;
  }
};

class CollectFilesTest : public FileBackupTest {
 protected:
  std::string Sweep() const { return SweepPath(At("mnt/m")); }
  std::string Collect(int n = 1) const { return Sweep() + "/collecttot" + std::to_string(n) + ".txf"; }
  // The walk of the sweep path into collecttot1.txf by a job of appType.
  CZuError Scan(TestJob& job, I2::ScanCallbackHandlerPtr& policy) {
    return job.GenerateCollectFileForMountPath(Collect(), Sweep(), policy);
  }
  std::set<std::string> Under(const std::vector<std::string>& names) const {
    std::set<std::string> paths;
    for (const std::string& n : names) paths.insert(n.empty() ? Sweep() : Sweep() + "/" + n);
    return paths;
  }
  std::string Lines(const std::vector<std::string>& names) const {
    std::string text;
    for (const std::string& n : names) text += Sweep() + "/" + n + "\n";
    return text;
  }
  std::string Time(int64_t secondsAgo) const { return std::to_string(kNow - secondsAgo); }
};

// Plain files: every regular file is listed, also in the sweep root, but for
// ".tmp" and ".xml" files and the job framework's own files there.
TEST_F(CollectFilesTest, PlainFilesAreListedWithTheirCreateTimes) {
  MakeFile(Sweep() + "/arch_100.dmp", "12345");
  MakeFile(Sweep() + "/arch_50.dmp", "12");
  MakeFile(Sweep() + "/arch.dmp", "1");
  MakeFile(Sweep() + "/x.tmp");
  MakeFile(Sweep() + "/notes.xml", "<x/>");
  MakeFile(Sweep() + "/collecttot1_77.txf", "/etc/passwd\n");
  MakeFile(Sweep() + "/collecttot_1_77.restartinfo", "2");
  MakeFile(Sweep() + "/.collecttot1.txf.9.part", "/etc/passwd\n");
  MakeFile(Sweep() + "/sub/arch_70.dmp", "123");
  MakeFile(Sweep() + "/sub/a.xml", "not xml");
  MakeFile(Sweep() + "/sub2/y.tmp");
  auto job = Job(135);
  I2::ScanCallbackHandlerPtr policy;
  LogWriterTap tap;
  CZuError err = Scan(*job, policy);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(Slurp(Collect()), Lines({"arch.dmp", "arch_100.dmp", "arch_50.dmp", "sub/arch_70.dmp"}));
  EXPECT_EQ(std::filesystem::status(Collect()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(policy->filesAdded, 4);
  EXPECT_EQ(policy->totalBytes, 11);
  EXPECT_EQ(policy->earliestTime, 50);
  EXPECT_EQ(policy->latestTime, 100);
  EXPECT_EQ(policy->keptDirectories->members(), Under({"", "sub2"}));
  EXPECT_EQ(policy->scannedDirectories->members(), Under({"", "sub"}));
  EXPECT_EQ(tap.Count("Leaving out ["), 3u);
  EXPECT_EQ(tap.Count("Failed to unserialize xml file [" + Sweep() + "/sub/a.xml]"), 1u);
  EXPECT_EQ(tap.Count("Created collect file [" + Collect() + "] for mount path [" + Sweep() +
                      "] number of Files added =[4]"),
            1u);
  EXPECT_TRUE(There(Sweep() + "/sub2"));
}

TEST_F(CollectFilesTest, PlainFileCreateTimesByApplicationType) {
  const struct {
    int appType;
    const char* name;
    int64_t time;  // -1: the file's status-change time
    size_t failedLines;
  } cases[] = {
      {3, "db.1700.log", 1700, 0}, {3, "db.log", 0, 1},        {135, "arch_1600.dmp", 1600, 0},
      {135, "arch.dmp", 0, 0},     {37, "anything", -1, 0},    {62, "x", -1, 0},
      {103, "y.bin", -1, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Sweep());
    MakeFile(Sweep() + "/" + c.name, "abc");
    struct stat st {};
    ASSERT_EQ(::stat((Sweep() + "/" + c.name).c_str(), &st), 0);
    auto job = Job(c.appType);
    I2::ScanCallbackHandlerPtr policy;
    LogWriterTap tap;
    std::filesystem::remove(Collect());
    ASSERT_FALSE(Scan(*job, policy).IsError()) << c.name;
    const int64_t want = c.time == -1 ? st.st_ctime : c.time;
    EXPECT_EQ(policy->earliestTime, want) << c.name;
    EXPECT_EQ(policy->latestTime, want) << c.name;
    EXPECT_EQ(Slurp(Collect()), Lines({c.name}));
    EXPECT_EQ(tap.Count("Failed to fetch create time from file"), c.failedLines) << c.name;
  }
}

// MySQL dumps: files of timestamp folders; folders younger than two hours
// (or in the future) are kept, and a kept folder is never cleaned, even when
// empty; an empty old folder is.
TEST_F(CollectFilesTest, MySqlDumpsOfTimestampFolders) {
  MakeFile(Sweep() + "/x.dmp");
  MakeFile(Sweep() + "/notes.xml", "<x/>");
  MakeFile(Sweep() + "/" + Time(7200) + "/a.dmp", "aa", 1000);
  MakeFile(Sweep() + "/" + Time(7199) + "/b.dmp", "bbb", 3000);
  MakeFile(Sweep() + "/" + Time(-500) + "/c.dmp", "c", 2000);
  MakeFile(Sweep() + "/abc/z.dmp", "zzzz", 1500);
  MakeDir(Sweep() + "/" + Time(100));
  MakeDir(Sweep() + "/123abc");
  auto job = Job(104);
  I2::ScanCallbackHandlerPtr policy;
  LogWriterTap tap;
  ASSERT_FALSE(Scan(*job, policy).IsError());
  EXPECT_EQ(Slurp(Collect()), Lines({Time(7200) + "/a.dmp", Time(7199) + "/b.dmp",
                                     Time(-500) + "/c.dmp", "abc/z.dmp"}));
  EXPECT_EQ(policy->filesAdded, 4);
  EXPECT_EQ(policy->totalBytes, 10);
  EXPECT_EQ(policy->earliestTime, kNow - 7200);
  EXPECT_EQ(policy->latestTime, 3000);
  EXPECT_EQ(policy->keptDirectories->members(), Under({"", Time(7199), Time(100), Time(-500)}));
  EXPECT_EQ(policy->scannedDirectories->members(),
            Under({"", Time(7200), Time(7199), Time(-500)}));
  EXPECT_EQ(tap.Count("Folder [" + Sweep() + "/abc] is not a timestamp ignoring the same"), 1u);
  EXPECT_EQ(tap.Count("Ignoring files from Sweep Root directory"), 2u);
  EXPECT_TRUE(There(Sweep() + "/" + Time(100)));
  EXPECT_FALSE(There(Sweep() + "/123abc"));
  EXPECT_EQ(policy->toString(), std::to_string(kNow - 7200) + "###3000");
}

// A folder holding a file being written is kept; so is a young empty folder
// met last before a file of the sweep root.
TEST_F(CollectFilesTest, AFolderHoldingAFileBeingWrittenIsKept) {
  MakeFile(Sweep() + "/" + Time(9000) + "/part.tmp");
  MakeFile(Sweep() + "/" + Time(8000) + "/d.dmp");
  MakeDir(Sweep() + "/" + Time(50));
  MakeFile(Sweep() + "/zz.dmp");
  auto job = Job(104);
  I2::ScanCallbackHandlerPtr policy;
  ASSERT_FALSE(Scan(*job, policy).IsError());
  EXPECT_EQ(Slurp(Collect()), Lines({Time(8000) + "/d.dmp"}));
  EXPECT_TRUE(policy->keptDirectories->contains(Sweep() + "/" + Time(9000)));
  EXPECT_TRUE(There(Sweep() + "/" + Time(9000) + "/part.tmp"));
  EXPECT_TRUE(There(Sweep() + "/" + Time(50)));
}

TEST_F(CollectFilesTest, APolicyStopsTheScanWithItsErrorOrTheUnknownOne) {
  MakeFile(Sweep() + "/a");
  MakeFile(Sweep() + "/stop");
  for (const int code : {0, 1234}) {
    auto job = Job(104);
    StoppingPolicy policy;
    policy.job = job.get();
    policy.errorCode = code;
    policy.errorText = code != 0 ? "policy says no" : "";
    CZuError err = CZuDirectory::Walk(Sweep(), &policy, -1, true,
                                      I2::BackupFilesInLogManager::DirectoryWalker);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), code != 0 ? code : 774);
    EXPECT_NE(err.AsString().find(code != 0 ? "policy says no"
                                            : "Unknown Error during scan, please check the logs"),
              std::string::npos);
    EXPECT_EQ(policy.pendingEntries.size(), 1u);
  }
}

// A write cut short (a short count, then a full disk) ends the scan with 774;
// the lines before stay, whole.
TEST_F(CollectFilesTest, AWriteCutShortEndsTheScanAndKeepsTheEarlierLines) {
  MakeFile(Sweep() + "/" + Time(9000) + "/a.dmp");
  MakeFile(Sweep() + "/" + Time(9000) + "/b.dmp");
  MakeFile(Sweep() + "/" + Time(8999) + "/c.dmp");
  const std::string first = Sweep() + "/" + Time(9000) + "/a.dmp\n";
  auto job = Job(104);
  I2::ScanCallbackHandlerPtr policy;
  CZuError err;
  {
    ShortWriteOs os;
    os.budget = static_cast<long>(first.size() + 5);
    FXOsOverride use(os);
    err = Scan(*job, policy);
  }
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 774);
  EXPECT_NE(err.AsString().find("Failed to scan the path [" + Sweep() + "]"), std::string::npos) << err.AsString();
  EXPECT_EQ(Slurp(Collect()), first);
}

TEST_F(CollectFilesTest, MetadataFilesAreReadInNulEndedPieces) {
  MakeFile(At("empty.xml"), "");
  std::string text;
  CZuError err = I2::ReadFileIntoString(At("empty.xml"), text);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 774);
  EXPECT_NE(err.AsString().find("Empty metadata file"), std::string::npos);
  std::string content = std::string("ab") + '\0' + std::string(1020, 'x') + "tail";
  MakeFile(At("nul.xml"), content);
  text.clear();
  ASSERT_FALSE(I2::ReadFileIntoString(At("nul.xml"), text).IsError());
  EXPECT_EQ(text, "ab" + std::string("tail"));
  EXPECT_TRUE(I2::ReadFileIntoString(At("missing.xml"), text).IsError());
  EXPECT_TRUE(I2::IsFileEmpty(At("missing.xml")));
  EXPECT_TRUE(I2::IsFileEmpty(At("empty.xml")));
  EXPECT_FALSE(I2::IsFileEmpty(At("nul.xml")));
  EXPECT_TRUE(I2::IsXmlFile(CZuString("a.xml.gz")));
  EXPECT_FALSE(I2::IsXmlFile(CZuString("a.xm")));
}

class ScanRestartTest : public CollectFilesTest {
 protected:
  // A job's scan of the sweep paths.
  CZuError Generate(TestJob& job, const std::set<std::string>& paths) {
    return job.GenerateCollectFileForMountPaths(paths, kJob);
  }
  std::string Copy(const std::string& sweep, int n) const {
    return sweep + "/collecttot" + std::to_string(n) + "_77.txf";
  }
};

TEST_F(ScanRestartTest, ACopyWithAFinishedBackupIsRestoredWithoutAWalk) {
  const struct {
    std::string phase;
    bool restored;
    bool done;
    int recordPhase;
  } cases[] = {{"3###1###2\n", true, true, 3}, {"2", false, false, 2}, {"", false, false, 2}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(Sweep());
    MakeFile(Sweep() + "/" + Time(9000) + "/new.dmp");
    MakeFile(Copy(Sweep(), 1), "/old/line\n");
    if (!c.phase.empty()) MakeFile(Sweep() + "/collecttot_1_77.restartinfo", c.phase);
    auto job = Job(104);
    LogWriterTap tap;
    ASSERT_FALSE(Generate(*job, {Sweep()}).IsError()) << c.phase;
    ASSERT_EQ(job->Records().size(), 1u);
    const I2::DbLogsBkpCollectFileInfo& record = job->Records()[0];
    EXPECT_EQ(record.backupDone, c.done);
    EXPECT_EQ(record.phase, c.recordPhase);
    const std::string walked = Lines({Time(9000) + "/new.dmp"});
    EXPECT_EQ(Slurp(Collect()), c.restored ? "/old/line\n" : walked) << c.phase;
    EXPECT_EQ(Slurp(Copy(Sweep(), 1)), c.restored ? "/old/line\n" : walked);
    EXPECT_EQ(tap.Count("Backup completed for collectfile [" + Collect() + "] collectFile Phase =[3]"),
              c.done ? 1u : 0u);
    EXPECT_EQ(tap.Count("Restart context not present for collect file [" + Collect() + "]"),
              c.phase == "2" || c.phase.empty() ? 1u : 0u);
  }
}

// Without a job copy the sweep path is walked again, whatever the restart
// information says: an old collect file is replaced, and a finished phase
// stays in the record without marking it done.
TEST_F(ScanRestartTest, WithoutACopyTheSweepPathIsWalkedAgain) {
  MakeFile(Sweep() + "/" + Time(9000) + "/new.dmp");
  MakeFile(Collect(), "/old/line\n");
  MakeFile(Sweep() + "/collecttot_1_77.restartinfo", "3###1###2\n");
  auto job = Job(104);
  ASSERT_FALSE(Generate(*job, {Sweep()}).IsError());
  ASSERT_EQ(job->Records().size(), 1u);
  EXPECT_EQ(job->Records()[0].phase, 3);
  EXPECT_FALSE(job->Records()[0].backupDone);
  EXPECT_EQ(Slurp(Collect()), Lines({Time(9000) + "/new.dmp"}));
}

// A sweep path with only files being written makes no collect file and uses
// no number; a vanished one is skipped; the job's results get a copy.
TEST_F(ScanRestartTest, SweepPathsAreNumberedByTheCollectFilesTheyGive) {
  const std::string a = SweepPath(At("mnt/a"));
  const std::string b = SweepPath(At("mnt/b"));
  const std::string c = SweepPath(At("mnt/c"));
  const std::string gone = SweepPath(At("mnt/bb"));
  MakeFile(a + "/" + Time(9000) + "/x.tmp");
  MakeFile(b + "/" + Time(9000) + "/one.dmp");
  MakeFile(c + "/" + Time(9000) + "/two.dmp");
  ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "create", Root(), "--id", std::to_string(kJob), "--token",
                 "tok", "--client", ClientName(), "--backupset", kGuid}),
            0);
  auto job = Job(104);
  ASSERT_TRUE(job->RegisterClients("tok"));
  LogWriterTap tap;
  CZuError err = Generate(*job, {a, b, gone, c});
  ASSERT_FALSE(err.IsError()) << err.AsString();
  ASSERT_EQ(job->Records().size(), 2u);
  EXPECT_EQ(job->Records()[0].collectFile, b + "/collecttot1.txf");
  EXPECT_EQ(job->Records()[1].collectFile, c + "/collecttot2.txf");
  EXPECT_FALSE(There(a + "/collecttot1.txf"));
  EXPECT_EQ(tap.Count("Failed to get file size [" + a + "/collecttot1.txf]"), 0u)
      << "no collect file where nothing is new is no failure";
  EXPECT_EQ(tap.Count("Failed to access mount path [" + gone + "], moving to next mp"), 1u);
  EXPECT_EQ(Slurp(Copy(b, 1)), b + "/" + Time(9000) + "/one.dmp\n");
  EXPECT_EQ(Slurp(Copy(c, 2)), Slurp(c + "/collecttot2.txf"));
  const std::string results = MachineDir() + "/JobResults/77";
  EXPECT_EQ(Slurp(results + "/collecttot1.txf"), Slurp(b + "/collecttot1.txf"));
  EXPECT_EQ(Slurp(results + "/collecttot2.txf"), Slurp(c + "/collecttot2.txf"));
  EXPECT_EQ(std::filesystem::status(results).permissions(), std::filesystem::perms::owner_all);
  for (const std::string& file : {Copy(b, 1), results + "/collecttot1.txf"})
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  EXPECT_EQ(job->GetCollectFileCopyForJobId("/s", 2, 77), "/s/collecttot2_77.txf");
  EXPECT_EQ(tap.Count("Created [2] collect files"), 1u);
  // The job manager hears of the scan's counts once.
  EXPECT_EQ(Journal("update-info").size(), 1u);
}

// The first listing of one folder fails: at its opening or at its first read.
class FirstListingFailsOs : public FXPosixOs {
 public:
  FirstListingFailsOs(std::string folder, bool atOpen) : folder_(std::move(folder)), atOpen_(atOpen) {}
  DIR* OpenDir(const char* path) override {
    if (folder_ != path || listings_++ != 0) return FXPosixOs::OpenDir(path);
    if (atOpen_) {
      errno = EACCES;
      return nullptr;
    }
    failing_ = FXPosixOs::OpenDir(path);
    return failing_;
  }
  int ReadDir(DIR* dir, std::string* name, unsigned char* type, bool* end) override {
    if (dir != nullptr && dir == failing_) {
      errno = EIO;
      return -1;
    }
    return FXPosixOs::ReadDir(dir, name, type, end);
  }
  int CloseDir(DIR* dir) override {
    if (dir == failing_) failing_ = nullptr;
    return FXPosixOs::CloseDir(dir);
  }

 private:
  std::string folder_;
  bool atOpen_;
  int listings_ = 0;
  DIR* failing_ = nullptr;
};

// The number an earlier run gave a sweep path's collect file is read from
// its listing; a listing that fails is the scan's error, never "none
// recorded" (which would give the path another number).
TEST_F(ScanRestartTest, AFailedListingOfTheRestartInformationIsAnError) {
  MakeFile(Sweep() + "/" + Time(9000) + "/new.dmp");
  MakeFile(Sweep() + "/collecttot_2_77.restartinfo", "2");
  for (const bool atOpen : {true, false}) {
    auto job = Job(104);
    FirstListingFailsOs os(Sweep(), atOpen);
    CZuError err;
    {
      FXOsOverride seam(os);
      err = Generate(*job, {Sweep()});
    }
    ASSERT_TRUE(err.IsError()) << "listing failed at its " << (atOpen ? "opening" : "read");
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), atOpen ? EACCES : EIO) << err.AsString();
    EXPECT_NE(err.AsString().find("Failed to look for the restart information in [" + Sweep() + "]"),
              std::string::npos)
        << err.AsString();
    EXPECT_FALSE(There(Collect(1)));
    EXPECT_FALSE(There(Collect(2)));
  }
}

// What other jobs left in the sweep path: the job copy, restart information
// and records of backed-up items of a job the job manager ended go at the
// scan; a job still running there, or one it holds no state of, keeps them
// for its restart.
TEST_F(ScanRestartTest, TheFilesOfAJobThatEndedGoAtTheScanAndThoseOfOneThatMayRestartStay) {
  const auto create = [&](int64_t id) {
    ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "create", Root(), "--id", std::to_string(id), "--token",
                   "tok", "--client", ClientName(), "--backupset", kGuid, "--movers", "dm1"}),
              0);
  };
  create(88);
  create(99);
  ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "end", Root(), "--id", "88"}), 0);
  MakeFile(Sweep() + "/" + Time(9000) + "/new.dmp");
  std::map<int64_t, std::vector<std::string>> left;
  for (const int64_t id : {88, 99, 66}) {
    for (const std::string& name : {"collecttot2_" + std::to_string(id) + ".txf",
                                    "collecttot_2_" + std::to_string(id) + ".restartinfo"}) {
      MakeFile(Sweep() + "/" + name, "4");
      left[id].push_back(Sweep() + "/" + name);
    }
    std::string record;
    ASSERT_FALSE(I2::BackedUpItemsPath(id, 2, record).IsError());
    I2::BackedUpItems none;
    ASSERT_FALSE(none.Publish(record, Sweep()).IsError());
    left[id].push_back(record);
  }
  auto job = Job(104);
  LogWriterTap tap;
  CZuError err = Generate(*job, {Sweep()});
  ASSERT_FALSE(err.IsError()) << err.AsString();
  for (const std::string& path : left[88]) EXPECT_FALSE(There(path)) << path << " of ended job 88";
  for (const int64_t id : {99, 66})
    for (const std::string& path : left[id]) EXPECT_TRUE(There(path)) << path << " of job " << id;
  EXPECT_EQ(tap.Count("Removed [" + Sweep() + "/collecttot2_88.txf] of job [88], which has ended"),
            1u);
  ASSERT_EQ(job->Records().size(), 1u);
  EXPECT_TRUE(There(Copy(Sweep(), 1))) << "the scanning job's own copy";
}

// Job 88 ended at the job manager, cut off with a dump it backed up held
// in an earlier release's holding folder.
class EndedJobHoldTest : public ScanRestartTest {
 protected:
  void SetUp() override {
    ScanRestartTest::SetUp();
    CreateJob(88, true);
  }
  // Job 88's copy in sweep path a, beside a new dump, and its dump of b
  // (dump) held in its earlier-form folder there.
  void HoldCutOff(const std::string& a, const std::string& b, std::string& dump,
                  std::string& record) {
    const std::string folder = "/" + Time(9000);
    dump = b + folder + "/x.dmp";
    MakeFile(a + folder + "/new.dmp");
    MakeFile(a + "/collecttot2_88.txf", a + folder + "/old.dmp\n");
    HoldBackedUp(88, b, dump, b + "/.collecttot_held_88" + folder, record);
  }
  // A job's scan of a and b that does not settle b: job 88's copy goes,
  // its record of b stays.
  void ScanKeepingTheRecord(const std::string& a, const std::string& b,
                            const std::string& record) {
    auto job = Job(104);
    ASSERT_FALSE(Generate(*job, {a, b}).IsError());
    EXPECT_FALSE(There(a + "/collecttot2_88.txf")) << "the ended job's copy goes";
    EXPECT_TRUE(There(record)) << "the record of the path not settled stays";
  }
  // A job's scan of a and b, beside a new dump in b: job 88's record
  // settles its holding folder there, and the dump it backed up goes.
  void ScanSettlingTheHeldDump(const std::string& a, const std::string& b,
                               const std::string& dump) {
    MakeFile(CZuPath::GetParent(dump) + "/new.dmp");
    auto job = Job(104);
    LogWriterTap tap;
    ASSERT_FALSE(Generate(*job, {a, b}).IsError());
    EXPECT_EQ(tap.Count("Removed [" + dump + "], held by cut-off job [88]"), 1u);
    EXPECT_EQ(tap.Count("no record of the cut-off job says what it backed up"), 0u);
    EXPECT_FALSE(There(dump));
    EXPECT_FALSE(There(b + "/.collecttot_held_88"));
  }
};

// An ended job cut off with files in an earlier release's holding folder in
// one sweep path and its job copy in another, met first: its records of
// backed-up items settle the holding folder before the housekeeping of
// ended jobs removes them, so the dump it backed up is not put back to be
// backed up again; they stay while the folder holds anything.
TEST_F(EndedJobHoldTest, AnEndedJobsRecordsSettleItsHoldingFoldersInEveryPathFirst) {
  const std::string a = SweepPath(At("mnt/a"));
  const std::string b = SweepPath(At("mnt/b"));
  for (const bool leftHeld : {false, true}) {
    SCOPED_TRACE(leftHeld ? "an entry stays held" : "nothing stays held");
    const std::string folder = "/" + Time(9000);
    const std::string dump = b + folder + "/x.dmp";
    const std::string held = b + "/.collecttot_held_88" + folder;
    MakeFile(a + folder + "/new.dmp");
    MakeFile(b + folder + "/new.dmp");
    MakeFile(a + "/collecttot2_88.txf", a + folder + "/old.dmp\n");
    std::string record;
    HoldBackedUp(88, b, dump, held, record);
    if (leftHeld) MakeFile(held + "/y.dmp.name-taken", "held y");
    auto job = Job(104);
    LogWriterTap tap;
    ASSERT_FALSE(Generate(*job, {a, b}).IsError());
    EXPECT_FALSE(There(dump)) << "the dump backed up came back";
    EXPECT_EQ(Slurp(b + "/collecttot2.txf"), b + folder + "/new.dmp\n");
    EXPECT_EQ(tap.Count("Removed [" + dump + "], held by cut-off job [88]"), 1u);
    EXPECT_FALSE(There(a + "/collecttot2_88.txf")) << "the ended job's copy goes";
    EXPECT_EQ(There(record), leftHeld) << "its records stay while its holding folder does";
    EXPECT_EQ(There(held + "/y.dmp.name-taken"), leftHeld);
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    (void)I2::RemoveBackedUpItemRecords(88);
  }
}

// An ended job's records of a sweep path out of reach at a job stay: once
// the path is back, they settle its earlier-form holding folder there.
TEST_F(EndedJobHoldTest, AnEndedJobsRecordsOfAPathOutOfReachStayForItsHoldingFolder) {
  const std::string a = SweepPath(At("mnt/a"));
  const std::string b = SweepPath(At("mnt/b"));
  std::string dump;
  std::string record;
  HoldCutOff(a, b, dump, record);
  std::filesystem::rename(b, b + ".away");
  ScanKeepingTheRecord(a, b, record);
  std::filesystem::rename(b + ".away", b);
  ScanSettlingTheHeldDump(a, b, dump);
  (void)I2::RemoveBackedUpItemRecords(88);
}

// An ended job's records of a sweep path whose holding folders a job could
// not settle whole stay, as those of a path out of reach do: the next job
// settles the folder by them, and the dump backed up goes.
TEST_F(EndedJobHoldTest, AnEndedJobsRecordsOfAPathNotSettledWholeStayForItsHoldingFolder) {
  using Look = HoldingLookFailsOs::Look;
  const struct {
    const char* name;
    Look look;
  } rows[] = {{"its holding folders not listed", Look::kListing},
              {"its holding folder not opened", Look::kOpening},
              {"its record of held files not read", Look::kRecord}};
  const std::string a = SweepPath(At("mnt/a"));
  const std::string b = SweepPath(At("mnt/b"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dump;
    std::string record;
    HoldCutOff(a, b, dump, record);
    {
      HoldingLookFailsOs os(row.look, b, 88);
      FXOsOverride seam(os);
      ScanKeepingTheRecord(a, b, record);
    }
    ScanSettlingTheHeldDump(a, b, dump);
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    (void)I2::RemoveBackedUpItemRecords(88);
  }
}

// An ended job's records of a sweep path no longer among the job's paths
// (under none of the mount paths listed for the job) go with those of the
// paths it settled; those of a path given but out of reach stay, and so do
// those of a path under a listed mount path the job did not reach, or of
// any path while a listed mount path's real folder cannot be read.
TEST_F(EndedJobHoldTest, AnEndedJobsRecordsOfAPathNoLongerSweptGo) {
  const std::string a = SweepPath(At("mnt/a"));
  const std::string b = SweepPath(At("mnt/b"));
  const std::string dropped = SweepPath(At("mnt/c"));
  const struct {
    const char* name;
    std::vector<std::string> listed;  // the mount paths listed for the job
    bool droppedStays;
  } rows[] = {{"under no listed mount path", {}, false},
              {"under a listed mount path not reached", {At("mnt/c")}, true},
              {"a listed mount path's real folder unread", {At("mnt/gone")}, true}};
  const std::string folder = "/" + Time(9000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MakeFile(a + folder + "/new.dmp");
    MakeFile(a + "/collecttot2_88.txf", a + folder + "/old.dmp\n");
    std::map<std::string, std::string> records;
    int number = 0;
    for (const std::string& sweep : {a, b, dropped}) {
      ASSERT_FALSE(I2::BackedUpItemsPath(88, ++number, records[sweep]).IsError());
      I2::BackedUpItems items;
      items.Add(sweep + folder + "/old.dmp", BackedUpFileIdentity{});
      ASSERT_FALSE(items.Publish(records[sweep], sweep).IsError());
    }
    auto job = Job(104);
    for (const std::string& mount : row.listed) job->ScanInfo().mountPaths.push_back({9, mount});
    ASSERT_FALSE(Generate(*job, {a, b}).IsError());
    EXPECT_FALSE(There(a + "/collecttot2_88.txf")) << "the ended job's copy goes";
    EXPECT_FALSE(There(records[a])) << "the path settled";
    EXPECT_EQ(There(records[dropped]), row.droppedStays);
    EXPECT_TRUE(There(records[b])) << "the path given but out of reach";
    std::filesystem::remove_all(a);
    (void)I2::RemoveBackedUpItemRecords(88);
  }
}

// A job with nothing new fails its scan with 774, and says so without a
// failure line about the collect file its policy did not write.
TEST_F(ScanRestartTest, NoCollectFileAtAllIsAnError) {
  MakeFile(Sweep() + "/" + Time(9000) + "/x.tmp");
  auto job = Job(104);
  LogWriterTap tap;
  CZuError err = Generate(*job, {Sweep()});
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 774);
  EXPECT_NE(err.AsString().find("No collect files created"), std::string::npos);
  for (const LogWriterTap::Line& line : tap.Lines())
    EXPECT_TRUE(line.level > 0 || (line.text.find("Failed to get file size") == std::string::npos &&
                                   line.text.find("Failed to read the status of") ==
                                       std::string::npos))
        << line.level << " " << line.text;
  EXPECT_EQ(static_cast<uint32_t>(Generate(*job, {}).GetErrorCode()), 0x80070057u);
}

TEST_F(ScanRestartTest, AnApplicationWithoutAPolicyListsNothing) {
  MakeFile(Sweep() + "/a.dmp");
  for (const int appType : {0, 81, 999}) {
    auto job = Job(appType);
    LogWriterTap tap;
    CZuError err = Generate(*job, {Sweep()});
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 12) << appType;
    EXPECT_NE(err.AsString().find("Failed to allocate Scan handler"), std::string::npos);
    EXPECT_EQ(tap.Count("Yet to establish policy for unknown apptype [" + std::to_string(appType) +
                        "]"),
              1u);
    EXPECT_FALSE(There(Collect()));
  }
}

TEST_F(ScanRestartTest, SplitFilesHoldEveryLineOnce) {
  for (int i = 0; i < 7; ++i) MakeFile(Sweep() + "/" + Time(9000) + "/f" + std::to_string(i) + ".dmp");
  auto job = Job(104);
  ASSERT_FALSE(Generate(*job, {Sweep()}).IsError());
  ASSERT_FALSE(job->SplitCollectFiles(3, kJob).IsError());
  std::vector<std::string> lines;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Sweep())) {
    const std::string name = e.path().filename();
    if (name.rfind("splitcollect", 0) != 0) continue;
    ++files;
    std::istringstream in(Slurp(e.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  }
  EXPECT_EQ(files, 3u);
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& l : lines) joined += l;
  EXPECT_EQ(joined, Slurp(Collect()));
}

}  // namespace
}  // namespace filebackuptest
