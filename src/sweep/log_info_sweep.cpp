// LogInfoSweep: construction (start line, shelf life), the loginfo.db it
// holds, the choice between the rows of loginfo.db and the directory, the
// deletion of a log pair, and its post-backup driver and thread body.
#include "sweep/log_info_sweep.h"

#include <cerrno>
#include <new>

#include "appmgr/platform_info.h"
#include "filebackup/job_log.h"
#include "foundation/confined_path.h"
#include "foundation/fx_path.h"
#include "sweep/sweep_codes.h"
#include "sweep/sweep_worker_factory.h"

namespace I2 {
namespace {

constexpr int32_t kDefaultShelfLifeDays = 3;
constexpr int32_t kMaxShelfLifeDays = 30;

}  // namespace

LogInfoSweep::LogInfoSweep(const JobManager::ArchiveIndexParam& request,
                           std::atomic<bool>* sweepFailed)
    : DbSqlLogSweep(request), m_pSweepFailed(sweepFailed) {
  if (m_pSweepFailed == nullptr)
    FB_LOG(0, m_jobId, "Info--: ============= Started Sweep Job [%lld] =============", m_jobId);
  int days = kDefaultShelfLifeDays;
  (void)TXPlatformInfo().getNumber("MSSQLAgent", "SweptLogsShelfLifeDays", &days);
  // A value out of range falls back to the default and is not clamped: 0, -1 and 31 all give 3,
  // while 1 and 30 are kept. ApplyRetention multiplies the result by 86400 seconds, so 3 days puts
  // its cutoff 259200 seconds before now.
  m_shelfLifeDays = (days <= 0 || days > kMaxShelfLifeDays) ? kDefaultShelfLifeDays : days;
}

LogInfoSweep::~LogInfoSweep() { m_pLogDB.reset(); }

// Leaves one of two states: true with m_pLogDB set, or false with m_pLogDB null.
// DeleteSweptFilesForDatabase and MarkSweptFiles choose their path by that pair, so the two
// members must change together.
bool LogInfoSweep::InitSQLiteDatabase(const std::string& directory) {
  // Dropped before anything can fail, so that a folder without a database can't go on using the
  // rows of the folder opened before it.
  m_pLogDB.reset();
  m_logDBFound = false;
  // With nothrow, a failed allocation of the object gives null and the directory scan takes over,
  // where a plain new would throw out of the scan.
  m_pLogDB.reset(new (std::nothrow) CLogInfoDB(directory, DB_LOCALITY_LOCAL));
  if (m_pLogDB == nullptr) {
    FB_LOG(0, m_jobId,
           "Info--: Failed to allocated memory for CLogInfoDB object. Falling back to traversing "
           "the file system");
    return false;
  }
  m_pLogDB->SetJobId(m_jobId);
  m_pLogDB->SetQuitFlagChecker(m_quitFlagChecker);
  m_logDBFound = m_pLogDB->Exists();
  if (m_logDBFound) {
    FB_LOG(0, m_jobId, "Info--: Using log records from SQLite database [%s] for sweeping",
           m_pLogDB->GetFullDatabaseName().c_str());
    return true;
  }
  FB_LOG(0, m_jobId,
         "Info--: Cannot find SQLite database [%s]. Falling back to traversing the file system",
         m_pLogDB->GetFullDatabaseName().c_str());
  // Released only now because the line above still asks the object for its name.
  m_pLogDB.reset();
  return false;
}

CZuError LogInfoSweep::GenerateCollectFileForMountPath(const std::string& collectFile,
                                                       const std::string& sweepPath,
                                                       ScanCallbackHandlerPtr& policy) {
  if (sweepPath.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "pathToSweep is empty");
  if (collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFilePath is empty");
  CZuError err;
  // The database is looked for anew at each sweep path, so one job may take one folder from its
  // rows and the next from the directory scan. Only the scan uses policy.
  if (!InitSQLiteDatabase(sweepPath))
    err = SqlLogSweep::GenerateCollectFileForMountPath(collectFile, sweepPath, policy);
  else
    err = GenerateCollectFileFromLogInfoDB(collectFile, sweepPath);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// A post-backup worker is a new object and holds nothing the scan opened, so it opens the database
// itself. A false result is dropped because it selects the file-based retention and is no error.
CZuError LogInfoSweep::PreProcessCollectFile(const DbLogsBkpCollectFileInfo& collectFile) {
  std::string directory;
  std::string name;
  CZuError err = FXPath::SplitParentPath(collectFile.collectFile, directory, name);
  if (err.IsError())
    return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", collectFile.collectFile.c_str());
  (void)InitSQLiteDatabase(directory);
  return CZuError::Success();
}

CZuError LogInfoSweep::DeleteSweptFilesForDatabase(const Database& database,
                                                   const SweptDatabase& swept) const {
  CZuError err = (m_logDBFound && m_pLogDB != nullptr)
                     ? DeleteSweptFilesThroughLogInfoDB(database, swept)
                     : SqlLogSweep::DeleteSweptFilesForDatabase(database, swept);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError LogInfoSweep::DeleteSweepFileSet(const SweepFileSet& fileSet) const {
  if (!fileSet.Valid())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "fileSet is empty");
  bool bakRemoved = false;
  bool xmlRemoved = false;
  CZuError err = RemoveSweptPair(fileSet, bakRemoved, xmlRemoved);
  // Logged before the error check, so that a pair whose ".bak" went but whose removal then failed
  // still leaves a trace. Success doesn't prove that the ".bak" is gone: ApplyRetention asks for
  // its status afterwards.
  if (bakRemoved) FB_LOG(4, m_jobId, "Info--: Deleted the file: [%s]", fileSet.GetBakFile());
  if (err.IsError()) return err.Push(FX_HERE);
  if (xmlRemoved) FB_LOG(4, m_jobId, "Info--: Deleted the file: [%s]", fileSet.GetXmlFile());
  return CZuError::Success();
}

void LogInfoSweep::FailSweep(const CZuError& error) {
  // The flag is only ever raised here, so a worker that succeeds later can't hide an earlier
  // failure.
  if (m_pSweepFailed != nullptr && error.IsError()) m_pSweepFailed->store(true);
}

CZuError LogInfoSweep::DoMultiThreadedPostBackup() {
  SweepWorkerFactory* factory = m_workerFactory;
  // Workers store through this pointer, so the job object has to outlive them.
  std::atomic<bool>* flag = &m_sweepFailed;
  CZuError err = RunCollectFileWorkers(
      "LogInfoSweep",
      [&](const DbLogsBkpCollectFileInfo& record) -> SqlLogSweep* {
        LogInfoSweep* worker = factory->NewLogInfoSweep(m_param, flag);
        // The thread body receives nothing but the worker pointer, so the record travels inside
        // the worker.
        if (worker != nullptr) worker->m_collectFileInfo = record;
        return worker;
      },
      &LogInfoSweep_OnCollectFileThread);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void* LogInfoSweep_OnCollectFileThread(void* arg) {
  if (arg == nullptr) return nullptr;
  // Takes ownership first, so that each return below deletes the worker. record refers into the
  // worker and must not be used after it.
  std::unique_ptr<LogInfoSweep> worker(static_cast<LogInfoSweep*>(arg));
  const DbLogsBkpCollectFileInfo& record = worker->m_collectFileInfo;
  if (record.collectFile.empty()) {
    FB_LOG(-1, worker->m_jobId, "Error-: CollectFile is empty");
    return nullptr;
  }
  CZuError err = OnCollectFileGuarded(*worker, record);
  if (err.IsError()) {
    FB_LOG(-1, worker->m_jobId, "OnCollectFile(%s) failed with %s", record.collectFile.c_str(),
           err.AsString().c_str());
    worker->FailSweep(err);
  }
  return nullptr;
}

}  // namespace I2
