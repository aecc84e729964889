// DatabaseFetcher: collects what this log manager holds of one database (its
// index database, its live logs, or the remote file cache of one subclient
// or of every subclient of a backup set) into one 7z archive, tells the
// requester with an empty Indexing::CollectIdxDatabaseResp that the archive
// follows, transfers it on the requester's session and deletes it.
//
// Names from the request (client, group, database) must be safe path names
// and the destination must fit the transfer record (1023 bytes): error 22
// before anything is read, packed or deleted. Subclient folder names the
// site gives that are not safe path names are skipped.
//
// Flags: each collection's outcome word lives on the thread that runs it (a
// collection runs on one thread from start to end), so concurrent
// collections never see each other's bits; GetFlags and ClearFlags read and
// clear the calling thread's word. 2: nothing to collect was found; 1: the
// collection failed from the archive-path lock on.
//
// Ownership and threads: one process-wide object (Instance); collections run
// on any number of threads at once. The session is the caller's; it is sent
// on and never released here.
// Lock order: m_lock (guards m_zipLocks) is a leaf, held only to look up and
// try or release a path's lock, never while packing, sizing or sending. A
// collection then takes, in this order, its archive path's lock, the
// database's named mutex and the index server's logical lock, and gives
// them back in the opposite order.
//
// Sources: the index database <index dir>/<group>/<name>, the live logs <live
// logs>/<group>/<name>, or the folders of one subclient (or of every
// subclient the site lists for the backup set) under
// <cache>/RemoteFileCache/<installation id>. The archive goes to
// "CUSTOM_COLLECT_ZIP_PATH" or beside the data, once its folder has the
// sources' size x 1.1 free. A database collection with the lock flag packs
// under the database's named mutex (I2::Utils::IdxNamedMutex, waited for in
// slices that see the quit flag) and, unless "DISABLE_INDEX_SERVER" of the
// client is absent or not 0, the index server's logical lock
// (Indexing::LockIdxDBReq "LOCK" before, "UNLOCK" after, through
// I2::IdxSrvClient). The five collection processors of src/service call the
// fetchers and send the failure reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "runtime/critical_section.h"

class CTxNetwork;

namespace Indexing {
class CollectIdxDatabaseReq;
}

namespace I2 {

namespace Utils {
class IdxNamedMutex;
}

class DatabaseFetcher {
 public:
  static DatabaseFetcher& Instance();

  // The service's quit flag: a named-mutex wait and a waiting archive-path
  // lock end when it is set. Set once at start-up, before any collection.
  void SetQuitFlagChecker(const Utils::QuitFlagChecker_t& quit) { m_quit = quit; }

  [[nodiscard]] CZuError CollectDatabase(Indexing::CollectIdxDatabaseReq& request,
                                         CTxNetwork* session);
  [[nodiscard]] CZuError CollectLiveLogs(Indexing::CollectIdxDatabaseReq& request,
                                         CTxNetwork* session);
  [[nodiscard]] CZuError CollectRFC(Indexing::CollectIdxDatabaseReq& request,
                                    CTxNetwork* session);

  uint64_t GetFlags() const;
  void ClearFlags();

  // Archives (database_fetcher_archives.cpp) ---------------------------------
  // Makes archivePath of sources at level 3; a leftover file is deleted
  // first and a failed archive deleted. Error 22 when every source failed;
  // a source stored in part or not at all is logged (LogNotAdded).
  [[nodiscard]] CZuError Zip(std::string archivePath, std::vector<std::string> sources);
  // Error 112 when the archive directory's free space is below the sources'
  // size x 1.1; the first size or free-space failure as it came.
  [[nodiscard]] CZuError CheckDiskSpace(const std::string& source, const std::string& archiveDir);
  [[nodiscard]] CZuError CheckDiskSpace(const std::vector<std::string>& sources,
                                        const std::string& archiveDir);
  [[nodiscard]] CZuError CheckDiskSpace(const std::vector<std::string>& sources,
                                        uint64_t available);
  // Takes archivePath's lock without waiting: error 22 when another
  // collection holds it.
  [[nodiscard]] CZuError LockZipMutex(const std::string& archivePath);
  // Waits for archivePath's lock in slices of clock time; error 1001 only
  // when the service quits meanwhile.
  [[nodiscard]] CZuError WaitZipMutex(const std::string& archivePath);
  // Releases the lock this thread took; always success.
  CZuError UnlockZipMutex(const std::string& archivePath);
  // Whether some collection holds archivePath's lock (for tests and logs).
  bool IsZipPathHeld(const std::string& archivePath);

  // Database lock (database_fetcher_lock.cpp) ---------------------------------
  // Packs sources into archivePath while the database is locked: this
  // machine's named mutex, then, unless "DISABLE_INDEX_SERVER" of the client
  // is absent or not 0, the index server's logical lock. Error 2 when the
  // lock was not had; error 22 when every source failed; a source stored in
  // part or not at all is logged (LogNotAdded).
  [[nodiscard]] CZuError LockAndZip(const std::string& clientName, uint64_t jobId, int appType,
                                    const std::string& dbGroup, const std::string& dbName,
                                    const std::string& archivePath,
                                    std::vector<std::string> sources);
  [[nodiscard]] CZuError LockDb(const std::string& clientName, uint64_t jobId, int appType,
                                const std::string& dbGroup, const std::string& dbName,
                                bool& lockRequested, Utils::IdxNamedMutex* mutex);
  [[nodiscard]] CZuError UnlockDb(const std::string& clientName, uint64_t jobId, int appType,
                                  const std::string& dbGroup, const std::string& dbName,
                                  bool lockRequested, Utils::IdxNamedMutex* mutex);
  // One "LOCK" (lock true) or "UNLOCK" exchange with the database's index
  // server; error 13 when it is not granted.
  [[nodiscard]] CZuError SendLockRequest(const std::string& clientName, uint64_t jobId,
                                         int appType, const std::string& dbGroup,
                                         const std::string& dbName, bool lock);

 private:
  enum class Kind { kDatabase, kLiveLogs };
  DatabaseFetcher() = default;

  CZuError CollectDirectory(Kind kind, Indexing::CollectIdxDatabaseReq& request,
                            CTxNetwork* session);
  // The archive directory: "CUSTOM_COLLECT_ZIP_PATH" when set, else fallback.
  std::string ArchiveDirectory(const std::string& clientName, const std::string& fallback);
  // Steps from the archive-path lock to the end, shared by every kind.
  CZuError PackAndSend(const std::string& archiveDir, const std::string& archiveName,
                       const std::vector<std::string>& sources, const std::string& destination,
                       CTxNetwork* session, bool underDbLock,
                       Indexing::CollectIdxDatabaseReq& request);
  // A level 1 line for each source the archiver stored only in part or not
  // at all (a name that is not UTF-8 under it, a file that could not be
  // read), with its reason.
  void LogNotAdded(const std::string& archivePath,
                   const std::map<std::wstring, std::wstring>& notAdded);
  void OrFlags(uint64_t bits);

  Utils::DbgLogger m_log;
  Utils::QuitFlagChecker_t m_quit;  // set before the first collection
  TxCriticalSection m_lock;         // guards m_zipLocks
  std::map<std::string, std::unique_ptr<std::mutex>> m_zipLocks;
};

}  // namespace I2
