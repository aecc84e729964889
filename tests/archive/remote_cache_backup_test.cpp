// The remote file cache backup of a job in this process, against the
// simulated remote-file-cache server that the launcher starts on the test's
// site: the order and open mode each kind of request gives (read back from
// the server's record), the failures that are ignored and those that are
// not, the copy of the previous archive file, and hostile names and links.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive_fixture.h"
#include "archive_requests.h"
#include "foundation/directory.h"
#include "rfc_files.h"
#include "runtime/md_process.h"
#include "testsupport/wait_until.h"

namespace {

using archivetest::kJob;
using archivetest::kToken;
using Fields = std::map<std::string, std::string>;

constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;

// What a request sets besides the fixture's defaults.
struct Shape {
  int64_t rfc = 1;
  int64_t appType = 33;
  int64_t idxAppType = 0;
  int64_t snap = 0;
  int64_t snapToTape = 0;
  int64_t level = 1;
  int64_t sourceJob = -1;  // -1: field 35 unset
  int64_t snapJob = 0;
  std::string db = "db1";
};

class RemoteCacheBackupTest : public archivetest::ArchiveJobFixture {
 protected:
  void SetUp() override {
    ArchiveJobFixture::SetUp();
    SetRegistry("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER);
  }
  void TearDown() override {
    StopServer();
    ArchiveJobFixture::TearDown();
  }

  // Ends the server the launcher started, as its endpoint names it.
  void StopServer() {
    std::ifstream endpoint(Root() + "/endpoints/" + ClientName() + "/RemoteFileCacheServer");
    std::string address, port;
    pid_t pid = 0;
    if (!(endpoint >> address >> port >> pid) || pid <= 0) return;
    kill(pid, SIGTERM);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !MDProcess(pid).isAlive(); },
                                       std::chrono::seconds(30), "the server to end"));
  }

  void Script(const std::string& text) {
    WriteSiteFile("machines/" + ClientName() + "/RemoteFileCacheServer/rfc.control", text);
  }

  JobManager::ArchiveIndexParam Request(const Shape& s, int64_t jobId = kJob) {
    JobManager::ArchiveIndexParam r =
        archivetest::Request(jobId, archivetest::CommandLine(jobId, kToken));
    r.setint64(16, 28, s.appType, kTag, 0xad84fb);
    r.setint64(28, 43, s.rfc, kTag, 0x2bf017);
    if (s.idxAppType != 0) r.setint64(21, 33, s.idxAppType, kTag, 0x4de77e);
    I2::ArchiveRequest::SetSnap(r, s.snap);
    I2::ArchiveRequest::SetSnapToTape(r, s.snapToTape);
    I2::ArchiveRequest::SetBackupLevel(r, s.level);
    if (s.sourceJob >= 0) r.setint64(35, 59, s.sourceJob, kTag, 0xec511);
    if (s.snapJob != 0) r.setint64(3, 3, s.snapJob, kTag, 0x9ed29b);
    r.setstring(14, 23, s.db, kTag, 0xa7102a);
    return r;
  }

  // The server's record lines of kind ("open" or "order"), oldest first.
  std::vector<Fields> Record(const std::string& kind) {
    std::ifstream in(MachineDir() + "/RemoteFileCacheServer/rfc.log");
    std::vector<Fields> lines;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream parts(line);
      std::string part;
      std::getline(parts, part, '\t');
      if (part != kind) continue;
      Fields fields;
      while (std::getline(parts, part, '\t')) {
        const size_t eq = part.find('=');
        if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
      }
      lines.push_back(fields);
    }
    return lines;
  }

  // Items (cache-relative paths) of the job's closed "RemoteFileCache"
  // archive files.
  std::vector<SiteArchiveFile> CacheAfiles(int64_t jobId) {
    std::vector<SiteArchiveFile> files, found;
    EXPECT_FALSE(store_->ListJobArchiveFiles(jobId, files).IsError());
    for (const SiteArchiveFile& f : files)
      if (f.name == "RemoteFileCache" && f.state == "closed") found.push_back(f);
    return found;
  }
  std::vector<std::string> ItemPaths(uint64_t afileId) {
    std::vector<SiteArchiveItem> items;
    EXPECT_FALSE(store_->ListArchiveItems(afileId, items).IsError());
    std::vector<std::string> paths;
    for (const SiteArchiveItem& i : items) paths.push_back(i.path);
    return paths;
  }
  std::string JobFolder(int64_t jobId, const std::string& db = "db1") {
    std::string folder;
    EXPECT_FALSE(simbackup::RemoteCacheJobFolder(jobId, db, folder).IsError());
    return folder;
  }
};

// The order's fields and the open mode for each kind of request; a level-64
// request without a previous archive file ends after the open.
TEST_F(RemoteCacheBackupTest, TheOrderAndOpenModeFollowTheRequest) {
  struct Case {
    const char* what;
    Shape shape;
    const char* mode;
    bool ordered;
    Fields order;  // fields the order must show
  };
  const std::string job = std::to_string(kJob);
  const Case cases[] = {
      {"a file-system job", {}, "103", true,
       {{"job", job}, {"afile-job", job}, {"kind", "7"}, {"vm", "-"}, {"app-type", "33"}}},
      {"a snap job of 200107", {.idxAppType = 200107, .snap = 1}, "103", true,
       {{"job", job}, {"kind", "36"}, {"vm", "1"}}},
      {"a snap-to-tape job of 200108", {.idxAppType = 200108, .snapToTape = 1, .snapJob = 555},
       "104", true, {{"job", "555"}, {"afile-job", job}, {"kind", "7"}, {"vm", "0"}}},
      {"200108 at level 1 with a source job", {.idxAppType = 200108, .snap = 1, .sourceJob = 9},
       "103", true, {{"job", "9"}, {"afile-job", job}, {"vm", "0"}}},
      {"200107 with a source job", {.idxAppType = 200107, .snap = 1, .sourceJob = 9}, "103", true,
       {{"job", "9"}, {"vm", "0"}}},
      {"a source job of 0", {.sourceJob = 0}, "103", true, {{"job", job}}},
      {"200108 at level 64", {.idxAppType = 200108, .level = 64}, "106", false, {}},
      {"snap to tape at level 64", {.idxAppType = 200108, .snapToTape = 1, .level = 64,
                                    .snapJob = 555}, "106", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t opens = Record("open").size();
    const size_t orders = Record("order").size();
    JobManager::ArchiveIndexParam request = Request(c.shape);
    CZuError result = I2::BackupRemoteIndexCacheFiles(request);
    ASSERT_FALSE(result.IsError()) << result.AsString();
    const std::vector<Fields> open = Record("open");
    ASSERT_EQ(open.size(), opens + 1);
    EXPECT_EQ(open.back().at("mode"), c.mode);
    EXPECT_EQ(open.back().at("server-type"), "101");
    EXPECT_EQ(open.back().at("installation"), "2");
    EXPECT_EQ(open.back().at("db"), "db1");
    const std::vector<Fields> order = Record("order");
    ASSERT_EQ(order.size(), orders + (c.ordered ? 1 : 0));
    if (!c.ordered) continue;
    for (const auto& [key, value] : c.order) EXPECT_EQ(order.back().at(key), value) << key;
    EXPECT_EQ(order.back().at("command").find(kToken), std::string::npos)
        << "the job token reached the server's record";
  }
  EXPECT_NE(ArchiveLog().find("Copy remote file cache from previous afiles was selected, but "
                              "previous RFC afile is missing. Returning success since HVX "
                              "streaming backups might have empty remote file cache folders"),
            std::string::npos);
}

// Order field 8 is true for 200108 at level 64 without a source job; the
// reservation goes with the order only when its consumer id is set.
TEST_F(RemoteCacheBackupTest, TheVmFlagAtLevel64AndTheReservation) {
  ASSERT_FALSE(simbackup::WriteRemoteCacheFiles(700, "db1", 2, 512).IsError());
  JobManager::ArchiveIndexParam first = Request({}, 700);
  ASSERT_FALSE(I2::BackupRemoteIndexCacheFiles(first).IsError());  // a previous archive file

  JobManager::ArchiveIndexParam request = Request({.idxAppType = 200108, .level = 64});
  ASSERT_FALSE(I2::BackupRemoteIndexCacheFiles(request).IsError());
  ASSERT_FALSE(Record("order").empty());
  EXPECT_EQ(Record("order").back().at("vm"), "1");
  EXPECT_EQ(Record("order").back().at("reservation"), "-");

  for (const bool consumerSet : {false, true}) {
    SCOPED_TRACE(consumerSet);
    JobManager::ArchiveIndexParam r = Request({});
    Indexing::StreamReservation reservation;
    reservation.setint64(1, 1, kJob, Indexing::StreamReservation::kTag, 0x9a9b8);
    if (consumerSet) reservation.setint64(5, 8, 4242, Indexing::StreamReservation::kTag, 0x354f0c);
    r.setObjectAccessor(reservation, 41, 65, kTag, 0xc4684e);
    ASSERT_FALSE(I2::BackupRemoteIndexCacheFiles(r).IsError());
    EXPECT_EQ(Record("order").back().at("reservation"), consumerSet ? "4242" : "-");
  }
}

// A failing server: ignored for application types 137 and 78, index type
// 200118 and a virtual-machine job with a source job; an error otherwise.
TEST_F(RemoteCacheBackupTest, ServerFailuresAreIgnoredOnlyForTheirTypes) {
  struct Case {
    const char* what;
    Shape shape;
    bool ignored;
  };
  const Case cases[] = {
      {"type 137", {.appType = 137}, true},
      {"type 78", {.appType = 78}, true},
      {"index type 200118", {.idxAppType = 200118}, true},
      {"200108 with a source job", {.idxAppType = 200108, .snap = 1, .sourceJob = 9}, true},
      {"type 33", {}, false},
  };
  struct Failure {
    const char* script;
    int code;
    const char* text;
  };
  const Failure failures[] = {
      {"init 5\n", 22, "Failed to initialize RemoteFileCache Client ["},
      {"backup 9934 cache unreadable\n", 9934, "Failed to backup Job Metadata loose files ["},
  };
  for (const Failure& f : failures) {
    Script(f.script);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.script) + c.what);
      JobManager::ArchiveIndexParam request = Request(c.shape);
      CZuError result = I2::BackupRemoteIndexCacheFiles(request);
      if (c.ignored) {
        EXPECT_FALSE(result.IsError()) << result.AsString();
        continue;
      }
      ASSERT_TRUE(result.IsError());
      EXPECT_EQ(FXErrorUtil::GetErrNo(result), f.code);
      EXPECT_NE(result.AsString().find(f.text), std::string::npos) << result.AsString();
    }
  }
  EXPECT_NE(ArchiveLog().find("Ignoring remote file cache archiver errors for this apptype."),
            std::string::npos);
}

// Level 64 with a previous archive file: the new one holds the previous
// one's items and the job's own.
TEST_F(RemoteCacheBackupTest, Level64CopiesThePreviousArchiveFileFirst) {
  ASSERT_FALSE(simbackup::WriteRemoteCacheFiles(700, "db1", 3, 1024).IsError());
  JobManager::ArchiveIndexParam first = Request({}, 700);
  ASSERT_FALSE(I2::BackupRemoteIndexCacheFiles(first).IsError());
  ASSERT_EQ(CacheAfiles(700).size(), 1u);
  const std::vector<std::string> previous = ItemPaths(CacheAfiles(700)[0].afileId);
  ASSERT_EQ(previous.size(), 3u);

  ASSERT_FALSE(simbackup::WriteRemoteCacheFiles(kJob, "db1", 2, 1024).IsError());
  JobManager::ArchiveIndexParam request = Request({.idxAppType = 200108, .level = 64});
  CZuError result = I2::BackupRemoteIndexCacheFiles(request);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(Record("open").back().at("previous"), std::to_string(CacheAfiles(700)[0].afileId));
  ASSERT_EQ(CacheAfiles(kJob).size(), 1u);
  const std::vector<std::string> items = ItemPaths(CacheAfiles(kJob)[0].afileId);
  ASSERT_EQ(items.size(), 5u);
  for (size_t i = 0; i < previous.size(); ++i) EXPECT_EQ(items[i], previous[i]);
  for (size_t i = 3; i < items.size(); ++i)
    EXPECT_NE(items[i].find("/db1/" + std::to_string(kJob) + "/"), std::string::npos) << items[i];
}

// Database names that are not plain names are refused before anything is
// read; a job folder that is a link is refused, a link among the job's files
// is skipped, and nothing outside the cache becomes an item.
TEST_F(RemoteCacheBackupTest, HostileNamesAndLinksReadNothingOutsideTheCache) {
  for (const char* db : {"../x", "a/b", ""}) {
    SCOPED_TRACE(db);
    JobManager::ArchiveIndexParam request = Request({.db = db});
    CZuError result = I2::BackupRemoteIndexCacheFiles(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_NE(result.AsString().find("Failed to initialize RemoteFileCache Client"),
              std::string::npos) << result.AsString();
    EXPECT_EQ(Record("order").size(), 0u);
  }
  const std::string outside = Root() + "/outside";
  ASSERT_FALSE(CZuDirectory::Create(outside, true).IsError());
  std::ofstream(outside + "/canary.txt") << "canary";

  // The job folder is a link to the folder outside.
  const std::string linked = JobFolder(701);
  ASSERT_FALSE(CZuDirectory::Create(linked.substr(0, linked.rfind('/')), true).IsError());
  ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
  JobManager::ArchiveIndexParam request = Request({}, 701);
  CZuError result = I2::BackupRemoteIndexCacheFiles(request);
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22) << result.AsString();
  EXPECT_TRUE(CacheAfiles(701).empty());

  // A link to the canary among the job's files.
  ASSERT_FALSE(simbackup::WriteRemoteCacheFiles(kJob, "db1", 2, 256).IsError());
  ASSERT_EQ(symlink((outside + "/canary.txt").c_str(), (JobFolder(kJob) + "/link.dat").c_str()), 0);
  JobManager::ArchiveIndexParam own = Request({});
  result = I2::BackupRemoteIndexCacheFiles(own);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(Record("order").back().at("skipped"), "1");
  ASSERT_EQ(CacheAfiles(kJob).size(), 1u);
  for (const std::string& path : ItemPaths(CacheAfiles(kJob)[0].afileId))
    EXPECT_EQ(path.find("link"), std::string::npos) << path;
  std::ifstream media(Root() + "/media/" + std::to_string(CacheAfiles(kJob)[0].afileId) + ".tar");
  std::stringstream bytes;
  bytes << media.rdbuf();
  EXPECT_EQ(bytes.str().find("canary"), std::string::npos);
}

}  // namespace
