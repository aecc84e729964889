// BackupFilesInLogManager: one restartable file backup job of the log
// manager. It registers with the job manager, scans the storage mount paths
// of the job's application into one collect file per sweep path
// (<mount>/TX_APP_DUMPS/<backup-set GUID>) with a job copy beside it, backs
// each collect file up into an archive file "DBLOGBACKUP", runs the
// archive-index step, removes what reached media and reports the outcome;
// the restart information of each collect file lets a restarted job resume
// by phase.
//
// Ownership: made with new and deleted through the virtual destructor; it
// owns its log backup object, job clients, results writer and the locks of
// its sweep paths (held from the scan to its destruction). Not shared: one
// thread (the job's) calls it. Failures are CZuError results carrying each
// caller's location.
// Lock order: the sweep-path locks (cross-process named mutexes) are taken in
// byte order of the sweep paths' folder keys (device and inode), each at
// most once per job; no in-process lock is held meanwhile.
// Confinement (mount_paths.cpp, foundation/confined_path.h): a sweep path is
// the real folder of its mount path (which may be registered as a link),
// every folder below it reached without one; a link there skips that sweep
// path with a level-1 line naming it. Items are checked and read on the one
// descriptor opened from "/" a component at a time without following a
// link, and removed from their folder's descriptor. The scan opens each
// sweep path's folder once (sweep_folder.h), and every file of the job's own
// there (collect files, their temporaries and job copies, restart
// information) is written, copied and removed relative to that descriptor.
// The backup, post-backup and cleanup first check, per collect file, that
// the sweep path still names that folder; one moved away (replaced by a
// link or another folder) has the rest of its work skipped with a level -1
// line naming it, its files staying where they are, and the job then ends
// failed.
//
// Command line and restart (job_arguments.cpp, restart_info.cpp): request
// field 13, through the archive job's CommandTokens/BuildArgv, with the job's
// own options; the job manager's restart string (phase_<N>, collect-file
// offsets); each collect file's restart information
// (collecttot_<N>_<job>.restartinfo: phase, then the policy's times), written
// owner-only under a hidden ".part" name and published by
// FXFile::PublishFile.
//
// The scan (DoScan; mount_paths.cpp, collect_files.cpp, directory_walk.cpp)
// asks the archive manager for the application's mount paths (malformed path
// strings skipped), makes each existing <mount>/TX_APP_DUMPS/<backup-set
// GUID> a sweep path (the GUID must be a plain name without control
// characters), locks every sweep path for the job's life (an IdxNamedMutex
// per folder, keyed by device and inode, waited for up to an hour of clock
// time in quit-aware minute slices), removes there the temporaries a
// cut-off writer left (regular files only: the framework's hidden
// ".collecttot*.part" copies and saves, and the
// ".collecttot<N>.txf.<pid>.<n>.tmp" of a collect file from loginfo.db whose
// writer process has ended) and settles the holding folders cut-off jobs
// left (holding_folders.h; a path whose holding folders it cannot settle
// whole is left unswept, as one out of reach), in every sweep path before
// it removes, in any, the job copies and restart information of jobs the
// job manager has ended (ended_job_files.h, with their records of what
// they backed up, judged against the mount paths listed for the job; the
// number a restarted job's collect file had is read
// from a listing that must succeed), and walks each into collecttot<N>.txf
// (owner-only, never through a link) under the application's scan policy
// (plain files for types 3, 37, 62, 103, 135; MySQL timestamp folders for
// 104; Oracle for 22 and 80, oracle_scan_policy.h), with the job copy collecttot<N>_<job>.txf beside it
// and a copy in the job's results folder machines/<client>/JobResults/<job>/
// (written whole into place; the temporary a killed run leaves there goes
// at the service's next start, RemoveAbandonedJobResultsTemporaries).
// Only regular files inside the sweep path become lines: links, FIFOs,
// sockets and devices are skipped and never followed, as are paths holding a
// control character, names ending in a blank, and the framework's own
// collecttot*/.collecttot* files in the sweep root; kept folders (young
// timestamp folders, folders holding a ".tmp") are never cleaned; agents'
// ".xml" metadata is read only from regular files of at most 16 MiB
// (common/agent_metadata.h) and never deleted by the scan: the ".xml" of a
// folder that gave nothing but its metadata line is recorded with the
// identity of the descriptor read (metadata_files.h, in the job's results
// folder) and left for the cleanup. A restarted job restores a collect file
// from its job copy when its backup was done; a collect file keeps for the
// job's life the number its restart information's name records.
//
// The phase driver (phase_driver.cpp: DoArchive, registration with the job
// manager, the archive-index step that asks the site for the job's valid
// archive files and runs I2::Archiver on the job's clients, with " -logsonly"
// and the silent flag on the job's own copy of the request, logged through
// MaskSecrets) runs scan, backup, archive index, post-backup and cleanup from
// the restart phase on and reports once (a step that already ended the job's
// work with its failure is not reported again; a failed backup turn's log
// backup object does not report). Entering a phase past the backup writes it
// only into the restart information of collect files whose backup is done in
// this job, so a rescanned collect file stays at phase 2; restart
// information at phase 5 for every collect file means the archive-index step
// is done, and it is not run again. A run that throws ends the job as failed
// (doThreadedArchive). The backup phase (backup_phase.cpp)
// backs each collect file not yet done up through its own I2::ClBackupLogs
// (deleted at the end of its turn) into an archive file "DBLOGBACKUP" (items
// are files of the sweep path, kept by full path with their media offsets;
// a listed file the agent removed since the scan is left out with a level-1
// line; the index of what was backed up, every name in its index form
// (foundation/utf8_names.h), goes into the job log directory as action
// logs, which the archive-index step then archives), with the item callback
// of backup_item_callback.h, publishes the job's record of the files it read
// with their identity (backed_up_items.h) and records phase 4 in the collect
// file's restart information. The cleanup (cleanup_phase.cpp) removes only
// what surely reached media: of a collect file backed up by this run or
// restored as done, the items of that record, each inside the sweep path,
// reached without a link and still the file that was read; a timestamp
// folder goes (entry by entry, then rmdir) only when it is not kept nor
// young and holds nothing but such items and the agent's ".xml"; a recorded
// metadata-only folder's ".xml" goes, and then its folder when empty, only
// while it still has the identity the scan read. A collect file not backed
// up, or without a record, keeps its files for the next job; the collect
// file, its restart information, its job copy and all the job's records
// always go.
// The restart information is read bounded, as an agent's metadata
// (metadata_reader.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/log_backup.h"
#include "backup/backup_base.h"
#include "common/collect_file_info.h"
#include "common/logging.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/scan_input.h"
#include "filebackup/scan_policy.h"
#include "filebackup/sweep_folder.h"
#include "indexutils/idx_named_mutex.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "messages/message_classes.h"
#include "runtime/ev_event.h"
#include "runtime/quit_flag_checker.h"

class TXArchive;
struct SZuDirEntry;

namespace I2 {

class LogManagerSvcInterface;
class FSBackupItemCallback;

class BackupFilesInLogManager {
 public:
  enum Phase : int32_t {
    PHASE_START = 0,
    PHASE_SCAN = 1,
    PHASE_BACKUP = 2,
    PHASE_ARCHIVE_INDEX = 3,
    PHASE_POST_BACKUP = 4,
    PHASE_CLEANUP = 5,
    PHASE_DONE = 6,
  };
  // The restart string's phase token.
  static constexpr const char PHASE_MONIKER[] = "phase_";

  explicit BackupFilesInLogManager(const JobManager::ArchiveIndexParam& param);
  virtual ~BackupFilesInLogManager();
  BackupFilesInLogManager(const BackupFilesInLogManager&) = delete;
  BackupFilesInLogManager& operator=(const BackupFilesInLogManager&) = delete;

  virtual CZuError Initialize(const Utils::QuitFlagChecker_t& quitFlagChecker);
  virtual void setArchiveObject(TXArchive* archive);
  virtual bool ShouldFilterThisEntry(SZuDirEntry& entry);
  virtual void setSkipInlineArchiveIndex();
  virtual void setRestartString(const std::string& restartString);
  virtual CZuError registerJob();
  virtual CZuError unregisterJob();
  virtual CZuError DoArchive();
  virtual CZuError InitializeScan(const DBLogsScanInput& input);
  virtual CZuError FindPathsToSweep(std::set<std::string>& pathsToSweep);
  virtual CZuError SplitCollectFiles(int splitCount, long long jobId);
  virtual std::string GetCollectFileCopyForJobId(const std::string& sweepPath, int number,
                                                 long long jobId);
  virtual CZuError GenerateCollectFileForMountPaths(const std::set<std::string>& pathsToSweep,
                                                    long long jobId);
  virtual CZuError GenerateCollectFileForMountPath(const std::string& collectFile,
                                                   const std::string& sweepPath,
                                                   ScanCallbackHandlerPtr& policy);
  virtual CZuError DoScan();
  virtual CZuError DoBackup();
  virtual CZuError DoPostBackup();
  virtual CZuError DoCleanup();
  virtual CZuError parseRestartString();
  virtual CZuError parseRestartString(const std::string& restartString,
                                      std::string& jobRestartString, Phase& phase);
  virtual CZuError parseCmdArguments(ClBackupLogs* backupObj);
  virtual CZuError parseOffsetsFromRestartString();
  virtual FSBackupItemCallback* createNewFsItemCallBackObject(
      const DbLogsBkpCollectFileInfo* collectFile);
  virtual CZuError GetCtimeForArchiveFile(const DbLogsBkpCollectFileInfo& collectFile,
                                          long long& ctime);
  virtual CZuError AppendStagingSubDirectory(const DBLogsScanInput& input, std::string& path);
  // A restore copy made at the scan from a cut-off job's held rename
  // (holding_folders.h), with its identity once renamed; the file backup
  // renames nothing, so nothing is kept.
  virtual void RecordRestoreCopy(const BackedUpItem& copy);
  // The name of the restore copy a file held by a cut-off job of an earlier
  // release becomes at the scan (RestoreCopyNameOf, holding_folders.h);
  // the file backup makes none ("").
  virtual CZuError RestoreCopyOfHeldFile(const std::string& path, std::string& copyName) const;

  CZuError GetOperatingSystemID();
  CZuError FindCTimeFromXmlMetadata(const std::string& path, long long& ctime);
  // The pool's work function: runs the job (a BackupFilesInLogManager*)
  // and deletes it; null. A run that throws ends the job as failed.
  static void* doThreadedArchive(void* job);

  void setLogManagerInstance(LogManagerSvcInterface* logManager) { m_logManager = logManager; }
  JobManager::ArchiveIndexParam* getParam() { return &m_param; }
  std::vector<DbLogsBkpCollectFileInfo>* getCollectFileInfo() { return &m_collectFileInfoList; }
  TXBkpJobClient* getJobObjectPtr() { return m_bkpJobClient; }

  void parseCollectFileRestartString();
  void saveRestartInfo(const DbLogsBkpCollectFileInfo& record, Phase phase);
  void parseCollectFileRestartInfoFileAndPopulateOffset(DbLogsBkpCollectFileInfo& record);
  void updateSweepPhase(bool fallback, Phase phase);

  // The walk callback of GenerateCollectFileForMountPath; context is the
  // scan policy.
  static CZuError DirectoryWalker(const char* directory, const char* name, bool isDirectory,
                                  void* context);
  CZuError AddContentsToCollectFile(std::list<std::string>& lines, CZuFile& file);

 protected:
  // The job id of the request (field 2).
  long long JobId() const;
  // The restart-information file of a collect file.
  std::string RestartInfoPath(const DbLogsBkpCollectFileInfo& record) const;
  // The folder of a record's sweep path: the one its scan opened, else
  // (a record not made by a scan) the folder opened now; null, after a
  // level -1 line, when it cannot be opened.
  SweepFolderPtr FolderOf(const DbLogsBkpCollectFileInfo& record) const;
  // The scan's folder of sweepPath, else the folder it names opened now
  // (no link on the way); null, after a level -1 line, when it cannot be
  // opened.
  SweepFolderPtr FolderAt(const std::string& sweepPath) const;
  // The scan's folder of sweepPath; null when the scan opened none.
  SweepFolderPtr ScannedFolder(const std::string& sweepPath) const;
  // Makes the folder the scan opened for record (when it has one) this
  // object's folder of the record's sweep path: a post-backup worker made
  // for the record reaches the path through it, never by the path again.
  void UseScannedFolder(const DbLogsBkpCollectFileInfo& record);
  // Whether the record's sweep path still names the folder the scan opened
  // (SweepFolder::StillNamed). Where it does not, a level -1 line says that
  // the path's remaining work (what) is skipped, the path is remembered in
  // m_leftSweepPaths, and the answer is false.
  bool SweepPathHolds(const DbLogsBkpCollectFileInfo& record, const char* what);
  // An error naming the sweep paths whose work was left (the job then ends
  // failed); success when there are none.
  CZuError LeftSweepPaths() const;
  // The folders of the mount paths the job manager lists for the job
  // (InitializeScan), reachable or not: each as listed and as its real
  // path. False when a real path cannot be read (a share down): then a
  // folder may lie under one of them unseen.
  bool ListedMountFolders(std::vector<std::string>& folders) const;
  // Takes the job's locks of the sweep paths' folders, by SweepFolderKey in
  // byte order.
  CZuError LockSweepPaths(const std::set<std::string>& pathsToSweep);
  // The folder a sweep path names, by its device and inode (its real path
  // when it cannot be read): the key of its lock.
  static std::string SweepFolderKey(const std::string& sweepPath);
  // One turn of the backup phase: the collect file through its log backup
  // object; its restart information records the outcome.
  CZuError BackUpCollectFile(const DbLogsBkpCollectFileInfo& record, ClBackupLogs& backupObj);
  // Ends a failed turn's log backup object without a report of its own.
  void EndFailedTurn(ClBackupLogs& backupObj);
  // The archive-index step; phasesEnd set when the phases stop after it
  // (an error, or the fall-back to the backup phase: fellBack set).
  CZuError RunArchiveIndexStep(bool& phasesEnd, bool& fellBack);
  // Removes what one collect file's backup recorded (see DoCleanup), from
  // the sweep path's folder the scan opened.
  void CleanUpItems(const DbLogsBkpCollectFileInfo& record, const SweepFolder& folder);
  // Every collect file's restart information read back at the cleanup
  // phase: the archive-index step of this job ran to its end.
  bool ArchiveIndexStepDone() const;
  // Ends a job whose run threw: reported failed once and unregistered
  // (doThreadedArchive then deletes it, which releases its sweep-path
  // locks). Throws nothing.
  void EndAfterException(const char* what) noexcept;

  EvEvent m_event;
  Utils::DbgLogger m_dbgLogger;
  Utils::QuitFlagChecker_t m_quitFlagChecker;
  std::vector<DbLogsBkpCollectFileInfo> m_collectFileInfoList;
  std::string m_restartString;
  char** m_argv = nullptr;
  JobManager::ArchiveIndexParam m_param;
  int64_t m_snapTapeValue = 0;
  bool m_snap = false;
  bool m_spool = false;
  bool m_snapTape = false;
  bool m_sc = false;
  int32_t m_appType = 0;
  bool m_logsOnly = false;
  TXArchive* m_archive = nullptr;
  bool m_haveArchive = false;
  ClBackupLogs* m_backupObj = nullptr;
  std::map<DbLogsBkpCollectFileInfo, std::unique_ptr<ClBackupLogs>> m_collectFileBackupObjs;
  int32_t m_exitCode = 0;
  std::string m_jobRestartString;
  TXBkpJobClient* m_bkpJobClient = nullptr;
  TXJobCtrlClient* m_jobCtrlClient = nullptr;
  uint64_t m_appId = 0;
  MountPathsScanInfo m_mountPathsScanInfo;
  LogManagerSvcInterface* m_logManager = nullptr;
  bool m_skipInlineArchiveIndex = false;
  int32_t m_operatingSystemId = 0;
  std::unique_ptr<DBLogBackupContext> m_dbLogBackupContext;
  std::unique_ptr<StoreResults> m_storeResults;
  Phase m_phase = PHASE_START;
  std::map<long, long> m_collectFileOffsets;
  // The scan found its sweep paths but nothing to list in them (its error
  // 774 "No collect files created" then tells the driver there is no work).
  bool m_scanFoundNothing = false;
  // The sweep paths this job holds, by folder key (see LockSweepPaths).
  std::map<std::string, std::unique_ptr<Utils::IdxNamedMutex>> m_sweepPathLocks;
  // The folders the scan opened, by sweep path (sweep_folder.h).
  std::map<std::string, SweepFolderPtr> m_sweepFolders;
  // Sweep paths found no longer naming their folder: their work was left.
  std::set<std::string> m_leftSweepPaths;
};

}  // namespace I2
