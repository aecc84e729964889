// SweepSiteTest: the file backup job's end-to-end site made into the SQL
// log sweep's: a SQL subclient (installation 2, application 7) whose two
// mount paths m1 and m2 ma1 moves, its instance 11 named SQL1, and the sweep
// paths <mount>/TX_APP_DUMPS/SQL1 filled through lm-sim-sqlagent. Verbs lay
// out logs, markers and restore copies, read the management server's
// history (lm-site sql-history) and take snapshots of folders. Tests run one
// at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filebackup_site.h"

namespace sweephosttest {

inline constexpr uint64_t kInstance = 11;
inline constexpr char kSqlInstance[] = "SQL1";

// What the test knows of a log it laid out.
struct LaidLog {
  std::string db;
  std::string firstLsn;
  std::string lastLsn;
};

// One row of the management server's history of SQL log backups.
struct HistoryRow {
  uint64_t instance = 0;
  std::string db;
  std::string firstLsn;
  std::string lastLsn;
  uint64_t job = 0;
  uint64_t app = 0;
  uint64_t afile = 0;
  uint64_t group = 0;
  uint64_t installation = 0;
  uint64_t offset = 0;
  uint64_t recovery = 0;
};

class SweepSiteTest : public filebackupjobtest::FileBackupSiteTest {
 protected:
  SweepSiteTest();
  void SetUp() override;
  // A failed test shows the error lines the services wrote.
  void TearDown() override;

  // <mount>/TX_APP_DUMPS/SQL1
  std::string SweepPath(const std::string& mount) const;
  // lm-sim-sqlagent add-log of <db>_log_backup_<n>.bak (or of file, when
  // given) in mount's sweep path (files only, or with its loginfo.db row
  // when withRow), size bytes, with the words in extra: its .bak path.
  std::string AddLog(const std::string& mount, const std::string& db, int n, uint64_t size,
                     const std::vector<std::string>& extra = {}, bool withRow = false,
                     const std::string& file = "");
  // lm-sim-sqlagent on mount's sweep path with args; its exit status (and
  // its stdout lines in out).
  int SqlAgent(const std::string& mount, const std::vector<std::string>& args,
               std::vector<std::string>* out = nullptr);
  // From OpenBatch to RunBatch, AddLog and SqlAgent without out gather their
  // commands (SqlAgent answers 0), and RunBatch runs them in order in one
  // lm-sim-sqlagent per mount: starting a sanitized process costs far more
  // than laying a log.
  void OpenBatch();
  void RunBatch();
  // The Logs rows of mount's loginfo.db: file name -> (Swept, ReferenceCount).
  std::map<std::string, std::pair<int, int>> AgentRows(const std::string& mount);
  // Logs n = first.. first+count-1 of each database in each mount, sizes
  // from 1 KiB to 2 MiB.
  void AddLogs(const std::vector<std::string>& mounts, const std::vector<std::string>& dbs,
               int first, int count);
  // <name>.rmf in mount's sweep path, ageSecs old.
  void Marker(const std::string& mount, const std::string& name, int64_t ageSecs);
  // The history rows (of db when given).
  std::vector<HistoryRow> History(const std::string& db = "");
  // Every regular file under the sweep paths and its content.
  std::map<std::string, std::string> SweptFolders() const;
  // What the job may leave of its own in mount's sweep path: collect files,
  // job copies, restart information, meta/<job>-<N> folders.
  std::vector<std::string> JobLeftovers(const std::string& mount) const;
  // The logs, their .xml and restore copies under the sweep paths of mounts
  // (not the job's collect files), with their content.
  std::map<std::string, std::string> LogFiles(const std::vector<std::string>& mounts) const;
  // Waits until the first archive file of job kJob is open at the archive
  // manager and the metadata folder of its collect file (in m1) holds
  // files: its id.
  uint64_t WaitForAnOpenArchiveFileWithMetadata();
  // The host's peak resident memory so far, in MiB.
  double HostPeakRssMib() const;
  // `find -printf '%y %m %s %p'` and `sha256sum` of everything under dir.
  std::string Snapshot(const std::string& dir);
  // The history rows by (database, first LSN).
  using RowsByLog = std::map<std::pair<std::string, std::string>, std::vector<HistoryRow>>;
  static RowsByLog ByLog(const std::vector<HistoryRow>& rows);
  // The log at bak has one history row of job jobId with its LSNs, in a
  // closed archive file of the job, and its bytes lie at the row's offset.
  void ExpectSweptOnce(const std::string& bak, const std::map<std::string, std::string>& before,
                       const RowsByLog& byLog, uint64_t jobId = filebackupjobtest::kJob);
  // Every log of laid_ that left the disk was swept once by job jobId.
  void ExpectHistoryOfSweptLogs(const std::map<std::string, std::string>& before,
                                uint64_t jobId = filebackupjobtest::kJob);
  // Waits until the job's journal has count lines starting with prefix.
  void WaitForJournal(uint64_t jobId, const std::string& prefix, size_t count = 1);

  // The logs laid out, by .bak path.
  std::map<std::string, LaidLog> laid_;
  uint64_t lsnSeq_ = 0;

 private:
  // The commands gathered by mount while a batch is open.
  bool batching_ = false;
  std::map<std::string, std::vector<std::vector<std::string>>> batch_;
};

bool EndsWith(const std::string& text, const std::string& tail);
// The .xml beside a .bak.
std::string XmlOf(const std::string& bak);
// The paths whose content differs between the two (or that only one has).
std::vector<std::string> Changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b);

}  // namespace sweephosttest
