// DatabaseFetcher: a database's archive made while the database is locked,
// on this machine (named mutex) and, unless disabled for the client, at its
// index server (logical lock).
#include <map>
#include <memory>

#include "appmgr/pi_base.h"
#include "appmgr/platform_info.h"
#include "common/config_keys.h"
#include "common/db_keys.h"
#include "fetch/database_fetcher.h"
#include "indexclient/idx_srv_client.h"
#include "indexutils/host_name.h"
#include "indexutils/idx_db_lock_messages.h"
#include "indexutils/idx_named_mutex.h"
#include "messages/message_classes.h"
#include "sevenzip/c7zip.h"

namespace I2 {

namespace {

// The named mutex's wait: no limit but the service's quit flag.
constexpr int kWaitForever = -1;

// The index server counts as enabled only when the client's value reads as
// 0; absent, unreadable and any other value mean disabled.
bool IndexServerEnabled(const std::string& clientName) {
  int disabled = 0;
  TXPlatformInfo info;
  const bool found =
      info.getRegInt("~Machines\\" + clientName, CONFIGID_DISABLE_INDEX_SERVER, &disabled) != 0;
  // The variable also stays 0 when nothing was read, so found is what tells a stored 0 from an
  // absent value.
  return found && disabled == 0;
}

}  // namespace

CZuError DatabaseFetcher::LockAndZip(const std::string& clientName, uint64_t jobId, int appType,
                                     const std::string& dbGroup, const std::string& dbName,
                                     const std::string& archivePath,
                                     std::vector<std::string> sources) {
  // The archiver is set up before the lock is taken, so the database is not held during the set-up
  // and a failure here has nothing to unlock.
  TXPI_Base base;
  C7zip zip(base.getHomeDirectory(), C7zip::kFormat7z);
  zip.SetCompressionLevel(C7zip::kLevelFast);
  zip.SetMultiThreading(true);
  zip.SetCompressSharedFiles(true);
  CZuError err = zip.Initialize();
  if (err.IsError()) return err.Push(FX_HERE);

  const std::string dbKey = Utils::FormBackupSetAndDbName(dbGroup, dbName);
  // Lives until the function returns, so it spans the packing and the unlock. The same key names
  // the database in SendLockRequest.
  Utils::IdxNamedMutex mutex(dbKey, m_quit);
  bool lockRequested = false;
  err = LockDb(clientName, jobId, appType, dbGroup, dbName, lockRequested, &mutex);
  if (err.IsError()) {
    // The cause is kept as text only: a quit during the wait (1001) and a refusal by the index
    // server (13) both reach the caller as error 2.
    const std::string reason = err.AsString(kErrorFormatMessages);
    LM_LOG(m_log, -1, "failed to lock database [%s]. Reason: [%s]", dbKey.c_str(), reason.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "failed to lock database [%s]. Reason: [%s]",
                                   dbKey.c_str(), reason.c_str());
  }
  std::map<std::wstring, std::wstring> notAdded;
  // The outcome has its own variable and nothing returns between here and UnlockDb, so the
  // database is unlocked after a failed packing too.
  CZuError result = zip.AddFilesToArchive(archivePath, sources, notAdded);
  LogNotAdded(archivePath, notAdded);
  // Fails only when the archiver reported as many sources as it was given: 1 of 2 is logged and
  // accepted, 2 of 2 is error 22.
  if (!result.IsError() && notAdded.size() == sources.size())
    result = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to compress [%zu] files", notAdded.size());
  // A failed "UNLOCK" leaves the logical lock to the index server; the named
  // mutex is released in any case (at the latest with the object).
  (void)UnlockDb(clientName, jobId, appType, dbGroup, dbName, lockRequested, &mutex);
  return result;
}

// Takes the local mutex first and asks the index server second. It ends with both steps done or
// with neither held, so a caller that gets an error has nothing to undo.
CZuError DatabaseFetcher::LockDb(const std::string& clientName, uint64_t jobId, int appType,
                                 const std::string& dbGroup, const std::string& dbName,
                                 bool& lockRequested, Utils::IdxNamedMutex* mutex) {
  // Reset before anything can fail, so the caller never sees a stale true and sends an "UNLOCK"
  // for a lock it was not granted.
  lockRequested = false;
  const bool enabled = IndexServerEnabled(clientName);
  // The result is dropped because isLocked below is the test that counts.
  if (mutex != nullptr) (void)mutex->lock(kWaitForever);
  CZuError result;
  // Without the named mutex (the service quit during the wait) nothing is
  // asked of the index server, on either path.
  if (mutex == nullptr || !mutex->isLocked()) {
    result = FXErrorUtil::ErrorErrNo(
        FX_HERE, 1001, "Failed to acquire index database [%s:%s] mutex for client [%s] job [%llu]",
        dbGroup.c_str(), dbName.c_str(), clientName.c_str(), static_cast<unsigned long long>(jobId));
  } else if (!enabled) {
    // Still a success: the named mutex alone protects the packing, and lockRequested stays false
    // so that UnlockDb sends nothing to the server.
    LM_LOG(m_log, 3,
           "Index server is disabled for this data mover, will not request for logical lock");
  } else {
    result = SendLockRequest(clientName, jobId, appType, dbGroup, dbName, true);
    // True only after a grant, which is the one case where UnlockDb owes the server an "UNLOCK".
    lockRequested = !result.IsError();
  }
  if (result.IsError()) {
    // Reached with the mutex held when the index server refused or could not be asked. Keeping it
    // would block other collections of this database although this one has given up.
    if (mutex != nullptr && mutex->isLocked()) mutex->unlock();
    return result;
  }
  LM_LOG(m_log, 3, "Database [%s:%s] locked", dbGroup.c_str(), dbName.c_str());
  return CZuError::Success();
}

CZuError DatabaseFetcher::UnlockDb(const std::string& clientName, uint64_t jobId, int appType,
                                   const std::string& dbGroup, const std::string& dbName,
                                   bool lockRequested, Utils::IdxNamedMutex* mutex) {
  CZuError result;
  // The server's lock goes back first, while the named mutex is still held, in reverse of the
  // order in LockDb. An error is only remembered here, so that the mutex below is released
  // regardless.
  if (lockRequested) {
    result = SendLockRequest(clientName, jobId, appType, dbGroup, dbName, false);
    if (!result.IsError())
      LM_LOG(m_log, 3, "Database [%s:%s] unlocked", dbGroup.c_str(), dbName.c_str());
  }
  // Guards against a null mutex and against unlocking one that is not held.
  if (mutex != nullptr && mutex->isLocked()) {
    mutex->unlock();
    LM_LOG(m_log, 3, "Database [%s:%s] mutex unlocked", dbGroup.c_str(), dbName.c_str());
  }
  // Reported last, after both releases were tried; LockAndZip ignores it and returns the packing
  // result.
  if (result.IsError()) return result.Push(FX_HERE);
  return CZuError::Success();
}

// Makes one self-contained exchange with a client of its own, so "LOCK" and "UNLOCK" share no
// connection object; group, name, job and type must be the same in both calls. Failures to find
// the host, initialize or exchange messages keep their own error codes, unlike a refusal.
CZuError DatabaseFetcher::SendLockRequest(const std::string& clientName, uint64_t jobId,
                                          int appType, const std::string& dbGroup,
                                          const std::string& dbName, bool lock) {
  const std::string dbKey = Utils::FormBackupSetAndDbName(dbGroup, dbName);
  // Used only in the error texts; the request itself carries the lock flag.
  const char* operation = lock ? "LOCK" : "UNLOCK";
  std::string hostName;
  CZuError err = Utils::getMyHostName(clientName.c_str(), false, true, hostName);
  if (err.IsError()) return err.Push(FX_HERE);
  Indexing::LockIdxDBReq request;
  Utils::FillLockIdxDBReq(request, {dbGroup, dbName, lock, static_cast<int64_t>(jobId), appType});
  IdxSrvClient client;
  err = client.Initialize(hostName, dbKey, 1);
  if (err.IsError()) return err.Push(FX_HERE);
  WQMessageBase* got = nullptr;
  err = client.SendReceiveMsg(&request, got);
  // Takes ownership before the error is checked, so a reply handed over together with an error is
  // freed too.
  std::unique_ptr<WQMessageBase> reply(got);
  if (err.IsError()) return err.Push(FX_HERE);
  const Utils::IdxDbLockAnswer answer = Utils::ReadIdxDbLockAnswer(reply.get());
  // Only a lock reply with status 0 counts as granted. Another status gives error 13 with the
  // server's reason; a reply of another type has no such reason, so the error names its tag
  // instead.
  if (answer.isLockReply) {
    if (answer.status == 0) return CZuError::Success();
    return FXErrorUtil::ErrorErrNo(FX_HERE, 13, "[%s] not granted for DB [%s]. Reason [%s]",
                                   operation, dbKey.c_str(), answer.reason.c_str());
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, 13, "[%s] not granted for DB [%s]. Received response [%lu]",
                                 operation, dbKey.c_str(), static_cast<unsigned long>(answer.tag));
}

}  // namespace I2
