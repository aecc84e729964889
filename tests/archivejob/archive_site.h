// ArchiveSiteTest: a site made with lm-site (machine "ma1" with its index
// server and host; more machines on demand) whose clock runs a hundred
// times fast unless the test asks otherwise, and verbs that play the job manager (lm-sim-jobmgr), the
// backup streams (lm-sim-backup) and read what the job manager recorded,
// media and the index server's record. Real-time limits only guard a hung
// test. A failed test's site stays when the environment names
// LM_KEEP_FAILED_SITE, as SiteFixture's does. Tests run one at a time.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sitestore/site_records.h"
#include "sitestore/site_store.h"
#include "testsupport/file_text.h"
#include "testsupport/shm_names.h"
#include "testsupport/site_children.h"
#include "testsupport/temp_dir.h"

namespace archivejobtest {

inline constexpr std::chrono::milliseconds kGuard{120000};
inline constexpr char kMachine[] = "ma1";
inline constexpr char kBackupSet[] = "bs";

inline std::string Read(const std::string& path) { return testsupport::ReadFile(path); }

class ArchiveSiteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& Root() const { return site_->Path(); }
  std::string MachineDir(const std::string& client = kMachine) const;
  // Runs a tool to its end: its exit status; its stdout lines in out.
  int Run(const std::vector<std::string>& argv, std::vector<std::string>* out = nullptr);
  // Starts a long-running child and waits for its ready line; its index.
  int Start(const std::vector<std::string>& argv, const std::string& ready);
  void Stop(int i, int signal = 15);
  pid_t Pid(int i) const;
  void AddMachine(const std::string& client);
  // Ends the service (the log manager unless named) a launcher started on
  // client (not a child of the test), as its published endpoint names it,
  // and waits for its end; what it could not remove itself goes.
  void StopStartedHost(const std::string& client, const std::string& service = "LogManager");
  // The same, when a launcher started it.
  void StopIfStarted(const std::string& client, const std::string& service);
  // Writes text as the control script of ma1's remote file cache server.
  void ScriptRemoteCacheServer(const std::string& text);
  // Lines of kind in the record of ma1's remote file cache server.
  size_t RemoteCacheRecorded(const std::string& kind);
  // [section] name = value in the site's registry, through lm-site.
  void SetSite(const std::string& section, const std::string& name, const std::string& value);
  void SetIndexing(const std::string& name, const std::string& value);
  // An archive group of installation 2 for data of dataType.
  void AddArchiveGroup(int number, int dataType);
  // The host of client; its index.
  int StartHost(const std::string& client = kMachine);
  // The index server and the host of ma1.
  void StartMachine();
  // Every log file the services of client wrote, one after the other.
  std::string ServiceLogs(const std::string& client = kMachine) const;
  // Every log file of every machine of the site.
  std::string AllLogs() const;
  // A job the job manager runs, with its token.
  void CreateJob(uint64_t jobId, const std::string& token, const std::string& movers = "");
  // lm-sim-backup's job on client (its log manager: lmClient), streams x logs
  // over db1 and db2; its exit status.
  int Backup(uint64_t jobId, const std::string& client, const std::string& lmClient, int streams,
             int logs);
  // The command line of lm-sim-jobmgr archive for jobId on this site's
  // machine, with the extra words.
  std::vector<std::string> ArchiveArgv(uint64_t jobId, const std::string& token,
                                       const std::vector<std::string>& extra = {});
  // lm-sim-jobmgr archive with the extra words, expected to exit with
  // status; its stdout lines.
  std::vector<std::string> Archive(uint64_t jobId, const std::string& token,
                                   const std::vector<std::string>& extra = {}, int status = 0);
  // A cleanup of ma1's cache asked by ma1 itself (lm-sim-requester); the
  // cleanup log once its n-th cleanup ended (a host started at [Platform]
  // DebugLevel 1 or more logs the ends; 3 each decision).
  std::string CleanupCache(int n);
  // "kind detail" of the job's journal.
  std::vector<std::string> Journal(uint64_t jobId);
  std::vector<SiteArchiveFile> ArchiveFiles(uint64_t jobId);
  std::vector<SiteArchiveItem> Items(uint64_t afileId);
  // The job's archive files named name (in state, when given).
  std::vector<SiteArchiveFile> Named(uint64_t jobId, const std::string& name,
                                     const std::string& state = "");
  // A closed archive file of jobId named name, of client's cache (hubgroup
  // 2, archive group groupNumber), with no item; its id.
  uint64_t AddClosedArchiveFile(uint64_t jobId, const std::string& name, const std::string& client,
                                uint32_t groupNumber = 0);
  // The closed "IdxLogs_V1" archive files of the job.
  std::vector<SiteArchiveFile> LogArchives(uint64_t jobId) {
    return Named(jobId, "IdxLogs_V1", "closed");
  }
  // "reservation RCID job=J taken=N released=R" lines of lm-sim-jobmgr show.
  std::vector<std::string> Reservations();
  // Archive file afileId of media/ unpacked with GNU tar: path -> content.
  std::map<std::string, std::string> Unpacked(uint64_t afileId);
  std::string JobLogDir(uint64_t jobId, const std::string& client = kMachine) const;
  // True while site.db records job jobId running on a machine it reserved.
  bool JobRunning(uint64_t jobId);

  // The site's time scale, set before SetUp; empty: the clock at its own pace.
  std::string timeScale_ = "0.01";
  // The backup set of the jobs the verbs make, set before SetUp (the cache
  // cleanup takes only a backup set named by a GUID).
  std::string backupSet_ = kBackupSet;

 private:
  std::unique_ptr<SiteStore> OpenStore();

  std::unique_ptr<testsupport::TempDir> site_;
  testsupport::SiteChildren children_{kGuard};
};

// True when some line of lines starts with prefix.
bool HasLine(const std::vector<std::string>& lines, const std::string& prefix);
// Lines of lines that start with prefix.
size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix);
// Files under dir (relative path -> content).
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  return testsupport::FileTexts(dir);
}
using testsupport::ShmNames;

}  // namespace archivejobtest
