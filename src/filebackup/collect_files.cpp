// BackupFilesInLogManager: the scan phase. Every sweep path becomes one
// collect file (collecttot<N>.txf) with its job copy beside it and a copy in
// the job's results; a restarted job keeps the collect files whose backup
// was done, each under the number its restart information records. Each
// sweep path is locked against other jobs for the job's life.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "archive/archive_request.h"
#include "common/collect_file_names.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/holding_folders.h"
#include "filebackup/collect_file_checks.h"
#include "filebackup/ended_job_files.h"
#include "filebackup/job_log.h"
#include "filebackup/metadata_files.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "runtime/clock.h"
#include "runtime/md_process.h"
#include "sqlcommon/imitator.h"
#include "sqlcommon/log_info_db.h"

namespace I2 {
namespace {

constexpr const char kSweepPathLockPrefix[] = "BackupFilesInLogManager:";
constexpr std::chrono::seconds kSweepPathWait{3600};
constexpr int kSweepPathWaitSliceSecs = 60;

// Whether name is the temporary a collect file was written under from
// loginfo.db by a process that has ended: one cut off by a kill mid-write.
// A temporary of this process, or of one that runs, is left alone.
bool IsLeftCollectFileTemporary(const std::string& name) {
  const auto IsCollectFile = [](const std::string& collectName) {
    const std::optional<CollectFileNameParts> parsed = ParseCollectFileName(collectName);
    return parsed && !parsed->jobCopy;
  };
  std::string collectName;
  int64_t writerPid = 0;
  return CLogInfoDB::ParseCollectFileTemporary(name, collectName, writerPid) &&
         IsCollectFile(collectName) && writerPid != static_cast<int64_t>(::getpid()) &&
         !MDProcess(writerPid).isAlive();
}

// Removes the hidden temporaries a cut-off copy or save of the job framework
// (".part") or a cut-off writer of a collect file (".tmp") left in the sweep
// path's folder (the caller holds the sweep path's lock). Links are never
// followed.
void RemoveFrameworkTemporaries(const SweepFolder& folder, long long jobId) {
  for (const char* pattern : {".collecttot*.part", ".collecttot*.tmp"}) {
    std::vector<std::string> names;
    const CZuError listed = folder.List("", pattern, names);
    if (listed.IsError()) {
      FB_LOG(-1, jobId, "Cannot look for left-over temporaries in [%s]: %s",
             folder.Path().c_str(), listed.AsString().c_str());
      continue;
    }
    for (const std::string& name : names) {
      if (!folder.IsRegularFile(name)) continue;
      const bool written = name.ends_with(".tmp");
      if (written && !IsLeftCollectFileTemporary(name)) continue;
      const CZuError err = folder.RemoveFile(name);
      const std::string path = folder.PathOf(name);
      if (written && err.IsError())
        FB_LOG(-1, jobId, "Failed to remove left-over temporary file [%s]: %s", path.c_str(),
               err.AsString().c_str());
      else if (written)
        FB_LOG(0, jobId, "Removed left-over temporary file [%s]", path.c_str());
    }
  }
}

// Removes name from the folder; one already gone is no failure.
CZuError RemoveIfThere(const SweepFolder& folder, const std::string& name) {
  CZuError err = folder.RemoveFile(name);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The number this job gave the sweep path's collect file in an earlier run,
// as the name of its restart information records it
// (collecttot_<N>_<job>.restartinfo); 0 when there is none or the sweep path
// is missing (the scan then moves on from it). A listing that cannot be
// opened or read is an error: the number it may hold is unknown.
CZuError RecordedCollectFileNumber(const std::string& sweepPath, long long jobId, int& found) {
  found = 0;
  CZuDirectory listing;
  const std::string pattern = CollectFileRestartInfoPattern(jobId);
  CZuError err = listing.Open(sweepPath, pattern, false);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) == ENOENT) return CZuError::Success();
  if (err.IsError()) return err.Push(FX_HERE);
  for (;;) {
    bool done = false;
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError()) {
      found = 0;
      return err.Push(FX_HERE);
    }
    if (done) return CZuError::Success();
    const int number = RestartInfoCollectFileNumber(entry.name.c_str(), jobId);
    if (number > 0 && (found == 0 || number < found)) found = number;
  }
}

}  // namespace

bool IsFileEmpty(const std::string& path) {
  uint64_t size = 0;
  CZuError err = FXFile::TXGetFileSize(path, size);
  if (err.IsError()) {
    FB_LOG(-1, 0, "Failed to get file size [%s] [%s] [%d]", path.c_str(), err.AsString().c_str(),
           FXErrorUtil::GetErrNo(err));
    return true;
  }
  return size == 0;
}

bool IsXmlFile(CZuString name) { return std::strstr(name.c_str(), ".xml") != nullptr; }

std::string BackupFilesInLogManager::GetCollectFileCopyForJobId(const std::string& sweepPath,
                                                                int number, long long jobId) {
  std::string path = sweepPath;
  (void)FXPath::Append(path, CollectFileCopyName(number, jobId), 0);
  return path;
}

CZuError BackupFilesInLogManager::DoScan() {
  plfsBackupArgs* args = m_backupObj->GetBackupArgs();
  DBLogsScanInput input;
  input.sweepSubDirName = ArchiveRequest::AltDbName(m_param);
  input.stagingSubDirName = ArchiveRequest::DatabaseGroup(m_param);
  input.appId = static_cast<uint64_t>(static_cast<uint32_t>(args->appId));
  input.installationId = static_cast<uint64_t>(static_cast<uint32_t>(args->hubGroupId));
  CZuError err = InitializeScan(input);
  if (err.IsError()) return err.Push(FX_HERE);
  std::set<std::string> pathsToSweep;
  err = FindPathsToSweep(pathsToSweep);
  if (err.IsError()) return err.Push(FX_HERE);
  err = GenerateCollectFileForMountPaths(pathsToSweep, args->jobId);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

std::string BackupFilesInLogManager::SweepFolderKey(const std::string& sweepPath) {
  // Two paths to one folder (a link, a bind mount, a second mount of one
  // share) have one device and inode, whatever their real paths.
  struct stat status {};
  if (FXOs::Get().Stat(sweepPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    return "dev:" + std::to_string(static_cast<unsigned long long>(status.st_dev)) +
           ":ino:" + std::to_string(static_cast<unsigned long long>(status.st_ino));
  std::string real;
  if (CZuPath::RealPath(sweepPath, real).IsError()) real = CZuPath::AbsPath(sweepPath);
  return real;
}

CZuError BackupFilesInLogManager::LockSweepPaths(const std::set<std::string>& pathsToSweep) {
  std::set<std::string> realPaths;
  for (const std::string& path : pathsToSweep) realPaths.insert(SweepFolderKey(path));
  for (const std::string& real : realPaths) {
    if (m_sweepPathLocks.count(real) != 0) continue;
    auto mutex = std::make_unique<Utils::IdxNamedMutex>(kSweepPathLockPrefix + real,
                                                        m_quitFlagChecker);
    const runtime::TimePoint deadline = runtime::DeadlineAfter(kSweepPathWait);
    bool locked = mutex->lock(0);
    while (!locked) {
      if (m_quitFlagChecker.ShouldQuit())
        return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004004),
                                         "Could not lock sweep path [%s]: Quit flag passed in",
                                         real.c_str());
      const runtime::TimePoint now = runtime::GetClock().Now();
      if (now >= deadline)
        return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Could not lock sweep path [%s]", real.c_str());
      FB_LOG(0, JobId(), "Waiting for sweep path [%s], in use by another job", real.c_str());
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
      locked = mutex->lock(static_cast<int>(std::min<long long>(left, kSweepPathWaitSliceSecs)));
      // A wait that took no time at all could not even make its lock file.
      if (!locked && !m_quitFlagChecker.ShouldQuit() && runtime::GetClock().Now() == now)
        return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Could not lock sweep path [%s]", real.c_str());
    }
    m_sweepPathLocks[real] = std::move(mutex);
  }
  return CZuError::Success();
}

CZuError BackupFilesInLogManager::GenerateCollectFileForMountPaths(
    const std::set<std::string>& pathsToSweep, long long jobId) {
  if (pathsToSweep.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80070057),
                                     "pathsToSweep is empty");
  CZuError result = LockSweepPaths(pathsToSweep);
  if (result.IsError()) return result.Push(FX_HERE);
  m_collectFileInfoList.clear();
  (void)parseRestartString();
  // A collect file keeps the number it was given for the job's whole life,
  // whichever sweep paths give one in a later run: its metadata, copies and
  // restart information are named by it.
  std::map<std::string, int> recorded;
  std::set<int> taken;
  for (const std::string& sweepPath : pathsToSweep) {
    int number = 0;
    CZuError listed = RecordedCollectFileNumber(sweepPath, JobId(), number);
    if (listed.IsError())
      return listed.Push(FX_HERE, "Failed to look for the restart information in [%s]",
                         sweepPath.c_str());
    if (number == 0) continue;
    if (!taken.insert(number).second) continue;
    recorded[sweepPath] = number;
  }
  // Every path's holding folders are settled before the housekeeping of
  // ended jobs in any: a cut-off job's records of backed-up items, which
  // that housekeeping removes, settle its earlier-form holding folders in
  // every path. Those of a path not settled (out of reach, or not settled
  // whole) stay, as do those of a path under a listed mount path that the
  // job was not given (ended_job_files.h). A path whose holding folders
  // were not settled whole is left unswept, as one out of reach: a newer
  // file at the name of an entry left held must not go while nothing
  // durable keeps that entry from going back to its name.
  std::map<std::string, SweepFolderPtr> folders;
  std::set<long long> earlierHeld;
  JobSweepPaths paths;
  paths.given = pathsToSweep;
  paths.mountFoldersKnown = ListedMountFolders(paths.mountFolders);
  for (const std::string& sweepPath : pathsToSweep) {
    Imitator imitator(sweepPath);
    // The folder is opened once: every later write, copy and removal of the
    // job's own files there is relative to it.
    SweepFolderPtr folder;
    CZuError opened = SweepFolder::Open(sweepPath, folder, m_quitFlagChecker);
    if (opened.IsError()) {
      FB_LOG(-1, JobId(), "Failed to access mount path [%s], moving to next mp [%s]",
             sweepPath.c_str(), opened.AsString(kErrorFormatShort).c_str());
      continue;
    }
    m_sweepFolders[sweepPath] = folder;
    RemoveFrameworkTemporaries(*folder, JobId());
    HoldingSettled holding = RestoreHeldFiles(
        *folder, JobId(), [this](const BackedUpItem& copy) { RecordRestoreCopy(copy); },
        [this](const std::string& path, std::string& copyName) {
          return RestoreCopyOfHeldFile(path, copyName);
        });
    earlierHeld.merge(holding.earlierLeft);
    if (!holding.settled) {
      FB_LOG(-1, JobId(),
             "Leaving sweep path [%s] unswept at this job: its holding folders were not settled "
             "whole", sweepPath.c_str());
      m_sweepFolders.erase(sweepPath);
      continue;
    }
    paths.settled.insert(sweepPath);
    folders[sweepPath] = folder;
  }
  EndedJobFiles endedJobs(JobId(), std::move(earlierHeld), std::move(paths));
  for (const auto& [sweepPath, folder] : folders) {
    ScanCallbackHandlerPtr policy;
    Imitator imitator(sweepPath);
    endedJobs.RemoveFrom(*folder);
    int number = 1;
    if (const auto at = recorded.find(sweepPath); at != recorded.end()) {
      number = at->second;
    } else {
      while (taken.count(number) != 0) ++number;
    }
    std::string collectFile = sweepPath;
    (void)FXPath::Append(collectFile, CollectFileName(number), 0);
    DbLogsBkpCollectFileInfo record(collectFile, sweepPath, 0, number);
    record.folder = folder;
    parseCollectFileRestartInfoFileAndPopulateOffset(record);
    const std::string collectName = CollectFileName(number);
    const std::string copyName = CollectFileCopyName(number, jobId);
    CZuError err = RemoveIfThere(*folder, collectName);
    if (err.IsError())
      return err.Push(FX_HERE, "Failed to cleanup collect file [%s]", collectFile.c_str());
    bool restored = false;
    if (folder->IsRegularFile(copyName)) {
      err = folder->CopyWithin(copyName, collectName);
      if (err.IsError()) return err.Push(FX_HERE);
      if (record.restartOffset == 0 && record.phase <= PHASE_BACKUP) {
        FB_LOG(-1, JobId(),
               "Restart context not present for collect file [%s], therefore restarting from "
               "beginning including scanning",
               collectFile.c_str());
        record.phase = PHASE_BACKUP;
        (void)RemoveIfThere(*folder, collectName);
        (void)RemoveIfThere(*folder, copyName);
      } else {
        restored = true;
      }
    }
    if (restored) {
      if (record.phase <= PHASE_BACKUP) {
        FB_LOG(0, JobId(), "Backup restarting from offset [%ld] for collectfile [%s]",
               static_cast<long>(record.restartOffset), collectFile.c_str());
      } else {
        FB_LOG(0, JobId(), "Backup completed for collectfile [%s] collectFile Phase =[%d]",
               collectFile.c_str(), record.phase);
        record.backupDone = true;
      }
      m_collectFileInfoList.push_back(record);
      taken.insert(number);
      continue;
    }
    err = GenerateCollectFileForMountPath(collectFile, sweepPath, policy);
    if (err.IsError()) return err.Push(FX_HERE);
    record.scanHandler = policy;
    // A policy that found nothing new writes no collect file.
    struct stat written {};
    const CZuError status = folder->Status(collectName, written);
    if (status.IsError() && FXErrorUtil::GetErrNo(status) == ENOENT)
      FB_LOG(2, JobId(), "No collect file [%s]: nothing new to back up there", collectFile.c_str());
    else if (status.IsError())
      FB_LOG(-1, 0, "Failed to get file size [%s] [%s] [%d]", collectFile.c_str(),
             status.AsString().c_str(), FXErrorUtil::GetErrNo(status));
    if (status.IsError() || written.st_size == 0) {
      if (!status.IsError()) {
        CZuError removed = folder->RemoveFile(collectName);
        if (removed.IsError())
          FB_LOG(-1, 0, "Failed to cleanup empty collect file [%s] error =[%s]",
                 collectFile.c_str(), removed.AsString().c_str());
      }
      continue;
    }
    if (m_storeResults == nullptr)
      m_storeResults = std::make_unique<StoreResults>(
          ArchiveRequest::HubgroupId(m_param), JobId(), false, nullptr);
    std::string resultsPath;
    if (m_storeResults->openRaw(1, resultsPath) == 1)
      FB_LOG(-1, JobId(), "Failed to open job results directory ");
    if (!resultsPath.empty()) {
      char target[4096];
      std::snprintf(target, sizeof target, "%s/%s", CZuPath::GetParent(resultsPath).c_str(),
                    CZuPath::GetBaseName(collectFile).c_str());
      FB_LOG(3, JobId(), "Copying collectfile to jobResults directory [%s]", target);
      // Read from the folder the scan opened, never through the path.
      std::string text;
      CZuError copied = folder->ReadFile(collectName, text);
      if (!copied.IsError()) copied = FXFile::WriteFileIntoPlace(target, text);
      if (copied.IsError())
        FB_LOG(-1, JobId(), "Failed to copy collect file [%s] to [%s] [%s]", collectFile.c_str(),
               target, copied.AsString().c_str());
    } else {
      FB_LOG(-1, JobId(), "Failed to open job results directory ");
      m_storeResults.reset();
    }
    err = folder->CopyWithin(collectName, copyName);
    if (err.IsError()) return err.Push(FX_HERE);
    // The loginfo.db road of the sweep writes its collect file from the
    // agent's rows, with no scan policy and so no metadata-only folders.
    if (!resultsPath.empty() && policy != nullptr) {
      CZuError saved = SaveMetadataFiles(
          CZuPath::GetParent(resultsPath), number, sweepPath,
          policy->metadataFolders.OfMetadataOnlyFolders(policy->keptDirectories.get()));
      if (saved.IsError())
        FB_LOG(-1, JobId(), "Failed to record the metadata files of [%s], they are kept: %s",
               collectFile.c_str(), saved.AsString().c_str());
    }
    m_collectFileInfoList.push_back(record);
    taken.insert(number);
  }
  if (m_collectFileInfoList.empty()) {
    m_scanFoundNothing = true;
    return FXErrorUtil::ErrorWin32(FX_HERE, 774, "No collect files created");
  }
  if (m_collectFileInfoList.front().scanHandler != nullptr && m_bkpJobClient != nullptr)
    (void)m_bkpJobClient->updateInfo(false, nullptr);
  FB_LOG(0, JobId(), "Created [%zu] collect files", m_collectFileInfoList.size());
  return result;
}

}  // namespace I2
