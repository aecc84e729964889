// The file backup job's test fixture: a site with site.db, this machine and
// a storage server with client ids, a manual clock whose calendar time is
// fixed, and verbs to build dump-folder trees, mount paths and jobs, run the
// site's programs and read what a scan wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filebackup/backed_up_items.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/sweep_folder.h"
#include "runtime/clock.h"
#include "testsupport/site_fixture.h"

namespace filebackuptest {

// The job under test: the job with its state readable and its job clients
// registered as the registration step will do it.
class TestJob : public I2::BackupFilesInLogManager {
 public:
  using BackupFilesInLogManager::BackupFilesInLogManager;
  I2::ClBackupLogs* BackupObj() { return m_backupObj; }
  Phase& CurrentPhase() { return m_phase; }
  std::string& JobRestartString() { return m_jobRestartString; }
  std::map<long, long>& Offsets() { return m_collectFileOffsets; }
  I2::MountPathsScanInfo& ScanInfo() { return m_mountPathsScanInfo; }
  std::vector<I2::DbLogsBkpCollectFileInfo>& Records() { return m_collectFileInfoList; }
  bool Snap() const { return m_snap; }
  bool Spool() const { return m_spool; }
  bool SnapTape() const { return m_snapTape; }
  bool Sc() const { return m_sc; }
  bool LogsOnly() const { return m_logsOnly; }
  int32_t AppTypeOption() const { return m_appType; }
  I2::Utils::QuitFlagChecker_t& Quit() { return m_quitFlagChecker; }
  // Registers a backup-job client for the job with its token.
  bool RegisterClients(const std::string& token);
};

class FileBackupTest : public testsupport::SiteFixture {
 protected:
  static constexpr int64_t kJob = 77;
  static constexpr int64_t kNow = 1800000000;  // the clock's calendar time
  static constexpr const char kGuid[] = "set-guid";

  void SetUp() override;
  void TearDown() override;

  // A request of job kJob (or jobId): installation 2, application 12, the
  // backup-set GUID, data mover "client1", the application type and the
  // command line "-j <id> -a 2:12".
  JobManager::ArchiveIndexParam Request(int appType, const std::string& guid = kGuid,
                                        int64_t jobId = kJob);
  // A job of the request, its command line parsed.
  std::unique_ptr<TestJob> Job(int appType, const std::string& guid = kGuid, int64_t jobId = kJob);

  // root()/relative; the mount paths live under root()/mnt.
  std::string At(const std::string& relative) const;
  // <mount>/TX_APP_DUMPS/<guid>.
  std::string SweepPath(const std::string& mount, const std::string& guid = kGuid) const;
  void MakeDir(const std::string& path) const;
  // A file with content and, when mtime is not 0, that modification time.
  void MakeFile(const std::string& path, const std::string& content = "x",
                int64_t mtime = 0) const;
  std::string Slurp(const std::string& path) const;
  bool There(const std::string& path) const;
  // Records a mount path of application 12 owned by storage server "dm1".
  void AddMountPath(const std::string& directory, int64_t status = 0, int64_t pathId = 0);

  // Runs a program to its end: its exit status and stdout lines.
  int Run(const std::vector<std::string>& argv, std::vector<std::string>* lines = nullptr);
  // Job id at the job manager, ended when asked.
  void CreateJob(int64_t id, bool ended = false);
  // Lays dump (below sweep) holding bytes, records it as backed up by job
  // (record: the record's path) and moves it into job's earlier-form
  // holding folder held (a folder below the holding folder). Unless proven,
  // the record names another identity and no CRC-32 (as a share that
  // renumbers renamed files leaves it): nothing proves the held dump.
  void HoldBackedUp(int64_t job, const std::string& sweep, const std::string& dump,
                    const std::string& held, std::string& record, bool proven = true,
                    const std::string& bytes = "dumped x") const;
  // The journal entries of kind for the job.
  std::vector<std::string> Journal(const std::string& kind, int64_t jobId = kJob);

  runtime::ManualClock clock_;
  int debugLevel_ = 0;
};

// A sweep path of mount m1, made for each test, and the verbs of the tests
// of what is removed there.
class SweepPathTest : public FileBackupTest {
 protected:
  void SetUp() override;
  // The item a backup recorded of path: its identity, and its bytes' CRC-32
  // when crc.
  I2::BackedUpItem Item(const std::string& path, bool crc) const;
  // The sweep path's folder, opened for a job that quit tells to stop.
  I2::SweepFolderPtr Folder(const I2::Utils::QuitFlagChecker_t& quit = {}) const;
  // Publishes items as job's record of what it backed up in the sweep path.
  void Recorded(int64_t job, const std::vector<I2::BackedUpItem>& items) const;

  std::string sweep_;
};

}  // namespace filebackuptest
