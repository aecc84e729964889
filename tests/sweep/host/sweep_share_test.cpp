// A sweep path on a network share of each kind (bindfs: rename flags
// refused; rclone: links refused too and inode numbers changed by a rename;
// sshfs: SFTP, where a folder listed again through one open descriptor
// lists nothing once it changed), through lm-host:
// - on both roads (m1's logs listed by loginfo.db rows, or by m1's
//   directory): two sweeps each complete, every log they found has one
//   history row and its bytes on media and leaves the disk with its .xml
//   (and its row), nothing is held, and each job says once that it works
//   without rename flags;
// - a files-only sweep during a restore and after it: while the database's
//   marker is fresh, every log swept becomes its restore copy beside its
//   .xml; once the marker is four days old, the next sweep deletes it, and
//   the copies go with their .xml as the log they were backed up as;
// - files-only, logs changed on the share's server side (the folder behind
//   the mount) after their backup, their size and modification time kept,
//   where the share makes up their status-change time and inode number
//   (sshfs, rclone) or serves a status cached before the change (bindfs,
//   also with a minute's cache): they stay with their new bytes and their
//   .xml, named, and every other log goes once with one history row.
// The same sweeps on rclone in writes mode, where logs laid through the
// mount reach the folder behind it (and get other inode numbers) seconds
// after the agent closed them: swept at once, while the sweep holds them,
// swept at once and looked at again by a sweep that finds nothing new, and
// restore copies made before their write-back and deleted after it.
// Skipped, with its reason, where the machine offers no FUSE, the mount's
// program or its server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sweep_site.h"
#include "testsupport/changed_file.h"
#include "testsupport/share_mount.h"
#include "testsupport/wait_until.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;
using testsupport::FileChange;
using testsupport::ShareKind;

namespace fs = std::filesystem;

constexpr int64_t kDaySecs = 86400;

// m1's sweep path on a share of the kind Kind() names.
class SweepOnAShare : public SweepSiteTest {
 protected:
  virtual ShareKind Kind() const = 0;

  void SetUp() override {
    SweepSiteTest::SetUp();
    if (HasFatalFailure()) return;
    // The sweep path goes on the mount, which wants an empty folder.
    fs::remove_all(Mount("m1") + "/TX_APP_DUMPS");
    fs::create_directories(Root() + "/m1.share");
    mount_ = std::make_unique<testsupport::ShareMount>(Kind(), Root() + "/m1.share", Mount("m1"),
                                                       Root() + "/share");
    if (!mount_->Mounted()) GTEST_SKIP() << mount_->Reason();
    fs::create_directories(SweepPath("m1"));
    SetSite("Platform", "DebugLevel", "1");
    RestartHost();  // so that level-1 lines are written
  }
  void TearDown() override {
    // The host leaves the mount before it goes.
    if (host_ >= 0) Stop(host_);
    mount_.reset();
    SweepSiteTest::TearDown();
  }

  // Runs job jobId (made first unless it is kJob) to its end: it completes.
  void Sweep(uint64_t jobId) {
    if (jobId != kJob) CreateJob(jobId, kToken);
    Submit(81, jobId);
    WaitForEnd(jobId);
    const std::vector<std::string> journal = Journal(jobId);
    EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  }

  // Runs job kJob to its end, running whileHeld once the backup has read
  // every log (the close of its archive file held): it completes.
  void SweepHeldAtItsClose(const std::function<void()>& whileHeld) {
    HoldArchiveFileCloses();
    Submit(81);
    EXPECT_NE(HoldTheBackupAtItsClose(kJob, whileHeld), 0u);
    WaitForEnd();
    const std::vector<std::string> journal = Journal(kJob);
    EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  }

  // The path behind the mount of path (under m1).
  std::string ServerSide(const std::string& path) const {
    return Root() + "/m1.share" + path.substr(Mount("m1").size());
  }

  // Waits until every file of files lies behind the mount with its bytes:
  // at once, but where the share writes files back after their close.
  void WaitForTheWriteBack(const std::map<std::string, std::string>& files) {
    testsupport::WaitUntil(
        [&] {
          for (const auto& [path, bytes] : files)
            if (!(Read(ServerSide(path)) == bytes)) return false;
          return true;
        },
        testsupport::kWaitGuard, "the files laid through the mount behind it",
        std::chrono::milliseconds(100));
  }

  // Nothing of a holding folder or of a job is left in m1's sweep path.
  void ExpectNothingHeldOrLeft() {
    for (const auto& entry : fs::directory_iterator(SweepPath("m1")))
      EXPECT_NE(entry.path().filename().string().rfind(".collecttot_held_", 0), 0u)
          << "held: " << entry.path();
    EXPECT_TRUE(JobLeftovers("m1").empty()) << ::testing::PrintToString(JobLeftovers("m1"));
  }

  std::unique_ptr<testsupport::ShareMount> mount_;
};

// The share's kind, and whether m1's logs have loginfo.db rows.
class SweepOnEachRoad : public SweepOnAShare,
                        public ::testing::WithParamInterface<std::tuple<ShareKind, bool>> {
 protected:
  ShareKind Kind() const override { return std::get<0>(GetParam()); }
};

// Two sweeps of logs laid just before them, then a third once every log
// lies behind the mount: a log a share had not written back when a sweep
// read it (its times moving under the read) stays for a later sweep, never
// for good, and each is reported once.
TEST_P(SweepOnEachRoad, SweepsRemoveWhatTheyBackedUpOnceWithOneHistoryRowPerLog) {
  const bool rows = std::get<1>(GetParam());
  if (rows) {
    ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  }
  std::map<std::string, uint64_t> sweptBy;
  std::map<std::string, std::string> before;
  for (const uint64_t job : {kJob, kJob + 1, kJob + 2}) {
    const int first = job == kJob ? 1 : job == kJob + 1 ? 5 : 9;
    for (int n = first; n < first + 4; ++n)
      sweptBy[AddLog("m1", "HR", n, 4096 + 512 * n, {}, rows)] = job;
    before.merge(SweptFolders());
    if (job == kJob + 2) {
      std::map<std::string, std::string> laid;
      for (const auto& [bak, by] : sweptBy)
        if (fs::exists(bak)) laid[bak] = before.at(bak);
      WaitForTheWriteBack(laid);
    }
    Sweep(job);
  }

  const std::vector<HistoryRow> history = History();
  EXPECT_EQ(history.size(), laid_.size()) << "one history row per log";
  const RowsByLog byLog = ByLog(history);
  for (const auto& [bak, job] : sweptBy) {
    ExpectSweptOnce(bak, before, byLog, job);
    EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak))) << bak;
  }
  if (rows) {
    EXPECT_TRUE(AgentRows("m1").empty()) << "the rows went with their files";
  }
  EXPECT_TRUE(LogFiles({"m1"}).empty()) << "nothing left";
  ExpectNothingHeldOrLeft();
  const std::string logs = ServiceLogs();
  size_t said = 0;
  for (size_t at = 0; (at = logs.find("refuses rename flags", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 3u) << "once per job and sweep path";
}

std::string KindAndRoad(const ::testing::TestParamInfo<std::tuple<ShareKind, bool>>& info) {
  return std::string(testsupport::ShareKindName(std::get<0>(info.param))) +
         (std::get<1>(info.param) ? "LogInfoDb" : "FilesOnly");
}

std::string KindName(const ::testing::TestParamInfo<ShareKind>& info) {
  return testsupport::ShareKindName(info.param);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SweepOnEachRoad,
    ::testing::Combine(::testing::ValuesIn(testsupport::kShareKinds), ::testing::Bool()),
    KindAndRoad);
INSTANTIATE_TEST_SUITE_P(WriteBack, SweepOnEachRoad,
                         ::testing::Combine(::testing::Values(ShareKind::kRcloneWriteBack),
                                            ::testing::Bool()),
                         KindAndRoad);

class RestoreOnAShare : public SweepOnAShare, public ::testing::WithParamInterface<ShareKind> {
 protected:
  ShareKind Kind() const override { return GetParam(); }
};

TEST_P(RestoreOnAShare, RestoreCopiesAreMadeWhileTheMarkerIsFreshAndGoWithTheirXmlOnceItIsStale) {
  const std::string marker = SweepPath("m1") + "/hr_1.rmf";
  Marker("m1", "hr_1", 600);
  // Two logs a sweep: the marker is looked for again after a log was
  // renamed in the folder.
  std::map<std::string, uint64_t> sweptBy;
  std::map<std::string, std::string> before;
  for (const uint64_t job : {kJob, kJob + 1}) {
    const int first = job == kJob ? 1 : 3;
    std::map<std::string, std::string> laid;
    for (int n = first; n < first + 2; ++n) {
      const std::string bak = AddLog("m1", "HR", n, 4096 + 512 * n);
      sweptBy[bak] = job;
      laid[bak] = Read(bak);
    }
    before.merge(SweptFolders());
    // A log is proven by the bytes of its renaming's read only once the
    // share has written it back.
    WaitForTheWriteBack(laid);
    Sweep(job);
  }
  for (const auto& [bak, job] : sweptBy) {
    SCOPED_TRACE(bak);
    EXPECT_FALSE(fs::exists(bak));
    ASSERT_TRUE(fs::exists(bak + ".txf")) << "kept as its restore copy";
    EXPECT_TRUE(Read(bak + ".txf") == before.at(bak));
    EXPECT_TRUE(fs::exists(XmlOf(bak)) && Read(XmlOf(bak)) == before.at(XmlOf(bak)))
        << "its .xml unchanged";
  }
  ASSERT_TRUE(fs::exists(marker)) << "a fresh marker stays";
  std::map<std::string, std::string> copies;
  for (const auto& [bak, job] : sweptBy) copies[bak + ".txf"] = before.at(bak);
  WaitForTheWriteBack(copies);

  // The restore ended: its marker is four days old when a fifth log comes.
  Marker("m1", "hr_1", 4 * kDaySecs);
  const uint64_t after = kJob + 2;
  const std::string fifth = AddLog("m1", "HR", 5, 8192);
  sweptBy[fifth] = after;
  before.merge(SweptFolders());
  WaitForTheWriteBack({{fifth, before.at(fifth)}});
  Sweep(after);

  EXPECT_FALSE(fs::exists(marker)) << "the stale marker goes";
  const std::vector<HistoryRow> history = History();
  EXPECT_EQ(history.size(), laid_.size()) << "one history row per log";
  const RowsByLog byLog = ByLog(history);
  for (const auto& [bak, job] : sweptBy) ExpectSweptOnce(bak, before, byLog, job);
  EXPECT_TRUE(LogFiles({"m1"}).empty())
      << "the copies went with their .xml: " << ::testing::PrintToString(LogFiles({"m1"}));
  ExpectNothingHeldOrLeft();
  EXPECT_EQ(ServiceLogs().find("it changed after its backup"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestoreOnAShare, ::testing::ValuesIn(testsupport::kShareKinds),
                         KindName);
INSTANTIATE_TEST_SUITE_P(WriteBack, RestoreOnAShare,
                         ::testing::Values(ShareKind::kRcloneWriteBack), KindName);

class SweepChangedOnAShare : public SweepOnAShare, public ::testing::WithParamInterface<ShareKind> {
 protected:
  ShareKind Kind() const override { return GetParam(); }
};

TEST_P(SweepChangedOnAShare, LogsChangedBehindTheMountStayWithTheirXmlAndTheRestGoOnce) {
  std::vector<std::string> m1;
  for (int n = 1; n <= 4; ++n) m1.push_back(AddLog("m1", "HR", n, 4096 + 512 * n));
  const std::map<std::string, FileChange> changes = {{m1[0], FileChange::kRenameOver},
                                                     {m1[1], FileChange::kRewriteInPlace}};
  const std::map<std::string, std::string> before = SweptFolders();
  std::map<std::string, std::string> changedTo;
  SweepHeldAtItsClose([&] {
    for (const auto& [bak, change] : changes) {
      testsupport::ChangeAfterBackup(ServerSide(bak), change);
      changedTo[bak] = Read(ServerSide(bak));
    }
  });

  const std::vector<HistoryRow> history = History();
  EXPECT_EQ(history.size(), laid_.size()) << "one history row per log";
  const RowsByLog byLog = ByLog(history);
  const std::string logs = ServiceLogs();
  for (const auto& [bak, log] : laid_) {
    SCOPED_TRACE(bak);
    ExpectSweptOnce(bak, before, byLog);  // the bytes it had at its backup
    const auto changed = changes.find(bak);
    if (changed == changes.end()) {
      EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak)) || fs::exists(bak + ".txf"));
      continue;
    }
    SCOPED_TRACE(testsupport::FileChangeName(changed->second));
    if (!fs::exists(bak)) {
      ADD_FAILURE() << "changed after its backup, removed: its new bytes are lost";
      continue;
    }
    EXPECT_TRUE(Read(bak) == changedTo.at(bak)) << "it stays with its new bytes";
    EXPECT_TRUE(Read(XmlOf(bak)) == before.at(XmlOf(bak))) << "and its .xml";
    EXPECT_FALSE(fs::exists(bak + ".txf"));
    EXPECT_NE(logs.find("Keeping [" + bak + "] and its xml: it changed after its backup"),
              std::string::npos);
  }
  ExpectNothingHeldOrLeft();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SweepChangedOnAShare,
                         ::testing::Values(ShareKind::kBindfs, ShareKind::kBindfsCached,
                                           ShareKind::kRclone, ShareKind::kSshfs),
                         KindName);

// Whether m1's logs have loginfo.db rows, on rclone in writes mode.
class WriteBackOnEachRoad : public SweepOnAShare, public ::testing::WithParamInterface<bool> {
 protected:
  ShareKind Kind() const override { return ShareKind::kRcloneWriteBack; }

  // Four logs of HR in m1 through the mount (with their rows on the
  // loginfo.db road): the sweep folders as they were laid.
  std::map<std::string, std::string> LayLogs() {
    if (GetParam()) {
      EXPECT_EQ(SqlAgent("m1", {"init"}), 0);
    }
    for (int n = 1; n <= 4; ++n) AddLog("m1", "HR", n, 4096 + 512 * n, {}, GetParam());
    return SweptFolders();
  }
  // Every log laid has one history row of job kJob with the bytes it had
  // (before) and left the disk with its .xml (and its row); nothing held.
  void ExpectEveryLogSweptOnceAndGone(const std::map<std::string, std::string>& before) {
    const std::vector<HistoryRow> history = History();
    EXPECT_EQ(history.size(), laid_.size()) << "one history row per log";
    const RowsByLog byLog = ByLog(history);
    for (const auto& [bak, log] : laid_) ExpectSweptOnce(bak, before, byLog);
    EXPECT_TRUE(LogFiles({"m1"}).empty())
        << "every log went with its .xml: " << ::testing::PrintToString(LogFiles({"m1"}));
    if (GetParam()) {
      EXPECT_TRUE(AgentRows("m1").empty()) << "the rows went with their files";
    }
    ExpectNothingHeldOrLeft();
  }
};

TEST_P(WriteBackOnEachRoad, LogsWrittenBackWhileTheSweepHoldsThemGoOnceWithOneHistoryRowEach) {
  const std::map<std::string, std::string> before = LayLogs();
  std::map<std::string, std::string> laidFiles;
  for (const auto& [bak, log] : laid_)
    for (const std::string& file : {bak, XmlOf(bak)}) laidFiles[file] = before.at(file);
  SweepHeldAtItsClose([&] { WaitForTheWriteBack(laidFiles); });

  ExpectEveryLogSweptOnceAndGone(before);
  EXPECT_EQ(ServiceLogs().find("it changed after its backup"), std::string::npos);
}

// Logs laid through the mount and swept at once, before the share wrote
// them back: the sweep keeps them for now. The next sweep finds nothing new
// (no log laid, no loginfo.db row), and still removes every one of them
// once it lies behind the mount, with no second history row.
TEST_P(WriteBackOnEachRoad, LogsKeptForNowGoAtTheNextSweepThatFindsNothingNew) {
  const std::map<std::string, std::string> before = LayLogs();
  Sweep(kJob);
  std::map<std::string, std::string> kept;
  for (const auto& [bak, log] : laid_)
    for (const std::string& file : {bak, XmlOf(bak)})
      if (fs::exists(file)) kept[file] = before.at(file);
  // Each log removed at once went whole; the ones kept wait for the share.
  for (const auto& [bak, log] : laid_) EXPECT_EQ(kept.count(bak), kept.count(XmlOf(bak))) << bak;
  RecordProperty("KeptForNow", static_cast<int>(kept.size() / 2));
  WaitForTheWriteBack(kept);
  Sweep(kJob + 1);

  ExpectEveryLogSweptOnceAndGone(before);
}

INSTANTIATE_TEST_SUITE_P(Roads, WriteBackOnEachRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LogInfoDb") : std::string("FilesOnly");
                         });

}  // namespace
}  // namespace sweephosttest
