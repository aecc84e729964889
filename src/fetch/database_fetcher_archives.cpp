// DatabaseFetcher: the archive of a collection, the disk-space check before
// it and the lock of each archive path.
#include <chrono>
#include <map>

#include "appmgr/pi_base.h"
#include "fetch/database_fetcher.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/directory_size.h"
#include "runtime/clock.h"
#include "sevenzip/c7zip.h"

namespace I2 {

namespace {

// Clock time between two tries of a held archive path.
constexpr std::chrono::milliseconds kPathLockSlice{200};

}  // namespace

// Packs without any database lock; LockAndZip is the counterpart that holds one. The caller should
// hold the archive path's lock, since this deletes the file at that path both before packing and
// after a failure.
CZuError DatabaseFetcher::Zip(std::string archivePath, std::vector<std::string> sources) {
  if (CZuPath::Exists(archivePath)) (void)CZuFile::Delete(archivePath, false);
  TXPI_Base base;
  C7zip zip(base.getHomeDirectory(), C7zip::kFormat7z);
  zip.SetCompressionLevel(C7zip::kLevelFast);
  zip.SetMultiThreading(true);
  zip.SetCompressSharedFiles(true);
  CZuError err = zip.Initialize();
  if (err.IsError()) return err.Push(FX_HERE);
  std::map<std::wstring, std::wstring> notAdded;
  err = zip.AddFilesToArchive(archivePath, sources, notAdded);
  // Logged before the error is examined, so the reasons for single sources are on record even when
  // the whole archive fails.
  LogNotAdded(archivePath, notAdded);
  // The archiver can return success although sources are missing, so the entries are counted. With
  // 3 sources, 2 entries still give a usable archive and 3 entries give error 22. An empty source
  // list fails as well, as 0 equals 0.
  if (!err.IsError() && notAdded.size() == sources.size())
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to compress [%zu] files", notAdded.size());
  if (err.IsError()) {
    LM_LOG(m_log, -1, "Zip failed with error: [%s]", err.AsString().c_str());
    if (CZuPath::Exists(archivePath)) (void)CZuFile::Delete(archivePath, false);
    return err;
  }
  return CZuError::Success();
}

void DatabaseFetcher::LogNotAdded(const std::string& archivePath,
                                  const std::map<std::wstring, std::wstring>& notAdded) {
  // The archiver's texts are bytes widened one by one.
  for (const auto& [source, reason] : notAdded) {
    // Each wide character holds one byte, so narrowing them one by one gives back the original
    // text; a real character-set conversion would garble names that are not ASCII.
    LM_LOG(m_log, 1, "Not all of [%s] was added to [%s]. Reason: [%s]",
           std::string(source.begin(), source.end()).c_str(), archivePath.c_str(),
           std::string(reason.begin(), reason.end()).c_str());
  }
}

CZuError DatabaseFetcher::CheckDiskSpace(const std::string& source, const std::string& archiveDir) {
  CZuError err = CheckDiskSpace(std::vector<std::string>{source}, archiveDir);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Reads the free space first and leaves sizing and comparison to the overload that takes a number,
// so an unreadable archive directory fails before any source is measured.
CZuError DatabaseFetcher::CheckDiskSpace(const std::vector<std::string>& sources,
                                         const std::string& archiveDir) {
  uint64_t total = 0;
  uint64_t available = 0;
  CZuError err = CZuDirectory::GetSpaceUsage(archiveDir, total, available);
  if (!err.IsError()) err = CheckDiskSpace(sources, available);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DatabaseFetcher::CheckDiskSpace(const std::vector<std::string>& sources,
                                         uint64_t available) {
  uint64_t total = 0;
  for (const std::string& source : sources) {
    // The same total is passed for each source and never reset, so the sum depends on
    // GetDirectorySize adding to it. The first source that cannot be measured ends the check.
    CZuError err = Utils::GetDirectorySize(source, total);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // The conversion back to an integer drops the fraction: 15 bytes give 16.5 and so require 16. A
  // total of 0 requires 0 and passes on a full disk.
  const auto required = static_cast<uint64_t>(static_cast<double>(total) * 1.1);
  // Exactly the required amount is enough.
  if (available >= required) return CZuError::Success();
  LM_LOG(m_log, -1,
         "There is no available disk space to compress: required=[%lld], available=[%lld]",
         static_cast<long long>(required), static_cast<long long>(available));
  return FXErrorUtil::ErrorErrNo(
      FX_HERE, 112, "There is no available disk space to compress: required=[%lld], available=[%lld]",
      static_cast<long long>(required), static_cast<long long>(available));
}

CZuError DatabaseFetcher::LockZipMutex(const std::string& archivePath) {
  {
    TxCriticalSectionLock guard(&m_lock);
    // An entry exists in the map only while its path is held: it is created and locked under one
    // hold of m_lock, and UnlockZipMutex removes it. A failed try therefore always met an entry
    // that another holder had made.
    std::unique_ptr<std::mutex>& mutex = m_zipLocks[archivePath];
    if (mutex == nullptr) mutex = std::make_unique<std::mutex>();
    // The guard frees m_lock on return, but the path's mutex stays locked until UnlockZipMutex,
    // which the same thread must call because a std::mutex belongs to the thread that locked it.
    if (mutex->try_lock()) return CZuError::Success();
  }
  LM_LOG(m_log, -1, "Failed to acquire lock for file [%s] collection", archivePath.c_str());
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to acquire lock for file [%s] collection",
                                 archivePath.c_str());
}

CZuError DatabaseFetcher::WaitZipMutex(const std::string& archivePath) {
  for (;;) {
    // Tested before each try, so once the service is quitting the call returns 1001 even if the
    // path has just become free.
    if (m_quit.ShouldQuit())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Service shutdown while waiting for [%s]",
                                     archivePath.c_str());
    {
      TxCriticalSectionLock guard(&m_lock);
      // Looked up afresh in every round: the holder destroys the mutex when it unlocks, so a
      // pointer kept across the sleep could dangle.
      std::unique_ptr<std::mutex>& mutex = m_zipLocks[archivePath];
      if (mutex == nullptr) mutex = std::make_unique<std::mutex>();
      if (mutex->try_lock()) return CZuError::Success();
    }
    // Sleeps outside the guard's block; with m_lock held, the holder could not enter
    // UnlockZipMutex and the wait would not end.
    runtime::SleepFor(kPathLockSlice);
  }
}

CZuError DatabaseFetcher::UnlockZipMutex(const std::string& archivePath) {
  TxCriticalSectionLock guard(&m_lock);
  auto found = m_zipLocks.find(archivePath);
  if (found != m_zipLocks.end()) {
    // Unlocked before the entry is erased, because destroying a locked mutex is undefined
    // behaviour. Both happen under m_lock, so no other thread can be using the mutex meanwhile. A
    // path without an entry is left alone.
    found->second->unlock();
    m_zipLocks.erase(found);
  }
  return CZuError::Success();
}

bool DatabaseFetcher::IsZipPathHeld(const std::string& archivePath) {
  TxCriticalSectionLock guard(&m_lock);
  // The presence of an entry is enough, as entries live only as long as their lock. The answer may
  // be outdated as soon as the guard is gone.
  return m_zipLocks.count(archivePath) != 0;
}

}  // namespace I2
