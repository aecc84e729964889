// Dump folders on a network share of each kind (bindfs: rename flags
// refused; rclone: links refused too and inode numbers changed by a rename;
// sshfs: SFTP), through lm-host: two file backup jobs each complete, put
// the dumps they found on media once with their bytes and remove them, the
// second backing up only what the agent wrote after the first; each job
// says once that it works without rename flags. Dumps changed on the
// share's server side (the folder behind the mount) after their backup,
// their size and modification time kept, where the share makes up their
// status-change time and inode number (sshfs, rclone) or serves a status
// cached before the change (bindfs, also with a minute's cache): they stay
// with their new bytes, named, and the next job backs them up with those
// bytes and removes them. Skipped, with its reason, where the machine
// offers no FUSE, the mount's program or its server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "filebackup_site.h"
#include "testsupport/changed_file.h"
#include "testsupport/share_mount.h"

namespace {

using archivejobtest::CountLines;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;
using testsupport::FileChange;
using testsupport::ShareKind;

class FileBackupOnAShare : public filebackupjobtest::FileBackupSiteTest,
                           public ::testing::WithParamInterface<testsupport::ShareKind> {
 protected:
  void SetUp() override {
    FileBackupSiteTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(Root() + "/m1.share");
    mount_ = std::make_unique<testsupport::ShareMount>(GetParam(), Root() + "/m1.share",
                                                       Mount("m1"), Root() + "/share");
    if (!mount_->Mounted()) GTEST_SKIP() << mount_->Reason();
  }
  void TearDown() override {
    // The host leaves the mount before it goes.
    if (host_ >= 0) Stop(host_);
    mount_.reset();
    FileBackupSiteTest::TearDown();
  }

  // How many times each item is in the job's closed archive files, and the
  // bytes it has there.
  void OnMedia(uint64_t jobId, std::map<std::string, int>& times,
               std::map<std::string, std::string>& bytes) {
    for (const SiteArchiveFile& file : Backups(jobId))
      for (const SiteArchiveItem& item : Items(file.afileId)) {
        ++times[item.path];
        bytes[item.path] = MediaBytes(file.afileId, item.dataOffset, item.size);
      }
  }
  // The path behind the mount of path (under m1).
  std::string ServerSide(const std::string& path) const {
    return Root() + "/m1.share" + path.substr(Mount("m1").size());
  }

  std::unique_ptr<testsupport::ShareMount> mount_;
};

TEST_P(FileBackupOnAShare, TwoJobsRemoveWhatTheyBackedUpOnce) {
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  ASSERT_FALSE(Agent("m1", 3, "1800000000").empty());
  const std::map<std::string, std::string> first = Files(Mount("m1"));
  RunJob(3);
  CreateJob(kJob + 1, kToken);
  ASSERT_FALSE(Agent("m1", 3, "1800000100").empty());
  const std::map<std::string, std::string> second = Files(Mount("m1"));
  Submit(3, kJob + 1);
  WaitForEnd(kJob + 1);

  for (const auto& [job, written] : {std::pair{kJob, first}, std::pair{kJob + 1, second}}) {
    SCOPED_TRACE(job);
    const std::vector<std::string> journal = Journal(job);
    EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
    EXPECT_EQ(CountLines(journal, "pending-cause"), 0u) << ::testing::PrintToString(journal);
    ASSERT_EQ(written.size(), 6u);
    std::map<std::string, int> times;
    std::map<std::string, std::string> bytes;
    OnMedia(job, times, bytes);
    EXPECT_EQ(times.size(), written.size()) << "only the dumps it found";
    for (const auto& [path, text] : written) {
      SCOPED_TRACE(path);
      EXPECT_EQ(times[path], 1) << "on media once";
      EXPECT_TRUE(bytes[path] == text) << "with the bytes it had";
      EXPECT_FALSE(std::filesystem::exists(path)) << "removed";
    }
  }
  EXPECT_TRUE(Files(Mount("m1")).empty()) << "nothing left, nothing held";
  const std::string logs = ServiceLogs();
  EXPECT_EQ(logs.find("Unable to delete"), std::string::npos);
  size_t said = 0;
  for (size_t at = 0; (at = logs.find("refuses rename flags", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 2u) << "once per job and sweep path";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileBackupOnAShare, ::testing::ValuesIn(testsupport::kShareKinds),
                         [](const ::testing::TestParamInfo<testsupport::ShareKind>& info) {
                           return std::string(testsupport::ShareKindName(info.param));
                         });

class FileBackupChangedOnAShare : public FileBackupOnAShare {};

TEST_P(FileBackupChangedOnAShare, DumpsChangedBehindTheMountStayUntilTheNextJobBacksThemUp) {
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  ASSERT_FALSE(Agent("m1", 3, "1800000000").empty());
  const std::map<std::string, std::string> before = Files(Mount("m1"));
  ASSERT_EQ(before.size(), 6u);
  std::map<std::string, FileChange> changes;
  for (const FileChange change : {FileChange::kRewriteInPlace, FileChange::kRenameOver})
    for (const auto& [path, bytes] : before)
      if (!bytes.empty() && changes.count(path) == 0) {
        changes[path] = change;
        break;
      }
  ASSERT_EQ(changes.size(), 2u);

  HoldTheArchiveIndexStep();
  Submit(3);
  std::map<std::string, std::string> changedTo;
  HoldAfterTheBackup(kJob, 1, [&] {
    for (const auto& [path, change] : changes) {
      testsupport::ChangeAfterBackup(ServerSide(path), change);
      changedTo[path] = Read(ServerSide(path));
    }
  });
  WaitForEnd();
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  const std::string logs = ServiceLogs();
  for (const auto& [path, change] : changes) {
    SCOPED_TRACE(path + ": " + testsupport::FileChangeName(change));
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "changed after its backup, removed: its new bytes are lost";
      continue;
    }
    EXPECT_TRUE(Read(path) == changedTo.at(path)) << "it stays with its new bytes";
    EXPECT_NE(logs.find("Keeping [" + path + "]: it is not the file that was backed up"),
              std::string::npos);
  }

  CreateJob(kJob + 1, kToken);
  Submit(3, kJob + 1);
  WaitForEnd(kJob + 1);
  EXPECT_EQ(CountLines(Journal(kJob + 1), kDone), 1u)
      << ::testing::PrintToString(Journal(kJob + 1));
  std::map<std::string, int> times;
  std::map<std::string, std::string> first;
  std::map<std::string, std::string> second;
  OnMedia(kJob, times, first);
  OnMedia(kJob + 1, times, second);
  EXPECT_EQ(second.size(), changes.size()) << "the next job backs up the kept dumps alone";
  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(first[path] == bytes) << "the first job has the bytes it read";
    EXPECT_FALSE(std::filesystem::exists(path)) << "removed";
    const auto changed = changes.find(path);
    if (changed == changes.end()) {
      EXPECT_EQ(times[path], 1) << "on media once";
      continue;
    }
    SCOPED_TRACE(testsupport::FileChangeName(changed->second));
    EXPECT_TRUE(second[path] == changedTo.at(path)) << "the next job has its new bytes";
  }
  EXPECT_TRUE(Files(Mount("m1")).empty()) << "nothing left, nothing held";
  EXPECT_EQ(ServiceLogs().find("Unable to delete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileBackupChangedOnAShare,
                         ::testing::Values(ShareKind::kBindfs, ShareKind::kBindfsCached,
                                           ShareKind::kRclone, ShareKind::kSshfs),
                         [](const ::testing::TestParamInfo<ShareKind>& info) {
                           return std::string(testsupport::ShareKindName(info.param));
                         });

}  // namespace
