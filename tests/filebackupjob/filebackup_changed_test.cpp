// Dumps changed behind the file backup job's back after their backup and
// before its cleanup, beside a dump whose name is not UTF-8, through
// lm-host: every file that left a mount path is in a closed archive file
// with the bytes it had, every changed file stays with its new bytes,
// nothing outside the mount paths is touched, and the job reports
// completion once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "filebackup_site.h"
#include "testsupport/changed_file.h"
#include "testsupport/watched_folder.h"

namespace {

using archivejobtest::Read;
using filebackupjobtest::kJob;
using testsupport::FileChange;

namespace fs = std::filesystem;

class FileBackupChanged : public filebackupjobtest::FileBackupSiteTest {};

TEST_F(FileBackupChanged, DumpsChangedAfterTheirBackupStayAndWhatLeftIsOnMedia) {
  const std::string folder = Agent("m1", 3);
  ASSERT_FALSE(Agent("m2", 3).empty());
  std::ofstream(folder + "/\xFF\xFE.sql", std::ios::binary) << "a dump named by bytes";
  std::map<std::string, std::string> before = Files(Mount("m1"));
  before.merge(Files(Mount("m2")));
  std::map<std::string, FileChange> changes;
  for (const FileChange change :
       {FileChange::kRenameOver, FileChange::kRewriteInPlace, FileChange::kTruncate})
    for (const auto& [path, bytes] : before)
      if (path.rfind(folder + "/", 0) == 0 && bytes.size() > 1 && changes.count(path) == 0) {
        changes[path] = change;
        break;
      }
  ASSERT_EQ(changes.size(), 3u);
  testsupport::WatchedFolder outside(Root() + "/outside");
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written

  HoldTheArchiveIndexStep();
  Submit(3);
  std::map<std::string, std::string> changedTo;
  HoldAfterTheBackup(kJob, 2, [&] {
    for (const auto& [path, change] : changes) {
      testsupport::ChangeAfterBackup(path, change);
      changedTo[path] = Read(path);
    }
  });
  WaitForEnd();
  ExpectReported();
  const std::vector<std::string> seen = outside.Seen();
  EXPECT_TRUE(seen.empty()) << "outside the mount paths: " << ::testing::PrintToString(seen);
  ExpectIndexLogsNameEveryItem();

  const std::map<std::string, std::string> onMedia = BackedUpBytes();
  const std::string logs = ServiceLogs();
  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    ASSERT_EQ(onMedia.count(path), 1u) << "backed up";
    EXPECT_TRUE(onMedia.at(path) == bytes) << "the bytes it had at its backup";
    const auto changed = changes.find(path);
    if (changed == changes.end()) {
      EXPECT_FALSE(fs::exists(path)) << "removed once on media";
      continue;
    }
    SCOPED_TRACE(testsupport::FileChangeName(changed->second));
    ASSERT_TRUE(fs::exists(path)) << "changed after its backup: it stays";
    EXPECT_TRUE(Read(path) == changedTo.at(path)) << "with its new bytes";
    EXPECT_NE(logs.find("Keeping [" + path + "]: it is not the file that was backed up"),
              std::string::npos);
  }
}

}  // namespace
