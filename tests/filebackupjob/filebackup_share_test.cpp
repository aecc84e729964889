// Dump folders on a network share of each kind (bindfs: rename flags
// refused; rclone: links refused too and inode numbers changed by a rename;
// sshfs: SFTP), through lm-host: two file backup jobs each complete, put
// the dumps they found on media once with their bytes and remove them, the
// second backing up only what the agent wrote after the first; each job
// says once that it works without rename flags. Skipped, with its reason,
// where the machine offers no FUSE, the mount's program or its server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "filebackup_site.h"
#include "testsupport/share_mount.h"

namespace {

using archivejobtest::CountLines;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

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

}  // namespace
