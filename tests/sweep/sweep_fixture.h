// The sweep's test fixture: a site, a sweep job of application type 81
// whose state is readable, and verbs to lay out a sweep path (log pairs,
// links, FIFOs, folders) and read what the job wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sweep/sql_log_sweep.h"
#include "testsupport/site_fixture.h"

namespace sweeptest {

class TestSweep : public I2::SqlLogSweep {
 public:
  using SqlLogSweep::SqlLogSweep;
  const std::string& JobIdStr() const { return m_jobIdStr; }
  std::string& JobRestartString() { return m_jobRestartString; }
  std::vector<I2::DbLogsBkpCollectFileInfo>& Records() { return m_collectFileInfoList; }
  I2::Utils::QuitFlagChecker_t& QuitChecker() { return m_quitFlagChecker; }
  using SqlLogSweep::UseScannedFolder;
};

// A sweep whose management-server update only records what it was given
// ("<db>:<log file name>@<offset>,...") and refuses the database `refuse`;
// onUpdate runs after each recorded update.
class RecordingSweep : public TestSweep {
 public:
  using TestSweep::TestSweep;
  CZuError UpdateTSForDatabase(const I2::DbLogsBkpCollectFileInfo& collectFile,
                               const I2::Database& database,
                               const I2::SweptDatabase& sweptDatabase) const override;

  mutable std::vector<std::string> updates;
  std::string refuse;
  std::function<void()> onUpdate;
};

class SweepTest : public testsupport::SiteFixture {
 protected:
  static constexpr int64_t kJob = 4711;

  // An archive request of type 81 for job jobId with field 14 = subDir.
  JobManager::ArchiveIndexParam Request(int64_t jobId = kJob, const std::string& subDir = "SQL1");
  std::unique_ptr<TestSweep> Sweep(int64_t jobId = kJob, const std::string& subDir = "SQL1");

  // Root()/relative.
  std::string At(const std::string& relative) const;
  void MakeDir(const std::string& path) const;
  void MakeFile(const std::string& path, const std::string& content = "x") const;
  // A log pair <db>_log_backup_<n>.bak / .xml (the agent's) in dir.
  void MakePair(const std::string& dir, const std::string& db, int n) const;
  // The agent's ".xml" of log n of db, through the message library: the
  // members the sweep requires, less the one whose ordinal is `without`.
  std::string AgentXml(const std::string& db, int n, uint32_t without = 0) const;
  // <db>_log_backup_<n>.bak with the agent's ".xml" beside it.
  void MakeAgentPair(const std::string& dir, const std::string& db, int n,
                     uint32_t without = 0) const;
  // The collect file's backup as the engine reports it: its callback is
  // made, then each item of record's sweep path is reported with its
  // identity at offset 1000 * (its position + 1) in archive file (2, 5,
  // 901), and the job's record of what was read is published.
  void BackUp(I2::SqlLogSweep& sweep, const I2::DbLogsBkpCollectFileInfo& record,
              const std::vector<std::string>& names) const;
  // The identity of the file at path as it is now.
  BackedUpFileIdentity IdentityOf(const std::string& path) const;
  // Records the file at path, as it is now, in the machine's record of its
  // folder's swept files (a restore copy made, a log a row keeps).
  void RecordSweptFile(const std::string& path) const;
  // The pairs <db>_log_backup_<n> of dir, made on disk, as one database's
  // swept logs (file sets with the identity of each ".bak").
  I2::SweptDatabase MakeLogs(const std::string& dir, const std::string& db,
                             const std::vector<int>& numbers) const;
  std::string Slurp(const std::string& path) const;
  bool There(const std::string& path) const;
  // The lines of a collect file.
  std::vector<std::string> Lines(const std::string& path) const;
};

}  // namespace sweeptest
