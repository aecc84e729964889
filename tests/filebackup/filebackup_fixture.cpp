/*
 * Builds the site a file backup test runs against, feeds it dump files, jobs and requests, and
 * reads back what was left. SetUp has to make the site before anything else, because the client
 * ids and the mount folder go into it; the other helpers build on both. Numbers tie the helpers
 * together: application 12 appears in the request's command line and in AddMountPath, and client
 * id 9, given to dm1 in SetUp, is the mover of the mount paths. A fatal assertion in a helper
 * returns from that helper alone, so its caller carries on.
 */
#include "filebackup_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/crc.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"

namespace filebackuptest {
namespace {

constexpr uint32_t kParamTag = JobManager::ArchiveIndexParam::kTag;

}  // namespace

bool TestJob::RegisterClients(const std::string& token) {
  // Deleting a null pointer does nothing, so a first call and a repeat call take the same path,
  // and a repeat replaces the earlier client instead of leaking it.
  delete m_bkpJobClient;
  m_bkpJobClient = new TXBkpJobClient();
  return m_bkpJobClient->init("central", JobId(), 1, 2, false, token.c_str());
}

void FileBackupTest::SetUp() {
  SiteFixture::SetUp();
  clock_.SetWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  runtime::SetClock(&clock_);
  // Saved before the level is changed and before the first assertion that can return early, so
  // TearDown has the real earlier level to restore even when the store setup fails.
  debugLevel_ = EvDebug::getDebugLevel();
  EvDebug::SetDebugLevel(3);
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->SetClientId(ClientName(), 5).IsError());
  ASSERT_FALSE(store->SetClientId("dm1", 9).IsError());
  std::filesystem::create_directories(At("mnt"));
}

void FileBackupTest::TearDown() {
  // clock_ is a member of the fixture, so the runtime must let go of the pointer before the
  // fixture is destroyed.
  runtime::SetClock(nullptr);
  EvDebug::SetDebugLevel(debugLevel_);
  SiteFixture::TearDown();
}

JobManager::ArchiveIndexParam FileBackupTest::Request(int appType, const std::string& guid,
                                                      int64_t jobId) {
  JobManager::ArchiveIndexParam request;
  request.setint64(1, 1, 2, kParamTag, 0xabf829);
  request.setint64(2, 2, jobId, kParamTag, 0x9a9b8);
  request.setstring(8, 11, guid, kParamTag, 0xe949e9);
  TxEntities::ClientEntity client;
  client.setstring(1, 1, ClientName(), TxEntities::ClientEntity::kTag, 0xb304f6);
  request.setObjectAccessor(client, 10, 16, kParamTag, 0xd2cae4);
  // The job id is passed twice, as a field above and in this text, and both must agree: job 77
  // gives "-j 77 -a 2:12".
  request.setstring(13, 19, "-j " + std::to_string(jobId) + " -a 2:12", kParamTag, 0x2dd0e0);
  request.setint64(16, 28, appType, kParamTag, 0xad84fb);
  return request;
}

std::unique_ptr<TestJob> FileBackupTest::Job(int appType, const std::string& guid, int64_t jobId) {
  auto job = std::make_unique<TestJob>(Request(appType, guid, jobId));
  CZuError err = job->parseCmdArguments(job->BackupObj());
  // A fatal assertion cannot be used in a function that returns a value, so a parse error marks
  // the test failed and the job is still returned.
  EXPECT_FALSE(err.IsError()) << err.AsString();
  return job;
}

std::string FileBackupTest::At(const std::string& relative) const { return Root() + "/" + relative; }

std::string FileBackupTest::SweepPath(const std::string& mount, const std::string& guid) const {
  return mount + "/TX_APP_DUMPS/" + guid;
}

void FileBackupTest::MakeDir(const std::string& path) const {
  std::filesystem::create_directories(path);
}

void FileBackupTest::MakeFile(const std::string& path, const std::string& content,
                              int64_t mtime) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, which flushes the bytes before the time is set; a write
    // that came later would move the modification time to the present. Opening truncates, so an
    // existing file is replaced.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  if (mtime != 0) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

std::string FileBackupTest::Slurp(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that is missing or cannot be opened gives an empty string, the same as an empty file;
  // use There to tell them apart.
  text << in.rdbuf();
  return text.str();
}

bool FileBackupTest::There(const std::string& path) const {
  // The link itself is examined, so a dangling symbolic link counts as there.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

void FileBackupTest::AddMountPath(const std::string& directory, int64_t status, int64_t pathId) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteMountPath path;
  path.pathId = pathId;
  path.directory = directory;
  path.status = status;
  path.moverClientId = 9;
  ASSERT_FALSE(store->AddMountPath(12, path).IsError());
}

int FileBackupTest::Run(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
  testsupport::ChildProcess child;
  std::string error;
  if (!child.Start(argv, Root() + "/program.err", error)) {
    ADD_FAILURE() << argv[0] << " did not start: " << error;
    return -1;
  }
  std::string line;
  // The two waits run one after the other, each with its own limit of 120 seconds, so a program
  // that hangs can hold a test for about four minutes.
  child.WaitForLine("\x01", line, std::chrono::seconds(120));
  int status = -1;
  EXPECT_TRUE(child.WaitForExit(status, std::chrono::seconds(120))) << argv[0] << " did not end";
  if (lines != nullptr) *lines = child.Lines();
  return status;
}

void FileBackupTest::CreateJob(int64_t id, bool ended) {
  ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "create", Root(), "--id", std::to_string(id), "--token",
                 "tok", "--client", ClientName(), "--backupset", kGuid}),
            0);
  if (ended) {
    ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "end", Root(), "--id", std::to_string(id)}), 0);
  }
}

void FileBackupTest::HoldBackedUp(int64_t job, const std::string& sweep, const std::string& dump,
                                  const std::string& held, std::string& record, bool proven,
                                  const std::string& bytes) const {
  MakeFile(dump, bytes);
  // The identity is read while the file is still at dump. A rename within one file system keeps
  // the inode number, so a proven record still matches the file once it is held.
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  I2::BackedUpItems items;
  if (proven) {
    items.Add(dump, I2::IdentityOfStatus(st), CZuCRC32::Of(bytes));
  } else {
    BackedUpFileIdentity other = I2::IdentityOfStatus(st);
    // One off is enough to break the match: a file with inode 500 is recorded as 501, and no
    // CRC-32 is added that could identify it by content.
    other.inode += 1;
    items.Add(dump, other);
  }
  ASSERT_FALSE(I2::BackedUpItemsPath(job, 1, record).IsError());
  ASSERT_FALSE(items.Publish(record, sweep).IsError());
  MakeDir(held);
  std::filesystem::rename(dump, held + "/" + std::filesystem::path(dump).filename().string());
}

std::vector<std::string> FileBackupTest::Journal(const std::string& kind, int64_t jobId) {
  std::shared_ptr<SiteStore> store;
  std::vector<SiteJobEntry> entries;
  EXPECT_FALSE(SiteStore::Shared(store).IsError());
  EXPECT_FALSE(store->ListJobEntries(static_cast<uint64_t>(jobId), entries).IsError());
  std::vector<std::string> found;
  for (const SiteJobEntry& entry : entries)
    if (entry.kind == kind) found.push_back(entry.detail);
  return found;
}

void SweepPathTest::SetUp() {
  FileBackupTest::SetUp();
  sweep_ = SweepPath(At("mnt/m1"));
  MakeDir(sweep_);
}

I2::BackedUpItem SweepPathTest::Item(const std::string& path, bool crc) const {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  I2::BackedUpItem item{path, I2::IdentityOfStatus(st)};
  // The checksum covers the bytes present now, so call this before the test changes the file; a
  // later rewrite then no longer matches the item.
  if (crc) item.crc32 = CZuCRC32::Of(Slurp(path));
  return item;
}

I2::SweepFolderPtr SweepPathTest::Folder(const I2::Utils::QuitFlagChecker_t& quit) const {
  I2::SweepFolderPtr folder;
  EXPECT_FALSE(I2::SweepFolder::Open(sweep_, folder, quit).IsError()) << sweep_;
  return folder;
}

void SweepPathTest::Recorded(int64_t job, const std::vector<I2::BackedUpItem>& items) const {
  I2::BackedUpItems record;
  for (const I2::BackedUpItem& item : items) record.Add(item);
  std::string path;
  // These are the arguments HoldBackedUp uses too, so for one job both helpers publish to the same
  // record path.
  ASSERT_FALSE(I2::BackedUpItemsPath(job, 1, path).IsError());
  ASSERT_FALSE(record.Publish(path, sweep_).IsError());
}

}  // namespace filebackuptest
