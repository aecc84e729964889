// LogInfoSweep: the sweep job the service runs for application type 81,
// and the worker of its post-backup (one per collect file, on the pool
// "LogInfoSweep"). Where a sweep path holds the agent's loginfo.db, its rows
// decide which logs are swept and deleted; elsewhere the directory scan and
// the file-based retention of SqlLogSweep apply.
// Ownership: the job is made with new by the service (no flag) and deleted
// by its pool thread; a worker is made by the driver with the address of the
// job's flag and deleted by the thread body. Each owns the loginfo.db object
// it opened. Threads: one thread per object; workers write only the job's
// atomic flag. Workers that share a loginfo.db (one per folder, so only
// test threads share one) exclude each other and the agent on its lock
// file, and run their retention one after the other.
// Lock order: the loginfo.db lock file only, never while another is held;
// one guard at a time on a thread (a nested one is refused at once).
//
// The job logs one start line; its shelf life is [MSSQLAgent]
// "SweptLogsShelfLifeDays", 1 to 30, else 3. Each worker opens the loginfo.db
// beside its collect file; without one the retention of SqlLogSweep applies,
// with a pair's deletion counting a ".bak" already gone as deleted (its
// ".xml" still goes). Where a
// sweep path holds loginfo.db (log_info_retention.cpp) the scan clears older
// collect files and metadata and writes the collect file from the unswept
// rows; at post-backup each database's logs have their rows marked swept
// (bound by file name), then under one guard of the lock file (the only guard
// held there: the query takes none) the rows swept and unreferenced, or
// referenced at or before now minus the shelf life (bound, from the clock
// seam), have their pairs deleted in the folder of the database's first log;
// a row whose name is not a plain ".bak" or ".bak.txf" name, or whose files
// are not regular files, keeps its files (a line says so) and still leaves
// the table as its state says. A ".bak" goes only while it has the identity
// the backup read, kept from the job that swept it in the machine's record
// of the location (swept_files_record.h), or while it holds again the bytes
// of its backup (their CRC-32, recorded with it); one that changed keeps its
// ".xml" and its swept row (so its LSN range is reported once) until the
// agent writes it a new row, and one never recorded keeps its files and
// has its row set unswept so that the next sweep takes it as a new log.
// The same retention runs at every scan of such a sweep path before its
// collect file is written, so that the logs earlier sweeps left (kept for
// now while a share wrote them back, referenced, or cut off) are looked at
// again whether or not the agent wrote anything new (a row of a log no
// sweep of this machine recorded stays swept there: only a post-backup sets
// it unswept); a failure there is logged and the scan goes on. The guard
// ends before the rows read are deleted by id in their own statements: a
// row that meets the clause only after the read stays, with its files, for
// the next sweep. The lock wait sees the job's quit flag.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sqlcommon/log_info_db.h"
#include "sweep/db_sql_log_sweep.h"

namespace I2 {

class LogInfoSweep : public DbSqlLogSweep {
 public:
  // sweepFailed null: the job itself (it writes the start line); else a
  // worker of the job whose flag it is.
  LogInfoSweep(const JobManager::ArchiveIndexParam& request, std::atomic<bool>* sweepFailed);
  ~LogInfoSweep() override;

  // Opens directory's loginfo.db when there is one: true then, and held
  // until the next call or the object's end.
  bool InitSQLiteDatabase(const std::string& directory);

  // The collect file from loginfo.db, or from the directory scan where
  // there is none.
  CZuError GenerateCollectFileForMountPath(const std::string& collectFile,
                                           const std::string& sweepPath,
                                           ScanCallbackHandlerPtr& policy) override;
  // Opens the loginfo.db beside the collect file; never fails after the
  // path split.
  CZuError PreProcessCollectFile(const DbLogsBkpCollectFileInfo& collectFile) override;
  // Without an open loginfo.db, SqlLogSweep's retention. With one: the
  // logs' rows are marked swept, then under one guard of the lock file the
  // swept rows unreferenced or at or before now - shelf life have their
  // files deleted (plain log backup names whose files are regular or gone;
  // other rows' files stay), then exactly the rows read go, by id.
  // 0xEDB00001 when the lock is not obtained: nothing deleted.
  CZuError DeleteSweptFilesForDatabase(const Database& database,
                                       const SweptDatabase& swept) const override;
  // The .bak, then the .xml; a .bak already gone counts as deleted and its
  // .xml still goes (RemoveSweptPair).
  CZuError DeleteSweepFileSet(const SweepFileSet& fileSet) const override;
  // Sets the job's flag (a worker); the job itself ignores it.
  void FailSweep(const CZuError& error) override;
  // Where the log's folder holds loginfo.db, no restore copy (its rows
  // decide, never a marker); elsewhere SqlLogSweep's answer.
  CZuError RestoreCopyOfHeldFile(const std::string& path, std::string& copyName) const override;
  // The "LogInfoSweep" driver: a LogInfoSweep worker per collect file.
  CZuError DoMultiThreadedPostBackup() override;
  // Sets Swept = 1 on the row of each log's file name (bound); location, when
  // empty, becomes the first log's folder. Nothing without an open loginfo.db.
  virtual CZuError MarkSweptFiles(const LOG_FILES& logs, std::string& location) const;

 protected:
  int32_t m_shelfLifeDays = 3;
  bool m_logDBFound = false;
  std::unique_ptr<CLogInfoDB> m_pLogDB;
  std::atomic<bool>* m_pSweepFailed;

 private:
  friend void* LogInfoSweep_OnCollectFileThread(void* worker);

  // Where the sweep path's loginfo.db is open: the collect file from its rows.
  CZuError GenerateCollectFileFromLogInfoDB(const std::string& collectFile,
                                            const std::string& sweepPath);
  // Where the collect file's loginfo.db is open: the logs' rows marked and
  // recorded, then the rows' retention.
  CZuError DeleteSweptFilesThroughLogInfoDB(const Database& database,
                                            const SweptDatabase& swept) const;
  // At the scan of a sweep path whose loginfo.db is open: the rows'
  // retention there with no new log (failures logged, the files stay).
  void RetainEarlierSweptLogs(const std::string& sweepPath) const;
  // The rows' retention in location: the rows that meet the clause have
  // their files removed as record (the identities sweeps of this machine
  // took) proves them, the logs swept now added up front to one pass of
  // checked removals; a row whose ".bak" record does not name and stays is
  // unswept when unsweepUnrecorded, else left swept. record is saved at
  // the end.
  CZuError ApplyRetention(const std::string& location, SweptFilesRecord& record,
                          const LOG_FILES& sweptNow, bool unsweepUnrecorded) const;
  // Sets Swept = 0 on the rows ids (bound, in slices).
  CZuError Unsweep(const std::vector<int64_t>& ids) const;
};

// Thread body of the "LogInfoSweep" driver: runs the worker (a
// LogInfoSweep*) and deletes it; null.
void* LogInfoSweep_OnCollectFileThread(void* worker);

}  // namespace I2
