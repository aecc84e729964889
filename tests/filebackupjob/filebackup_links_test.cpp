// The file backup job against links inside a mount path: with m1's
// "TX_APP_DUMPS", or its backup-set folder below it, a link to a folder
// outside every mount path, nothing outside is read, written or deleted (the
// outside folder is watched byte for byte), m1 is skipped with a line naming
// the link and m2, itself registered through a link, is backed up and
// cleaned as ever.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "filebackup_site.h"
#include "testsupport/file_text.h"
#include "testsupport/file_tree.h"

namespace {

using archivejobtest::kBackupSet;
using filebackupjobtest::kJob;

namespace fs = std::filesystem;

class FileBackupLinks : public filebackupjobtest::FileBackupSiteTest,
                        public ::testing::WithParamInterface<std::string> {
 protected:
  // Every entry under dir (links not followed): its kind and bytes, or a
  // link's target.
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string path = entry.path().string();
      if (entry.is_symlink())
        tree[path] = "link " + fs::read_symlink(entry.path()).string();
      else if (entry.is_regular_file())
        tree[path] = "file " + archivejobtest::Read(path);
      else
        tree[path] = "folder";
    }
    return tree;
  }
  // Moves mount/relative outside the mount paths and puts a link to it in
  // its place: the outside folder.
  std::string LinkOut(const std::string& mount, const std::string& relative) {
    const std::string inside = Mount(mount) + "/" + relative;
    const std::string outside = Root() + "/outside";
    fs::rename(inside, outside);
    fs::create_directory_symlink(outside, inside);
    return outside;
  }
};

TEST_P(FileBackupLinks, ALinkInAMountPathTakesNothingOutsideAndTheRestIsBackedUp) {
  const std::string placement = GetParam();
  ASSERT_FALSE(Agent("m1", 3).empty());
  const std::string outside = LinkOut("m1", placement);
  // m2 registered through a link: its real folder is swept.
  fs::rename(Mount("m2"), Root() + "/m2real");
  fs::create_directory_symlink(Root() + "/m2real", Mount("m2"));
  const std::string folder = Agent("m2", 3);
  ASSERT_FALSE(folder.empty());
  const std::string real = fs::canonical(folder).string();
  const std::map<std::string, std::string> before = Files(real);
  ASSERT_EQ(before.size(), 6u);
  const std::map<std::string, std::string> watched = Tree(outside);

  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  RunJob(3);
  ExpectReported();
  EXPECT_EQ(Tree(outside), watched) << "nothing outside read into media, written or deleted";
  EXPECT_NE(ServiceLogs().find("[" + Mount("m1") + "/" + placement + "] is a symbolic link"),
            std::string::npos)
      << "a line names the link";
  const std::vector<SiteArchiveFile> backups = Backups();
  ASSERT_EQ(backups.size(), 1u) << "m2's collect file only";
  std::map<std::string, std::string> taken;
  for (const SiteArchiveItem& item : Items(backups[0].afileId))
    taken[item.path] = MediaBytes(backups[0].afileId, item.dataOffset, item.size);
  EXPECT_EQ(taken, before) << "m2's files, by their real paths, byte for byte";
  for (const auto& [path, text] : before) EXPECT_FALSE(fs::exists(path)) << path;
}

// The backup-set folder moved away once its dumps are read and a link to an
// outside folder put in its place: the job writes, renames and removes none
// of its own files through the link (the outside folder holds files of the
// names the job uses and is watched with identities), keeps the dumps,
// writes its restart information into the folder it scanned, says which
// path's work it left and ends failed.
class FileBackupSwap : public filebackupjobtest::FileBackupSiteTest {};

TEST_F(FileBackupSwap, ASweepPathSwappedForALinkAfterTheBackupLeadsNothingThroughIt) {
  const std::string folder = Agent("m1", 3);
  ASSERT_FALSE(folder.empty());
  const std::map<std::string, std::string> dumps = Files(fs::canonical(folder).string());
  ASSERT_FALSE(dumps.empty());
  const std::string sweepPath =
      fs::canonical(Mount("m1")).string() + "/TX_APP_DUMPS/" + kBackupSet;
  const std::string outside = Root() + "/outside";
  fs::create_directory(outside);
  const std::string job = std::to_string(kJob);
  for (const std::string& name :
       {std::string("collecttot1.txf"), "collecttot1_" + job + ".txf", "collecttot_1_" + job + ".restartinfo"})
    testsupport::WriteFileInPlace(outside + "/" + name, "the outside folder's own " + name);
  const std::map<std::string, std::string> watched = testsupport::WatchedTree(outside);
  const std::string moved = Root() + "/moved";

  HoldArchiveFileCloses();
  Submit(3);
  ASSERT_NE(HoldTheBackupAtItsClose(kJob,
                                    [&] {
                                      fs::rename(sweepPath, moved);
                                      fs::create_directory_symlink(outside, sweepPath);
                                    }),
            0u);
  WaitForEnd();

  EXPECT_EQ(testsupport::WatchedTree(outside), watched)
      << "nothing written, renamed or removed through the link";
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(archivejobtest::CountLines(journal, "status status=2"), 1u)
      << ::testing::PrintToString(journal);
  EXPECT_EQ(archivejobtest::CountLines(journal, "status status=1 for=2"), 0u);
  EXPECT_NE(ServiceLogs().find("Skipping the cleanup of sweep path [" + sweepPath + "]"),
            std::string::npos)
      << "the log says which path's work was left";
  std::map<std::string, std::string> kept;
  for (const auto& [path, text] : dumps) kept[moved + path.substr(sweepPath.size())] = text;
  EXPECT_EQ(Files(moved), kept) << "the dumps stay in the folder scanned";
  EXPECT_TRUE(fs::exists(moved + "/collecttot_1_" + job + ".restartinfo"))
      << "the restart information is written where the folder went";
}

INSTANTIATE_TEST_SUITE_P(Placements, FileBackupLinks,
                         ::testing::Values(std::string("TX_APP_DUMPS"),
                                           std::string("TX_APP_DUMPS/") + kBackupSet),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "TX_APP_DUMPS" ? std::string("DumpFolder")
                                                               : std::string("BackupSetFolder");
                         });

}  // namespace
