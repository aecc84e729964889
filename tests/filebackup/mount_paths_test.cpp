// The mount paths of the job's application and the sweep paths under them.
#include <gtest/gtest.h>

#include <filesystem>

#include "filebackup_fixture.h"
#include "armgr/armgr_client_api.h"
#include "runtime/log_writer.h"
#include "sitestore/site_store.h"

namespace filebackuptest {
namespace {

// Runs the search in the order the job needs: the scan input fills the list of mount paths, and
// sweep paths are then chosen from that list. The second step is left out when the first fails, so
// a test sees the first error.
class MountPathsTest : public FileBackupTest {
 protected:
  // InitializeScan then FindPathsToSweep of a job of guid.
  CZuError Find(TestJob& job, std::set<std::string>& paths, const std::string& guid = kGuid) {
    I2::DBLogsScanInput input;
    input.stagingSubDirName = guid;
    // 12 is the application id under which these tests store mount paths, as the direct calls to
    // the store show.
    input.appId = 12;
    CZuError err = job.InitializeScan(input);
    if (!err.IsError()) err = job.FindPathsToSweep(paths);
    return err;
  }
};

TEST(MountPathStrings, TheDirectoryLiesBetweenTheBars) {
  // The text between the bars loses its first and last character, whatever they are, and the rest
  // must be an absolute path. So "x/mnt/dir y" gives "/mnt/dir " with its blank kept, while "##"
  // leaves nothing and "#rel/dir#" is relative; both are refused.
  const struct {
    const char* entry;
    bool ok;
    const char* directory;
  } cases[] = {
      {"a|x/mnt/dir y|b", true, "/mnt/dir "}, {"|#/m#|", true, "/m"},
      {"/mnt/nobar", false, ""},             {"|#/mnt/onebar", false, ""},
      {"||", false, ""},                      {"|##|", false, ""},
      {"|#rel/dir#|", false, ""},             {"|x|", false, ""},
  };
  for (const auto& c : cases) {
    std::string directory;
    EXPECT_EQ(I2::MountPathDirectory(c.entry, directory), c.ok) << c.entry;
    // After a refusal the output string is not checked, so callers should go by the return value.
    if (c.ok) {
      EXPECT_EQ(directory, c.directory) << c.entry;
    }
  }
}

// Duplicates by storage server and path are listed once; sweep paths come in
// byte order whatever the mount paths' order; inactive mount paths with a
// sweep path are swept; a missing one only logs.
TEST_F(MountPathsTest, SweepPathsOfEveryMountPathThatHasOne) {
  // All five mount directories exist. "missing" and "gone" lack only the sweep path below them,
  // which is what the search looks for.
  for (const char* m : {"m2", "m1", "inactive", "missing", "gone"}) MakeDir(At("mnt/") + m);
  MakeDir(SweepPath(At("mnt/m2")));
  MakeDir(SweepPath(At("mnt/m1")));
  MakeDir(SweepPath(At("mnt/inactive")));
  AddMountPath(At("mnt/m2"));
  AddMountPath(At("mnt/m1"));
  // The trailing slash makes this the same path as the one before: six strings are reported but
  // five mount paths are listed.
  AddMountPath(At("mnt/m1/"));
  // Here a status of 3 or 7 counts as inactive and -1 as active. Status does not stop a sweep; it
  // only decides which line is logged when the sweep path is not there.
  AddMountPath(At("mnt/inactive"), 3);
  AddMountPath(At("mnt/missing"), -1);
  AddMountPath(At("mnt/gone"), 7);
  auto job = Job(104);
  std::set<std::string> paths;
  LogWriterTap tap;
  CZuError err = Find(*job, paths);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(paths, (std::set<std::string>{SweepPath(At("mnt/inactive")), SweepPath(At("mnt/m1")),
                                          SweepPath(At("mnt/m2"))}));
  EXPECT_EQ(job->ScanInfo().mountPaths.size(), 5u);
  EXPECT_EQ(tap.Count("found DM [9] mountpath"), 6u);
  EXPECT_EQ(tap.Count("Selected  mount path ["), 3u);
  EXPECT_EQ(tap.Count("Found no staging directory on active mount path [" + At("mnt/missing")), 1u);
  EXPECT_EQ(tap.Count("Skipped  inactive mount path [" + At("mnt/gone") + "] from DM client [5]"), 1u);
  // A second scan input adds only mount paths not listed yet.
  AddMountPath(At("mnt/m3"));
  // The archive manager now gives out seven strings, but six are known to the job, so the list
  // grows from 5 to 6. The set of paths is passed in already filled, and that is no error.
  ASSERT_FALSE(Find(*job, paths).IsError());
  EXPECT_EQ(job->ScanInfo().mountPaths.size(), 6u);
}

TEST_F(MountPathsTest, TheSameDirectoryOfTwoStorageServersIsOneSweepPath) {
  MakeDir(SweepPath(At("mnt/m")));
  AddMountPath(At("mnt/m"));
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteMountPath other;
  other.directory = At("mnt/m");
  // The fixture's mount path belongs to storage server 9. Another server makes this a second mount
  // path in the list, while the set of sweep paths holds the shared directory once.
  other.moverClientId = 10;
  ASSERT_FALSE(store->AddMountPath(12, other).IsError());
  auto job = Job(104);
  std::set<std::string> paths;
  ASSERT_FALSE(Find(*job, paths).IsError());
  EXPECT_EQ(job->ScanInfo().mountPaths.size(), 2u);
  EXPECT_EQ(paths.size(), 1u);
}

TEST_F(MountPathsTest, FailuresOfTheSearch) {
  auto job = Job(104);
  std::set<std::string> paths;
  // Nothing is stored for the application yet, so the search already fails for want of mount
  // paths, with 1359.
  CZuError none = Find(*job, paths);
  EXPECT_EQ(FXErrorUtil::GetErrNo(none), 1359);
  EXPECT_NE(none.AsString().find("Found no mount paths for appid=[12]"), std::string::npos);
  AddMountPath(At("mnt/empty"));
  // The same job can search again after a failure. It now has a mount path, but one with no sweep
  // path below it, which gives a different error from having no mount paths at all.
  CZuError nothing = Find(*job, paths);
  EXPECT_EQ(static_cast<uint32_t>(nothing.GetErrorCode()), 0x80004005u);
  EXPECT_NE(nothing.AsString().find("Found no mount paths to sweep from DM client [5]"),
            std::string::npos);
  // A job built from an empty request has no data mover, and calling the second step directly must
  // give an invalid-argument error instead of using a null pointer.
  TestJob bare{JobManager::ArchiveIndexParam()};
  std::set<std::string> none2;
  CZuError noDm = bare.FindPathsToSweep(none2);
  EXPECT_EQ(static_cast<uint32_t>(noDm.GetErrorCode()), 0x80070057u);
  EXPECT_NE(noDm.AsString().find("getArchiveIndexDM nullptr"), std::string::npos);
}

// The backup-set GUID must be a plain name: the search fails before any
// sweep path is chosen, and nothing outside the dump folder is looked at.
TEST_F(MountPathsTest, AStagingSubdirectoryThatIsNoPlainNameIsRefused) {
  // These folders are where names such as "a/b" and "../x" would lead from the dump folder. As
  // they exist, a refusal must come from the name itself and not from a directory that is not
  // found.
  MakeDir(At("mnt/m/TX_APP_DUMPS/a/b"));
  MakeDir(At("mnt/m/x"));
  AddMountPath(At("mnt/m"));
  for (const std::string guid : {"..", "a/b", "", "a\nb", "../x", "."}) {
    // The name is given to the job and, through Find, to the scan input, so both agree on it.
    auto job = Job(104, guid);
    std::set<std::string> paths;
    CZuError err = Find(*job, paths, guid);
    ASSERT_TRUE(err.IsError()) << guid;
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22) << guid;
    // The error keeps the inner cause, with the name as given, together with the outer message
    // about the mount path.
    EXPECT_NE(err.AsString().find("Invalid staging sub directory [" + guid + "]"), std::string::npos);
    EXPECT_NE(err.AsString().find("Failed to find the staging sub directory under mount path"),
              std::string::npos);
    EXPECT_TRUE(paths.empty()) << guid;
  }
}

// Malformed mount-path strings of the archive manager are skipped with an
// error line; they never resolve against the working directory.
TEST_F(MountPathsTest, MalformedMountPathStringsAreSkipped) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteMountPath relative;
  // The store takes a relative directory as it is; it is refused only when the job unpacks
  // "|#relative#|" from the list.
  relative.directory = "relative";
  relative.moverClientId = 9;
  ASSERT_FALSE(store->AddMountPath(12, relative).IsError());
  // A good mount path next to the malformed one shows that skipping an entry does not end the
  // search.
  MakeDir(SweepPath(At("mnt/m")));
  AddMountPath(At("mnt/m"));
  auto job = Job(104);
  std::set<std::string> paths;
  LogWriterTap tap;
  ASSERT_FALSE(Find(*job, paths).IsError());
  EXPECT_EQ(paths, std::set<std::string>{SweepPath(At("mnt/m"))});
  EXPECT_EQ(tap.Count("Skipping malformed mount path [|#relative#|]"), 1u);
}

// lm-site records machine ids and mount paths as the archive manager gives
// them out.
TEST_F(MountPathsTest, SiteCommandsRecordMountPaths) {
  // The machine id has to be recorded first, because the mount-path commands name their mover
  // "dm2" and the list gives back its number, 44.
  EXPECT_EQ(Run({LM_SITE_PROGRAM, "client-id", Root(), "dm2", "44"}), 0);
  EXPECT_EQ(Run({LM_SITE_PROGRAM, "mount-path", Root(), "--app-id", "31", "--mover", "dm2",
                 "--path", "/srv/mp", "--status", "-1"}),
            0);
  EXPECT_EQ(Run({LM_SITE_PROGRAM, "mount-path", Root(), "--app-id", "31", "--mover", "dm2",
                 "--path", "/srv/mp2", "--path-id", "7", "--status", "2"}),
            0);
  // An unknown mover ends with 1, a relative path with 2; neither may leave an entry behind.
  EXPECT_EQ(Run({LM_SITE_PROGRAM, "mount-path", Root(), "--app-id", "31", "--mover", "nobody",
                 "--path", "/srv/x"}),
            1);
  EXPECT_EQ(Run({LM_SITE_PROGRAM, "mount-path", Root(), "--app-id", "31", "--mover", "dm2",
                 "--path", "relative"}),
            2);
  GetSubclientMountpathListArgs_t request;
  request.appId = 31;
  GetSubclientMountpathListRet_t reply;
  // The list is read through the client interface the archive manager offers, so what the separate
  // program stored must be visible to this process.
  ASSERT_EQ(ArMgrClientAPI().getSubclientMountpathList(&request, &reply), 0);
  // Only the two accepted commands count, in the order they were given.
  ASSERT_EQ(reply.mountPaths.size(), 2u);
  // The plain path comes back wrapped in "|#" and "#|", the form MountPathDirectory unpacks.
  EXPECT_EQ(reply.mountPaths[0].mountPath, "|#/srv/mp#|");
  EXPECT_EQ(reply.mountPaths[0].status, -1);
  EXPECT_EQ(reply.mountPaths[0].dataMoverClientId, 44);
  EXPECT_EQ(reply.mountPaths[1].pathId, 7);
  EXPECT_EQ(reply.mountPaths[1].status, 2);
}

}  // namespace
}  // namespace filebackuptest
