// SqlLogSweep: the file backup job specialised for the SQL Server agent's
// transaction-log backups. It lists the <database>_log_backup_<x>.bak /
// ".xml" pairs of a sweep path (<mount>/TX_APP_DUMPS/<request field 14>)
// into the collect file, records at backup where each log landed on media
// (sweep_metadata.h), skips the archive-index phase, and at post-backup
// delivers each database's logs to the management server before it deletes
// them or keeps them as restore copies; its cleanup removes the restart
// information, the collect file and copy of one not backed up by this job,
// and the job's records of backed-up items.
//
// Ownership: as its base (made with new, deleted through the virtual
// destructor). Not shared: one thread (the job's, or a worker's) calls it.
// Failures are CZuError results carrying each caller's location.
// Lock order: the base's sweep-path locks only; the sweep takes none.
//
// Scan (sweep_scan.cpp): lists *_log_backup_*.bak case-blind and takes a pair
// only when the ".bak" and its ".xml" are regular files (no link, FIFO or
// folder), the name holds no control character and the ".xml" is one the
// post-backup takes (IsSweepablePair: else the pair is left out with its
// reason, never backed up to be refused after); the lines, in byte order,
// go into the collect file written owner-only under a hidden ".part" name and
// renamed into place. Its housekeeping (a scan without more than a phase in
// its restart string, logs found) removes the collect files and job copies
// of earlier jobs and the metadata root "meta" (a link there is removed,
// never followed); restore copies (<.bak>.txf) stay, and so do the running
// job's own collect files, copies and meta/<job>-<N> folders, which a
// restarted job still needs. A collect file keeps its number for the job's
// life (the base scan takes it from its restart information's name). The
// sweep gives the backup no archive-file time.
// GenerateCollectFileForMountPaths (sweep_paths.cpp) takes one sweep path per
// folder, by device and inode (the first in byte order; the others get
// "Sweep path [%s] names the same folder as [%s]; left out"), so two paths
// naming one folder (a link, a bind mount, a second mount of one share)
// never make two collect files there; the base's sweep-path locks use the
// same key. A sweep path scanned that gives no collect file loses this
// job's restart information there (one out of reach, or left unswept for
// its holding folders, keeps it).
//
// Post-backup (sweep_post_backup.cpp; the sequential driver and
// OnCollectFile, which the threaded drivers of db_sql_log_sweep.h call per
// worker, each made by sweep_worker_factory.h) runs only for collect files
// backed up by this job (one rescanned at a restart past the backup is left
// with a level-1 line, its logs staying for the next sweep); once its
// phase check has passed, a worker reaches the sweep path only through the
// folder the scan opened (restore markers and restore copies are listed,
// read and removed relative to it too), whatever the path names later; it
// reads the metadata folder back case-blind, parses each log's ".xml" (at
// most 16 MiB),
// groups the logs by database in byte order and, per database, runs the
// management-server update, then the retention and the removal of the logs'
// metadata files; a failed update stops the collect file and leaves it, its
// copy, its metadata and the later databases' logs for a restart.
//
// Retention (sweep_retention.cpp): deletes a database's pairs, or renames
// each ".bak" to its restore copy while a restore marker <database
// lower-cased>_*.rmf younger than three days (by the clock seam's calendar)
// lies beside it (asked for every log, a location's listing reused for at
// most a second of the clock seam, so that a restore that starts while a
// location's logs go keeps the later ones), a ".bak" only while it still
// has the identity the backup read (the job's backedup<N>.items, read at
// post-backup) or holds again the bytes it put on media (their CRC-32), and
// a restore copy only while it has the identity its rename left
// (swept_files_record.h); a changed one
// stays with its ".xml" and a level 1 line, recorded with the digest of that
// ".xml", and the scan takes it again only once the agent describes it anew
// (another ".xml"), so one LSN range is reported once; every marker is
// examined and stale ones deleted; markers
// and restore copies are listed with fixed patterns and kept only when their
// names begin with the literal database name, so a name holding "*" or "?"
// reaches no other database's files; [MSSQLAgent] "HighAvailLiveSync" keeps
// every file.
//
// Update (sweep_update.cpp): converts each log's agent records to the
// management server's and either puts the lean (V2) document together from
// their serialized texts (a log's database files only when its list differs
// from the previous log's, letter case ignored) or, with [MSSQLAgent]
// "useLeanXMLPayload" false (read at each update), serializes the full (V1)
// one whole: the App::SqlBulkUpdateBackupInfo message of version 1 holding
// per log an App::ExtendedSqlBackupInfo of recovery model 1 with the log's
// backup information, every database file and its archive file (a record XML
// cannot hold fails the whole document). It writes it as <metadata
// folder>/<job>.xml (owner-only, into place) and delivers it through
// App_ExecuteSP; anything but a success answer fails the database with
// 0x80004005 "Failed to deliver sweep info to TS for db [%s] [%d]", so no log
// leaves the disk before the management server holds its place, and "Sent" is
// logged only after delivery. The SQL Server instance of the job's
// application is the site's (ApplicationId::getInstance, sweep_instance.cpp);
// sweep_fields.h addresses the catalogued message fields by ordinal.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>

#include "filebackup/backup_files_job.h"
#include "sweep/sweep_records.h"
#include "sweep/swept_files_record.h"

namespace I2 {

// [MSSQLAgent] "useLeanXMLPayload" (true when absent): the V2 update form.
bool UseLeanXML();
// [MSSQLAgent] "SweepSkipDeleteOfCollects" (false when absent): a finished
// collect file and its job copy stay.
bool SkipDeleteOfCollectFiles();

class SqlLogSweep : public BackupFilesInLogManager {
 public:
  explicit SqlLogSweep(const JobManager::ArchiveIndexParam& request);
  ~SqlLogSweep() override;

  // The base job's operations the sweep replaces, in the base's order.
  CZuError Initialize(const Utils::QuitFlagChecker_t& quitFlagChecker) override;
  void setSkipInlineArchiveIndex() override;
  void setRestartString(const std::string& restartString) override;
  CZuError GenerateCollectFileForMountPath(const std::string& collectFile,
                                           const std::string& sweepPath,
                                           ScanCallbackHandlerPtr& policy) override;
  // The one base operation replaced beyond the sweep's own set: the base's
  // scan (with its sweep-path locks) over one sweep path per folder (device
  // and inode), the first in byte order; each path left out gets a level-0
  // line.
  CZuError GenerateCollectFileForMountPaths(const std::set<std::string>& pathsToSweep,
                                            long long jobId) override;
  // The sequential post-backup: OnCollectFile for each collect file in turn;
  // the first failure ends the phase.
  CZuError DoPostBackup() override;
  // A collect file not backed up by this job (rescanned at a restart past
  // the backup): no post-backup, a level-1 line; its logs stay.
  void LeaveUnbackedCollectFile(const DbLogsBkpCollectFileInfo& record) const;
  CZuError DoCleanup() override;
  CZuError parseRestartString() override;
  using BackupFilesInLogManager::parseRestartString;
  // Makes the collect file's metadata folder and the sweep's item callback
  // (the caller owns it); null when the folder cannot be made safely.
  FSBackupItemCallback* createNewFsItemCallBackObject(
      const DbLogsBkpCollectFileInfo* collectFile) override;
  CZuError GetCtimeForArchiveFile(const DbLogsBkpCollectFileInfo& collectFile,
                                  long long& ctime) override;
  // <path>/<request field 14>; a field that is not one safe path component
  // fails with error 22 "Invalid sweep sub directory [%s]".
  CZuError AppendStagingSubDirectory(const DBLogsScanInput& input, std::string& path) override;
  // Kept in its location's record of swept files, for the job that removes
  // it (errors logged).
  void RecordRestoreCopy(const BackedUpItem& copy) override;
  // A log (<database>_log_backup_<x>.bak, letter case ignored) that a sweep
  // of an earlier release held when it was cut off becomes its restore copy
  // (<.bak>.txf) while a fresh marker of its database lies in its folder
  // (DoesRestoreMarkerFileExist); any other file none (sweep_held_logs.cpp).
  CZuError RestoreCopyOfHeldFile(const std::string& path, std::string& copyName) const override;

  // The sweep's own operations, in table order.
  virtual CZuError PreProcessCollectFile(const DbLogsBkpCollectFileInfo& collectFile);
  // Post-backup of one collect file: its metadata, its logs grouped by
  // database, per database the update and then the deletions.
  virtual CZuError OnCollectFile(const DbLogsBkpCollectFileInfo& collectFile);
  virtual void SetAppID(unsigned long appId);
  virtual void SetInstanceID(unsigned long instanceId);
  virtual CZuError UpdateTSForDatabase(const DbLogsBkpCollectFileInfo& collectFile,
                                       const Database& database,
                                       const SweptDatabase& sweptDatabase) const;
  virtual CZuError GetXMLFileFromBAKFile(const std::string& strBakFile, std::string& out) const;
  virtual CZuError GetBakFileFromXMLFile(const std::string& strXmlFile, std::string& out) const;
  virtual CZuError ReadInXmlFileContents(const std::string& strXmlFile,
                                         std::string& strContents) const;
  // Writes <collect file's metadata folder>/<fileName> under a temporary
  // name, renamed into place, in the sweep path's folder the scan opened.
  virtual CZuError WriteXMLContentsToFile(const DbLogsBkpCollectFileInfo& collectFile,
                                          const std::string& fileName,
                                          const std::string& data) const;
  virtual CZuError GetSweepMetadataFromXML(const std::string& strXmlFile,
                                           XmlSweepMetadataPtr& out) const;
  virtual CZuError GetSweepLocations(const LOG_FILES& logs, LOCATIONS& locations) const;
  virtual CZuError DeleteSweptFilesForDatabase(const Database& database,
                                               const SweptDatabase& sweptDatabase) const;
  virtual CZuError DeleteMetadataFilesForDatabase(const DbLogsBkpCollectFileInfo& collectFile,
                                                  const Database& database,
                                                  const SweptDatabase& sweptDatabase) const;
  virtual CZuError RenameOrDeleteCurrentSweptFiles(const Database& database,
                                                   const LOG_FILES& logs) const;
  virtual CZuError DeleteOlderSweptFiles(const Database& database, const LOG_FILES& logs) const;
  virtual CZuError DeleteSweepFileSet(const SweepFileSet& fileSet) const;
  virtual CZuError DoesRestoreMarkerFileExist(const Database& database,
                                              const std::string& location, bool& exists) const;
  virtual CZuError DeleteOldRestoreInProgressFiles(const Database& database,
                                                   const std::string& location) const;
  virtual CZuError DeleteCollectFile(const std::string& collectFile) const;
  // Appends the collect file's lines, as file sets, to sets.
  virtual CZuError ReadInCollectFile(const std::string& collectFile,
                                     std::list<SweepFileSet>& sets) const;
  virtual CZuError ReadInBackupMetadataFile(const DbLogsBkpCollectFileInfo& collectFile,
                                            BackupMetadataFile& out) const;
  // <collect file's folder>/meta/<job id>-<number>; nothing touched on disk.
  virtual CZuError GetBackupMetadataFolder(const DbLogsBkpCollectFileInfo& collectFile,
                                           std::string& folder) const;
  virtual CZuError ConvertSQLToApp(SQLWex::SQLDBBackupMetadata& sqlMetadata,
                                   App::SQLDBBackupMetadata& appMetadata,
                                   App::SQLDbBackupInfo& appDbInfo) const;
  virtual CZuError ConvertSQLToApp(SQLWex::SQLDBBackupInfo& sqlDbInfo,
                                   App::SQLDbBackupInfo& appDbInfo) const;
  virtual CZuError ConvertSQLToApp(SQLWex::SQLFileBackupInfo& sqlFileInfo,
                                   App::SQLDbBackupFileInfo& appFileInfo) const;
  // True when the post-backup takes the pair's ".xml" (read within the
  // bound, whole, with the members the update needs, and a database name
  // without a control character; parsed into metadata when given);
  // otherwise a line gives the reason.
  bool IsSweepablePair(const SweepFileSet& set, XmlSweepMetadataPtr* metadata = nullptr) const;
  // Removes the collect files and job copies earlier jobs left in the sweep
  // path's folder, and its metadata root, relative to the folder's
  // descriptor; restore copies and this job's own collect files, copies and
  // metadata folders stay.
  virtual CZuError CleanupOldMetadataAndCollectFiles(const SweepFolder& folder) const;

  // The SQL Server instance of (application, installation); 0x80070057
  // "MsSqlInstance not found" when the site records none or cannot be read.
  CZuError GetInstanceID(unsigned long appId, unsigned long hubgroupId,
                         unsigned long& instanceId) const;
  // The update in its full (V1) form, the bulk-update message serialized
  // whole, or its lean (V2) form; either is written into the collect file's
  // metadata folder and delivered before "Sent" is logged.
  CZuError UpdateTSForDatabaseV1(const DbLogsBkpCollectFileInfo& collectFile,
                                 const Database& database,
                                 const SweptDatabase& sweptDatabase) const;
  CZuError UpdateTSForDatabaseV2(const DbLogsBkpCollectFileInfo& collectFile,
                                 const Database& database,
                                 const SweptDatabase& sweptDatabase) const;
  // Removes a swept log's ".bak", then its ".xml" (each removed flag set
  // when that file was there and went), the ".bak" only while it has the
  // identity the set carries (checked_removal.h), every call relative to
  // the sweep path's folder the scan opened; without one, or changed,
  // both stay with a level 1 line naming it. A ".bak" already gone counts
  // as removed and its ".xml" still goes, unless its restore copy
  // <.bak>.txf lies there.
  CZuError RemoveSweptPair(const SweepFileSet& fileSet, bool& bakRemoved,
                           bool& xmlRemoved) const;
  // Saves each location's record of the restore copies made and the logs
  // kept (errors logged).
  void SaveRestoreCopies(const std::map<std::string, SweptFilesRecord>& records) const;
  // A swept log whose ".bak" (name in the folder of location) stays after
  // its retention: recorded in the record recordOf gives (when it gives
  // one) with the identity and CRC-32 its backup took and the digest of
  // the ".xml" that described it, so that no later sweep reports its LSN
  // range again (IsKeptLog), with a level 1 line.
  void RecordKeptLog(const SweptLog& log, const std::string& location, const std::string& name,
                     const std::function<SweptFilesRecord*()>& recordOf) const;
  // Whether the pair (its ".xml" parsed as metadata) is a log kept after
  // its sweep (RecordKeptLog) that the agent has not described anew: it is
  // then removed when it holds again the bytes of its backup, else named
  // in a level 1 line; either way it is not swept again.
  bool IsKeptLog(const SweptFilesRecord& record, const SweepFileSet& set,
                 const XmlSweepMetadata& metadata) const;
  // End of a collect file: removes it and its job copy (unless the registry
  // keeps them) and its metadata folder; removal failures are only logged.
  CZuError PostUpdateTSForDatabase(const DbLogsBkpCollectFileInfo& collectFile);

 protected:
  // Removes this job's restart information from the sweep paths that give
  // it no collect file (a resumed job that finds nothing to do there never
  // reaches the cleanup that would), from the folder the scan opened.
  void RemoveRestartInfoOfIdlePaths(const std::set<std::string>& sweepPaths);
  // name (collecttot<number>.txf or a job copy) in folder is this job's:
  // its job copy, or the collect file beside this job's copy.
  bool IsThisJobsCollectFile(const SweepFolder& folder, const std::string& name,
                             int number) const;
  // Empties folder's metadata root but for this job's folders <job>-<N>
  // (kept set when one is there), and removes it when nothing of this job
  // is kept.
  CZuError RemoveOtherJobsMetadata(const SweepFolder& folder, bool& kept) const;

  DbLogsBkpCollectFileInfo m_collectFileInfo;
  std::string m_jobIdStr;
  long long m_jobId = 0;
  uint64_t m_instanceId = 0;
};

}  // namespace I2
