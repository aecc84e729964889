// DatabaseFetcher: the three collections of a database (index database,
// live logs, remote file cache) and their shared end: lock the archive
// path, pack, announce, transfer, delete, unlock.
#include "fetch/database_fetcher.h"

#include "appmgr/data_mover.h"
#include "common/config_keys.h"
#include "fetch/archive_transfer.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/app_mgr_sp.h"
#include "indexutils/config_loader.h"
#include "indexutils/hubgroup_id_mapper.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "messages/message_classes.h"

namespace I2 {

namespace {

constexpr uint32_t kReqTag = Indexing::CollectIdxDatabaseReq::kTag;
constexpr uint64_t kFailedFlag = 0x1;
constexpr uint64_t kNotFoundFlag = 0x2;

// The calling thread's collection's outcome word.
thread_local uint64_t t_flags = 0;

struct CollectFields {
  std::string clientName, dbName, dbGroup, destination;
};

// Runs once at the start of each collection, and again in PackAndSend when the database lock needs
// the names.
CollectFields ReadFields(Indexing::CollectIdxDatabaseReq& request) {
  CollectFields f;
  f.clientName = request.getstring(1, 1, kReqTag, 0xb304f6);
  f.dbName = request.getstring(2, 5, kReqTag, 0x9f6a84);
  f.dbGroup = request.getstring(3, 9, kReqTag, 0xe8cdc9);
  f.destination = request.getstring(4, 13, kReqTag, 0xef6553);
  return f;
}

// Error 22 unless the names are safe path names and the destination fits
// the transfer record.
CZuError CheckFields(const CollectFields& f) {
  // These three names become parts of paths by plain concatenation, so they must pass here before
  // CollectDirectory or CollectRFC builds a path.
  const std::pair<const char*, const std::string*> names[] = {
      {"client", &f.clientName}, {"database group", &f.dbGroup}, {"database", &f.dbName}};
  for (const auto& [what, name] : names) {
    if (!Utils::IsSafePathName(*name))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid %s name [%s]", what, name->c_str());
  }
  CZuError err = fetch::CheckRecordText("Destination", f.destination);
  // Database and live-log archives are named after dbName, remote file cache archives after
  // dbGroup; both are checked for every kind. The suffix takes three bytes, so a name of 1020
  // bytes fits the 1023-byte limit and one of 1021 does not.
  if (!err.IsError()) err = fetch::CheckRecordText("Archive name", f.dbName + ".7z");
  if (!err.IsError()) err = fetch::CheckRecordText("Archive name", f.dbGroup + ".7z");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

DatabaseFetcher& DatabaseFetcher::Instance() {
  static DatabaseFetcher instance;
  return instance;
}

uint64_t DatabaseFetcher::GetFlags() const { return t_flags; }
void DatabaseFetcher::ClearFlags() { t_flags = 0; }
// Adds to the word, so bits set earlier in the same collection stay until the next ClearFlags.
void DatabaseFetcher::OrFlags(uint64_t bits) { t_flags |= bits; }

CZuError DatabaseFetcher::CollectDatabase(Indexing::CollectIdxDatabaseReq& request,
                                          CTxNetwork* session) {
  CZuError err = CollectDirectory(Kind::kDatabase, request, session);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DatabaseFetcher::CollectLiveLogs(Indexing::CollectIdxDatabaseReq& request,
                                          CTxNetwork* session) {
  CZuError err = CollectDirectory(Kind::kLiveLogs, request, session);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

std::string DatabaseFetcher::ArchiveDirectory(const std::string& clientName,
                                              const std::string& fallback) {
  std::string custom;
  Utils::ConfigLoader config;
  CZuError read = config.GetProperty(CONFIGID_CUSTOM_COLLECT_ZIP_PATH, clientName, custom);
  // A failed read counts the same as an unset value: the collection goes on with the fallback
  // directory instead of failing.
  const std::string directory = read.IsError() || custom.empty() ? fallback : custom;
  LM_LOG(m_log, 0, "Zip path set to [%s]", directory.c_str());
  return directory;
}

// Finds the one source folder, checks the space for its archive and hands over to PackAndSend. The
// kind decides only the base directory, the texts and whether the database lock may be used.
CZuError DatabaseFetcher::CollectDirectory(Kind kind, Indexing::CollectIdxDatabaseReq& request,
                                           CTxNetwork* session) {
  const bool database = kind == Kind::kDatabase;
  const CollectFields f = ReadFields(request);
  if (database)
    LM_LOG(m_log, 0, "Received CollectIdxDatabaseReq request for collecting database for [%s:%s]",
           f.dbGroup.c_str(), f.dbName.c_str());
  else
    LM_LOG(m_log, 0, "Received CollectIdxDatabaseReq request for collecting live logs for [%s]",
           f.dbGroup.c_str());
  // A thread may run several collections one after another. Clearing before the first check means
  // that a request refused by CheckFields leaves 0 and not the bits of the previous collection.
  ClearFlags();
  CZuError err = CheckFields(f);
  if (err.IsError()) return err.Push(FX_HERE);

  std::string base;
  // The result is dropped here; the test for an empty base and the existence check below decide
  // whether there is something to collect.
  if (database)
    (void)IndexDirManager::Instance()->GetIndexDir(f.clientName, 1, base);
  else
    (void)IndexDirManager::Instance()->GetLiveLogsDir(f.clientName, base);
  const std::string source = base + "/" + f.dbGroup + "/" + f.dbName;
  // The empty base is tested first because source would then read "/<group>/<name>" and point at
  // the root of the file system.
  if (base.empty() || !CZuPath::Exists(source)) {
    OrFlags(kNotFoundFlag);
    const char* what = database ? "database" : "live logs";
    LM_LOG(m_log, -1, database ? "database for for [%s] not found in [%s]"
                               : "live logs for [%s] not found in [%s]",
           f.dbGroup.c_str(), source.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "%s for [%s] not found in [%s]", what,
                                   f.dbGroup.c_str(), source.c_str());
  }
  // With the fallback the archive lies at base/<name>.7z while the data lies in
  // base/<group>/<name>, so the archive is not inside the folder being packed.
  const std::string archiveDir = ArchiveDirectory(f.clientName, base);
  // A failure here comes before the archive-path lock, so it returns with the outcome word still
  // 0.
  err = CheckDiskSpace(source, archiveDir);
  if (err.IsError()) return err.Push(FX_HERE);
  // Only a database collection reads the lock field; live logs are packed without the database
  // lock whatever the request holds.
  const bool underDbLock = database && request.getint64(20, kReqTag, 0x962f09) != 0;
  err = PackAndSend(archiveDir, f.dbName + ".7z", {source}, f.destination, session, underDbLock,
                    request);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Builds a list of cache folders, one for a single subclient or several for a whole backup set,
// and packs them all into one archive named after the group.
CZuError DatabaseFetcher::CollectRFC(Indexing::CollectIdxDatabaseReq& request,
                                     CTxNetwork* session) {
  const CollectFields f = ReadFields(request);
  LM_LOG(m_log, 0,
         "Received CollectIdxDatabaseReq request for collecting remote file cache (RFC) for [%s:%s]",
         f.dbGroup.c_str(), f.dbName.c_str());
  ClearFlags();
  CZuError err = CheckFields(f);
  if (err.IsError()) return err.Push(FX_HERE);
  // Equal group and database names are the signal for the whole backup set. For example, group "A"
  // with name "A" asks the site for the subclients, while group "A" with name "B" looks for the
  // single folder "B".
  const bool wholeSet = f.dbGroup == f.dbName;

  const uint32_t installation = Utils::HubgroupIdMapper().getHubgroupId();
  std::string cacheDir;
  if (!TXPI_DataMover().getIndexLogsCacheDirectory(f.clientName, cacheDir))
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Unable to determine Remote File Cache directory for client name [%s]",
        f.clientName.c_str());
  const std::string installFolder =
      std::string(CZuPath::Append(cacheDir, "RemoteFileCache").c_str()) + "/" +
      std::to_string(installation);

  std::vector<std::string> sources;
  if (!wholeSet) {
    const std::string candidate = installFolder + "/" + f.dbName;
    // A missing folder is no error yet; it leaves the list empty, and the check after both
    // branches reports it.
    if (CZuPath::Exists(candidate)) sources.push_back(candidate);
  } else {
    App::GetSubclientsForBackupsetReq query;
    App::GetSubclientsForBackupsetResp answer;
    query.setstring(1, 1, f.dbGroup, App::GetSubclientsForBackupsetReq::kTag, 0xb0b209);
    // Without the site's answer the list of folders is unknown, so a failed query ends the
    // collection rather than being reported as nothing found.
    err = Utils::ExecuteAppMgrSP(App::GetSubclientsForBackupsetReq::kTag, query, answer);
    if (err.IsError()) return err.Push(FX_HERE);
    const auto& entities = answer.getlistobject(1, 1, App::GetSubclientsForBackupsetResp::kTag,
                                                0xc33fc8, true);
    for (const WQMessageBase& entity : entities) {
      const std::string folder =
          entity.getstring(3, 6, TxEntities::SubClientEntity::kTag, 0x489314);
      // CheckFields has only seen the names in the request. These come from the site's answer and
      // go into a path too, so each needs its own check; a bad one costs that folder, not the
      // collection.
      if (!Utils::IsSafePathName(folder)) {
        LM_LOG(m_log, 1, "Skipped subclient folder [%s] of [%s]: not a plain name",
               folder.c_str(), f.dbGroup.c_str());
        continue;
      }
      const std::string candidate = installFolder + "/" + folder;
      // Subclients without a cache folder here are passed over silently: if three are listed and
      // one has a folder, the archive holds that one.
      if (CZuPath::Exists(candidate)) sources.push_back(candidate);
    }
  }
  // Reached with an empty list when the single folder is missing, when the site lists no
  // subclients, or when each one listed was skipped or has no folder.
  if (sources.empty()) {
    OrFlags(kNotFoundFlag);
    LM_LOG(m_log, -1, "RFC for [%s:%s] not found in [%s]", f.dbName.c_str(), f.dbGroup.c_str(),
           installFolder.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "RFC for [%s:%s] not found in [%s]",
                                   f.dbName.c_str(), f.dbGroup.c_str(), installFolder.c_str());
  }
  // The fallback is the parent of the packed folders, which keeps the archive out of its own
  // sources.
  const std::string archiveDir = ArchiveDirectory(f.clientName, installFolder);
  err = CheckDiskSpace(sources, archiveDir);
  if (err.IsError()) return err.Push(FX_HERE);
  // The archive bears the group's name even for a single subclient, so two such collections of one
  // group in the same directory meet at the same path lock and the later one is refused while the
  // first runs.
  err = PackAndSend(archiveDir, f.dbGroup + ".7z", sources, f.destination, session, false, request);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DatabaseFetcher::PackAndSend(const std::string& archiveDir, const std::string& archiveName,
                                      const std::vector<std::string>& sources,
                                      const std::string& destination, CTxNetwork* session,
                                      bool underDbLock, Indexing::CollectIdxDatabaseReq& request) {
  const std::string archivePath = archiveDir + "/" + archiveName;
  // Must come before any work on the file, because Zip starts by deleting whatever lies at this
  // path. A refused collection returns at once without deleting or unlocking, since the file and
  // the lock belong to the collection that holds them.
  CZuError err = LockZipMutex(archivePath);
  if (err.IsError()) {
    OrFlags(kFailedFlag);
    return err.Push(FX_HERE);
  }
  if (underDbLock) {
    // The request is read again because the parameters carry only the paths and the destination,
    // while the lock also needs client, group and database name.
    const CollectFields f = ReadFields(request);
    err = LockAndZip(f.clientName, static_cast<uint64_t>(request.getint64(19, kReqTag, 0x9a9b8)),
                     static_cast<int32_t>(request.getint64(18, kReqTag, 0xad84fb)), f.dbGroup,
                     f.dbName, archivePath, sources);
  } else {
    err = Zip(archivePath, sources);
  }
  Indexing::CollectIdxDatabaseResp response;
  // The response announces the archive, so it goes out only after packing succeeded, and the
  // transfer starts only after the response was sent. The first error skips the remaining steps
  // but still reaches the clean-up below.
  if (!err.IsError()) err = fetch::SendResponse(session, &response);
  if (!err.IsError()) err = fetch::SendArchive(session, archiveDir, archiveName, destination);
  if (err.IsError()) OrFlags(kFailedFlag);
  // Deletion comes before the unlock: once the path is free, another collection may create its own
  // archive there, and a later delete would remove that one. Both steps run on success and
  // failure, and their results do not change the collection's outcome.
  if (CZuPath::Exists(archivePath)) (void)CZuFile::Delete(archivePath, false);
  (void)UnlockZipMutex(archivePath);
  if (err.IsError()) return err.Push(FX_HERE);
  LM_LOG(m_log, 0, "Successfully sent [%s]!", archivePath.c_str());
  return CZuError::Success();
}

}  // namespace I2
