// The file-system backup framework: ClBackupBase and the objects it carries
// (argument record, results file, return data, file-backup object). A
// backup parses its command line into plfsBackupArgs (the subclass's
// parse_plfs_bkargs through ParseArgs), initialises (an archive file of its
// own, or an external archive object its owner lends), backs a collect file
// up (each line a file of this machine's index cache, streamed into the
// archive file) and closes. An external object with no archive file open (a
// data pipeline) gets its archive file when the backup starts, in DoBackup,
// so that a job failing before its backup leaves none.
//
// Ownership: the base owns the archive object it creates in Initialize, the
// results, return-data and file-backup objects; an external archive object
// and the job clients are lent (setExternalArchiveObject, setJobObject,
// setJobControl) and outlive the base. Threads: one owner thread; no locks.
// Failures: int results, 0 success; failures are logged. ClBackupBase has no
// virtual destructor: objects are destroyed through their own type.
#pragma once

#include <cstdint>
#include <string>

#include "backup/archive.h"
#include "jobclient/pending_causes.h"
#include "runtime/quit_flag_checker.h"

class TXBkpJobClient;
class TXJobCtrlClient;

// The backup's arguments.
struct plfsBackupArgs {
  long long jobId = 0;
  uint32_t backupType = 0;  // the backup level
  int32_t hubGroupId = 0;   // installation id
  int32_t appId = 0;
  long backupRefTime = 0;
  char jobToken[65] = {};  // 64 characters and a terminator
  bool silent = false;
  uint32_t aFileType = 0;
};

// Initialize's arguments: seven words, cleared by the constructor.
struct initArgs_t {
  initArgs_t() = default;
  static constexpr uintptr_t kIndexCheckPoint = 0x1000;  // flags: an index checkpoint

  const char* clientName = nullptr;  // the machine backed up; null: this one
  uintptr_t dataType = 0;            // data type of an archive file of its own
  uintptr_t appType = 0;
  int32_t installationId = 0;   // for the archive group when the arguments give none; 0: 2
  uintptr_t restartOffset = 0;  // where the collect file is taken up again
  const char* hostName = nullptr;  // the central server, for the log
  uintptr_t flags = 0;
};

// Initialize's answer.
struct initRet_t {
  initRet_t() = default;
  long backupRefTime = 0;                 // the central server's time at initialisation
  TXArchive* archive = nullptr;           // the archive object the backup writes to
  TXJobCtrlClient* jobControl = nullptr;  // the job-control client it reports to
};

// The backup engine's database-log context: a text, the path delimiter of
// the source client and a 64-bit value not yet set. A plain record.
struct DBLogBackupContext {
  std::string text;
  char delimiter = '/';
  const uint64_t* value = nullptr;
};

// What a backup tells its owner while it runs (setFSItemCallbackObj): the
// pipeline's start (the client it backs up), each archive file it creates
// (and, once its items are read, one that will not be kept because each
// item meant for it was gone: nothing may name it), and each item after it
// is in the archive file, with the media-file offset of the item's bytes,
// the identity of the file it read (taken from the descriptor the bytes
// came through) and the CRC-32 of the bytes it took (itemBackedUpCallback,
// which by default passes the path and offset on to itemBackupCallback). A
// false answer is
// logged and the backup goes on. Called on the backup's thread; the owner
// keeps the object alive until it detaches it.
class IBackupItemCallbackInterface {
 public:
  IBackupItemCallbackInterface() = default;
  virtual ~IBackupItemCallbackInterface() = default;
  virtual void pipelineSetupCallback(const std::string& text) = 0;
  virtual void archFileCreateCallback(const ArchiveFileId_t& archiveFile) = 0;
  virtual void archFileNotKeptCallback(const ArchiveFileId_t&) {}
  virtual bool itemBackupCallback(const std::string& path, unsigned long long offset) = 0;
  virtual bool itemBackedUpCallback(const std::string& path, unsigned long long offset,
                                    const BackedUpFileIdentity&, uint32_t) {
    return itemBackupCallback(path, offset);
  }
  // True: back the collect file up with the index of what was backed up and
  // the database-log context.
  bool skipOffset() const { return m_bSkipOffset; }

 protected:
  bool m_bSkipOffset = true;
};

// A job's results. The per-archive-file form keeps the list of items a
// backup wrote as <machine folder>/JobResults/<archive file id>.items
// (written as the hidden temporary .<archive file id>.items.tmp beside it,
// published by closeFile through FXFile::PublishFile). The
// job form, made from (installation id, job id, flag, reserved), names the
// job's raw results files in the owner-only folder
// <machine folder>/JobResults/<job id>/ of this machine; its closeFile
// writes nothing. One owner, any thread.
class StoreResults {
 public:
  StoreResults(std::string dir, uint64_t afileId);
  StoreResults(uint32_t installationId, long long jobId, bool flag, void* reserved);
  ~StoreResults();
  // The temporary name a list of afileId is written under, and whether a
  // name is of that form (".<digits>.items.tmp", nothing else).
  static std::string TempName(uint64_t afileId);
  static bool IsTempName(const std::string& name);
  void AddItem(const std::string& path);
  // The archive file the list belongs to, when it is known only later (a
  // file started on a data pipeline).
  void SetArchiveFileId(uint64_t afileId) { afileId_ = afileId; }
  // Writes the file into place; non-zero on failure. A list of no archive
  // file (id 0: the job started none on its data pipeline) is not written.
  int closeFile();
  // Drops a file not closed.
  void cleanUp(void* reserved);
  // The job form: path of the job's raw results file of kind (the folder
  // made owner-only when missing). 0 with path set; 1 when the folder
  // cannot be made (path left empty) or this is the per-archive-file form.
  int openRaw(int kind, std::string& path);

 private:
  std::string dir_;
  uint64_t afileId_ = 0;
  long long jobId_ = 0;
  bool jobForm_ = false;
  std::string text_;
  bool closed_ = false;
};

// At a service's start, while it holds its machine's instance lock (so no
// list of client is being written), the temporaries a killed run left in
// client's JobResults folder are removed: every item-list temporary
// (StoreResults::IsTempName) of the folder; the temporary
// (FXFile::IsWriteTempName) of each record written whole into place in its
// record folders: SweptFiles/<path hash>.items,
// HeldFiles/<path hash>_<job id>.items, and in each job's results folder
// (<job id>/) backedup<N>.items, collecttot<N>.metadatafiles and the job's
// copy of a collect file collecttot<N>.txf; and there every copy temporary
// (FXFile::IsCopyTempName) whose writer process is gone. Nothing else is touched (no record, no link followed). A missing
// folder has none; a listing or removal that fails is an error. Any
// thread.
CZuError RemoveAbandonedJobResultsTemporaries(const std::string& client);

// The backup's outcome as the job sees it: the items backed up, and the
// code end() was given.
class EvReturnData {
 public:
  explicit EvReturnData(long long jobId) : jobId_(jobId) {}
  void Count() { ++items_; }
  // Logs the outcome.
  void end(int code);
  uint64_t Items() const { return items_; }

 private:
  long long jobId_;
  uint64_t items_ = 0;
};

// A collect-file line that begins with this stands for its folder's agent
// metadata (its text), not for a file.
inline constexpr char kDbLogBkpMetadataPrefix[] = "%DBLOGBKPMETADATAFILE%";
bool IsDbLogBkpMetadataLine(const std::string& line);

// Backs files up into an archive object, stopping when the job manager asks
// the job to quit (or, once given a quit-flag checker, when it says so: asked
// before each file); each file backed up is counted in the return data and
// listed in the results when those are given. Everything given is lent.
class ClBackupFile {
 public:
  ClBackupFile(TXArchive* archive, TXJobCtrlClient* jobControl,
               EvReturnData* returnData = nullptr, StoreResults* results = nullptr)
      : archive_(archive), jobControl_(jobControl), returnData_(returnData), results_(results) {}
  // Ready to back up (an archive object is there): 0, else 22.
  int initialize(int kind, bool flag, int value1, int value2);
  void setIndexCheckPoint(bool on) { indexCheckPoint_ = on; }
  void setIndexLogBackup(bool on) { indexLogBackup_ = on; }
  void SetClientName(const std::string& name) { clientName_ = name; }
  void SetAppTypeID(int appType) { appType_ = appType; }
  void SetQuitFlagChecker(const I2::Utils::QuitFlagChecker_t& checker) { quitChecker_ = checker; }
  // Each collect-file line is a file of the sweep path (the collect file's
  // folder, SetSweepRoot) instead of the index cache (TXArchive::AddSweptItem).
  void setDBLogBackupSweep() { sweep_ = true; }
  void SetSweepRoot(const std::string& root) { sweepRoot_ = root; }
  void SetIndexV2Enabled(bool on) { indexV2_ = on; }
  bool IsDBLogBackupSweep() const { return sweep_; }
  bool IsIndexV2Enabled() const { return indexV2_; }
  int AppTypeID() const { return appType_; }
  bool IsIndexCheckPoint() const { return indexCheckPoint_; }
  bool IsIndexLogBackup() const { return indexLogBackup_; }
  const std::string& ClientName() const { return clientName_; }
  // 0 when the file is in the archive file; 1 when the job was told to
  // quit; TXArchive::kSweptItemGone when a sweep path's file is no longer
  // there (nothing added, counted or listed); else the archive's failure.
  int Backup(const std::string& path);
  // Keeps a metadata line's text as a metadata entry (TXArchive::
  // AddMetadataEntry); the same quit checks; neither counted nor listed.
  int BackupMetadata(const std::string& text);

 private:
  TXArchive* archive_;
  TXJobCtrlClient* jobControl_;
  EvReturnData* returnData_;
  StoreResults* results_;
  bool indexCheckPoint_ = false;
  bool indexLogBackup_ = false;
  std::string clientName_;
  int appType_ = 0;
  I2::Utils::QuitFlagChecker_t quitChecker_;
  bool sweep_ = false;
  bool indexV2_ = false;
  std::string sweepRoot_;
};

class ClBackupBase {
 public:
  ClBackupBase() = default;
  virtual ~ClBackupBase();
  ClBackupBase(const ClBackupBase&) = delete;
  ClBackupBase& operator=(const ClBackupBase&) = delete;

  virtual int OnUpdatePerfCounter(void* counters);
  virtual int Initialize(initArgs_t* args, initRet_t* ret);
  virtual int Initialize(initArgs_t* args, initRet_t* ret, bool flag);
  virtual int Close(int exitCode);
  // Streams every file the collect file lists (from the restart offset on)
  // into the archive file through the file-backup object; a file that fails
  // fails the archive file, but a sweep path's file no longer there (the
  // agent removed it since the scan) is left out with a level 1 line. With [Backup] ItemsPerArchiveFile N an archive
  // file is closed after N items and the next one created for the rest. Stops (1) when the job manager asks the job to
  // quit. An external archive object with no file open first starts one
  // (the name of setArchiveFileName, the job's id and backup level, the
  // archive group as for a file of its own). A sweep's collect file is
  // opened as its items are (every folder from "/" without a link).
  virtual int DoBackup(const char* collectFile, bool flag);
  // Closes and reports the outcome to the job manager, then finishes the
  // job's work.
  virtual void exitHere(int exitCode);
  virtual void print_plfs_bkusage();
  // The base has no options of its own: -1.
  virtual int parse_plfs_bkargs(int argc, char** argv);
  virtual const char* subclientDir();
  virtual bool errorsTolerated();
  virtual bool skipLockTest();
  virtual void SetATimeCheck();
  virtual bool doCreateIndex();

  int ParseArgs(int argc, char** argv) { return parse_plfs_bkargs(argc, argv); }
  // 0 stays 0; every failure is 1.
  int convertExitCode(int exitCode) const { return exitCode == 0 ? 0 : 1; }
  void setExternalArchiveObject(TXArchive* archive) { externalArchive_ = archive; }
  void setJobObject(TXBkpJobClient* client) { bkpJobClient_ = client; }
  void setJobControl(TXJobCtrlClient* client) { jobCtrlClient_ = client; }
  void setCollectFileOffet(long offset) { collectFileOffset_ = offset; }
  // The name of the archive file Initialize creates when none is lent.
  void setArchiveFileName(const char* name) { archiveFileName_ = name != nullptr ? name : ""; }
  void setIndexCheckPoint(bool on) { indexCheckPoint_ = on; }
  void setSilent(bool on) { backupArgs_.silent = on; }
  bool isSilent() const { return backupArgs_.silent; }
  int32_t getAppId() const { return backupArgs_.appId; }
  int32_t getHubgroupId() const { return backupArgs_.hubGroupId; }
  // The owner's callback (lent; null detaches), see IBackupItemCallbackInterface.
  void setFSItemCallbackObj(IBackupItemCallbackInterface* callback) { itemCallback_ = callback; }
  IBackupItemCallbackInterface* FSItemCallbackObj() const { return itemCallback_; }
  // The database-log context (lent), kept for the backup.
  void setDBLogBackupContext(DBLogBackupContext* context) { dbLogBackupContext_ = context; }
  // With use on, an archive file started from then on is recorded with the
  // creation time given (epoch seconds; 0: the current time).
  void SetUseCTimeForArchiveFile(bool use) { useCTime_ = use; }
  void UseCTimeForArchiveFile(long long ctime) { cTime_ = ctime; }
  // The application type recorded with the archive files (0: Initialize's).
  void setAppTypeId(unsigned long appType) { appTypeId_ = appType; }
  // Backs files up through file (lent) instead of the base's own object.
  void setBackupObject(ClBackupFile* file) { fileBackup_ = file; }
  void logBackupArgs();
  // Closes the collect file when open.
  void CloseInput();

 private:
  // Describes and allocates an archive file of this backup on archive; 0 or
  // the failure's code (logged).
  int StartArchiveFile(TXArchive& archive);

 protected:
  plfsBackupArgs backupArgs_;
  TXArchive* archive_ = nullptr;  // own (deleted by Close) or the external one
  TXArchive* externalArchive_ = nullptr;
  TXBkpJobClient* bkpJobClient_ = nullptr;
  TXJobCtrlClient* jobCtrlClient_ = nullptr;
  StoreResults* results_ = nullptr;
  EvReturnData* returnData_ = nullptr;
  ClBackupFile* fileBackup_ = nullptr;
  // The collect file being read (-1: none).
  int collectFd_ = -1;
  int64_t backupState_ = 1;  // 1 = good
  long collectFileOffset_ = 0;
  bool aTimeCheck_ = false;
  bool indexCheckPoint_ = false;
  std::string archiveFileName_;
  ClBackupFile* ownFileBackup_ = nullptr;  // fileBackup_ as made; deleted by the destructor
  // Initialize's arguments an archive file started later is described by.
  int32_t fileDataType_ = 0;
  int32_t fileAppType_ = 0;
  int32_t fileInstallationId_ = 0;
  uint64_t fileFlags_ = 0;
  IBackupItemCallbackInterface* itemCallback_ = nullptr;
  DBLogBackupContext* dbLogBackupContext_ = nullptr;
  bool useCTime_ = false;
  long long cTime_ = 0;
  unsigned long appTypeId_ = 0;
  // [Backup] ItemsPerArchiveFile: items after which an archive file is
  // closed and the next one created (0: no limit).
  unsigned long itemsPerArchiveFile_ = 0;
};
