// Dumps changed behind the file backup job's back after their backup and
// before its cleanup, beside a dump whose name is not UTF-8, and m2's sweep
// path moved away and replaced by a link to a folder outside the mount
// paths that holds files of the names the job uses, through lm-host: every
// file that left a mount path is in a closed archive file with the bytes it
// had, every changed file stays with its new bytes, m2's dumps stay in the
// folder scanned, nothing outside the mount paths is touched, the log names
// the path whose work was left and the job ends failed.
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
  const std::string m2 = Mount("m2") + "/TX_APP_DUMPS/" + archivejobtest::kBackupSet;
  const std::string m2Named = fs::canonical(m2).string();
  const std::string moved = Root() + "/moved";
  testsupport::WatchedFolder outside(Root() + "/outside", testsupport::JobFileNames(kJob));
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
    fs::rename(m2, moved);
    fs::create_directory_symlink(outside.Path(), m2);
  });
  WaitForEnd();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(archivejobtest::CountLines(journal, "status status=2"), 1u)
      << ::testing::PrintToString(journal);
  EXPECT_EQ(archivejobtest::CountLines(journal, filebackupjobtest::kDone), 0u);
  const std::vector<std::string> seen = outside.Seen();
  EXPECT_TRUE(seen.empty()) << "outside the mount paths: " << ::testing::PrintToString(seen);
  ExpectIndexLogsNameEveryItem();

  const std::map<std::string, std::string> onMedia = BackedUpBytes();
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("Skipping the cleanup of sweep path [" + m2Named + "]"), std::string::npos)
      << "the log says which path's work was left";
  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    ASSERT_EQ(onMedia.count(path), 1u) << "backed up";
    EXPECT_TRUE(onMedia.at(path) == bytes) << "the bytes it had at its backup";
    if (path.rfind(m2 + "/", 0) == 0) {
      EXPECT_TRUE(Read(moved + path.substr(m2.size())) == bytes) << "kept in the folder scanned";
      continue;
    }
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
