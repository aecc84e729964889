// The scan policies' factory, path sets and clean-up, and how the walker
// treats a folder whose only line is its metadata.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "filebackup_fixture.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/oracle_scan_policy.h"
#include "foundation/directory.h"
#include "runtime/log_writer.h"

namespace filebackuptest {
namespace {

constexpr const char kMetadataLine[] = "%DBLOGBKPMETADATAFILE%22_scn\x12x_y\n";

// A MySQL policy whose agents' metadata becomes a metadata line, as the
// Oracle policy's does.
class MetadataLinePolicy : public I2::MySQLScanCallbackHandler {
 public:
  I2::ScanReturnCode xmlMetadataCallback(Wex::LogBackuptoDiskWexMetadata&) override {
    pendingEntries.push_front(kMetadataLine);
    return I2::SCAN_IGNORE;
  }
};

using ScanPolicyTest = FileBackupTest;

TEST_F(ScanPolicyTest, EachApplicationTypeGetsItsPolicy) {
  auto job = Job(104);
  const struct {
    int appType;
    const char* kind;  // "" none, "files", "mysql", "oracle"
  } cases[] = {{0, ""},        {81, ""},       {999, ""},      {22, "oracle"},  {80, "oracle"},
               {104, "mysql"}, {3, "files"},   {37, "files"},  {62, "files"},   {103, "files"},
               {135, "files"}};
  for (const auto& c : cases) {
    LogWriterTap tap;
    std::unique_ptr<I2::ScanCallbackHandler> policy(
        I2::ScanCallbackHandler::GetScanInfo(c.appType, job.get()));
    const std::string kind = c.kind;
    EXPECT_EQ(policy == nullptr, kind.empty()) << c.appType;
    EXPECT_EQ(tap.Count("Yet to establish policy for unknown apptype"), kind.empty() ? 1u : 0u);
    if (kind == "mysql") {
      EXPECT_NE(dynamic_cast<I2::MySQLScanCallbackHandler*>(policy.get()), nullptr);
      EXPECT_TRUE(policy->deleteEmptyDirectory());
    }
    if (kind == "oracle") {
      EXPECT_NE(dynamic_cast<I2::OracleScanCallbackHandler*>(policy.get()), nullptr);
      EXPECT_TRUE(policy->deleteEmptyDirectory());
    }
    if (kind == "files") {
      auto* files = dynamic_cast<I2::FilesOnlyScanCallbackHandler*>(policy.get());
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(files->appType, c.appType);
      EXPECT_FALSE(files->deleteEmptyDirectory());
      EXPECT_EQ(files->toString(), "0###0");
    }
    if (policy != nullptr) {
      EXPECT_EQ(policy->job, job.get());
    }
  }
  SZuDirEntry entry;
  entry.name = CZuString("collecttot1.txf");
  EXPECT_TRUE(job->ShouldFilterThisEntry(entry));
  entry.name = CZuString("a_1.xml");
  EXPECT_TRUE(job->ShouldFilterThisEntry(entry));
  entry.name = CZuString("a.xml");
  EXPECT_FALSE(job->ShouldFilterThisEntry(entry));
}

TEST(PathSets, MembersAreFoundByTheirAbsoluteForm) {
  I2::PathSet set;
  set.insert("/mnt/a/dump/T");
  EXPECT_TRUE(set.contains("/mnt/a/dump/T"));
  EXPECT_TRUE(set.contains("/mnt/a/./dump//T/"));
  EXPECT_FALSE(set.contains("/MNT/a/dump/T"));
  std::unique_ptr<I2::PathSet> absent;
  EXPECT_FALSE(I2::InPathSet(absent, "/mnt/a/dump/T"));
  EXPECT_TRUE(I2::ComparePaths()("/a/b/../c", "/a/c"));
}

// The scan never deletes an agent's metadata: cleanupEmptyDirectory removes
// only an empty folder.
TEST_F(ScanPolicyTest, CleanupRemovesOnlyAnEmptyFolder) {
  const struct {
    std::vector<std::string> pending;
    bool metadata;
    bool folderKept;
  } cases[] = {
      {{"/x/data.dmp\n"}, true, true},
      {{kMetadataLine}, true, true},
      {{}, true, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    const std::string folder = At("clean");
    std::filesystem::remove_all(folder);
    MakeDir(folder);
    if (c.metadata) MakeFile(folder + "/meta.xml", "<m/>");
    I2::MySQLScanCallbackHandler policy;
    policy.currentDirectory = folder;
    policy.metadataFilePath = folder + "/meta.xml";
    policy.pendingEntries.assign(c.pending.begin(), c.pending.end());
    LogWriterTap tap;
    policy.cleanupEmptyDirectory();
    EXPECT_EQ(There(folder + "/meta.xml"), c.metadata);
    EXPECT_EQ(There(folder), c.folderKept);
    EXPECT_EQ(tap.Count("Removing empty directory [" + folder + "]"), 1u);
    EXPECT_TRUE(policy.currentDirectory.empty());
  }
}

// Only a folder named by decimal digits alone is a timestamp folder: a sign
// or a blank does not make a dump's time.
TEST_F(ScanPolicyTest, OnlyDigitsNameATimestampFolder) {
  const struct {
    std::string folder;
    int64_t earliest;
  } cases[] = {
      {"1799990000", 1799990000}, {"-5", 0}, {"+7", 0}, {" 9", 0}, {"9 ", 0}, {"", 0},
  };
  auto job = Job(104);
  for (const auto& c : cases) {
    const std::string root = At("mnt/m1/TX_APP_DUMPS/g");
    const std::string folder = c.folder.empty() ? root : root + "/" + c.folder;
    MakeFile(folder + "/a.sql", "dump");
    I2::MySQLScanCallbackHandler policy;
    policy.job = job.get();
    policy.sweepRoot = root;
    LogWriterTap tap;
    (void)policy.fileCallback(folder, "a.sql");
    EXPECT_EQ(policy.earliestTime, c.earliest) << "[" << c.folder << "]";
    if (!c.folder.empty()) {
      EXPECT_EQ(tap.Count("is not a timestamp ignoring the same"), c.earliest == 0 ? 1u : 0u)
          << "[" << c.folder << "]";
    }
    EXPECT_EQ(I2::IsTimestampFolderName(c.folder), c.earliest != 0) << "[" << c.folder << "]";
  }
}

// A folder that gave only its metadata line keeps its ".xml" through the
// scan; the file is listed for the cleanup after the backup unless its own
// folder is kept (young, or holding a ".tmp") or gave data lines. A folder
// is matched by its whole path: the metadata of a young folder is never
// listed through the old folder holding it, nor through a folder whose name
// is a prefix of its own.
TEST_F(ScanPolicyTest, MetadataOnlyFoldersKeepTheirMetadataForTheCleanup) {
  const std::string old = std::to_string(kNow - 9000);
  const std::string young = std::to_string(kNow - 60);
  const struct {
    const char* name;
    std::vector<std::string> files;  // relative to the sweep path; "L:x" a link named x
    std::vector<std::string> listed;
  } cases[] = {
      {"old metadata-only folder", {old + "/m.xml"}, {old + "/m.xml"}},
      {"young metadata-only folder", {young + "/m.xml"}, {}},
      {"old folder with data", {old + "/m.xml", old + "/a.dmp"}, {}},
      {"old folder with a .tmp after its .xml", {old + "/m.xml", old + "/z.tmp"}, {}},
      {"old C holding young Y with its .xml and a .tmp, then an entry of C without a line",
       {old + "/" + young + "/m.xml", old + "/" + young + "/x.tmp", "L:" + old + "/z",
        std::to_string(kNow - 8000) + "/d.dmp"},
       {}},
      {"old folder beside a young one named after it and more",
       {old + "/m.xml", old + "0/" + "m.xml", old + "0/x.tmp"},
       {old + "/m.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sweep = SweepPath(At("mnt/m"));
    std::filesystem::remove_all(sweep);
    MakeDir(sweep);
    std::string metadata;
    ASSERT_EQ(Wex::LogBackuptoDiskWexMetadata().serialize(metadata, false), 0);
    std::vector<std::string> all;
    for (const std::string& file : c.files) {
      if (file.rfind("L:", 0) == 0) {
        std::filesystem::create_symlink(sweep, sweep + "/" + file.substr(2));
        continue;
      }
      MakeFile(sweep + "/" + file, file.ends_with(".xml") ? metadata : "x");
      all.push_back(sweep + "/" + file);
    }
    MakeDir(sweep + "/zz");
    auto job = Job(104);
    MetadataLinePolicy policy;
    policy.job = job.get();
    policy.collectFilePath = sweep + "/collecttot1.txf";
    policy.sweepRoot = sweep;
    CZuError err = CZuDirectory::Walk(sweep, &policy, -1, true,
                                      I2::BackupFilesInLogManager::DirectoryWalker);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    (void)policy.collectFile.Close();
    for (const std::string& path : all) EXPECT_TRUE(There(path)) << path;
    std::vector<std::string> listed;
    for (const I2::MetadataFile& file :
         policy.metadataFolders.OfMetadataOnlyFolders(policy.keptDirectories.get())) {
      listed.push_back(file.path.substr(sweep.size() + 1));
      struct stat status {};
      EXPECT_TRUE(::stat(file.path.c_str(), &status) == 0 &&
                  I2::IdentityOfStatus(status) == file.identity)
          << "the identity of the file read";
    }
    EXPECT_EQ(listed, c.listed);
  }
}

}  // namespace
}  // namespace filebackuptest
