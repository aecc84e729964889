/*
 * Serves two kinds of collection request, reports and maintenance data, through one shared
 * routine. Each public entry point picks a constant table holding a directory lookup and message
 * texts, and passes it to Collect. Collect reads the request, checks its names, finds the folder
 * on disk, and then packs, announces, transfers and deletes the archive under the archive path's
 * lock. Errors travel back as CZuError values, with FX_HERE pushed at each level. A separate
 * per-thread flags word tells the caller whether the folder was missing.
 */
#include "fetch/legacy_fetcher.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "appmgr/pi_base.h"
#include "fetch/archive_transfer.h"
#include "fetch/database_fetcher.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "indexutils/set_data_layout.h"
#include "messages/message_classes.h"
#include "sevenzip/c7zip.h"

namespace I2 {

namespace {

constexpr uint32_t kLegacyReqTag = Indexing::CollectIdxLegacyReq::kTag;
constexpr uint32_t kRespTag = Indexing::CollectIdxLegacyResp::kTag;
constexpr uint64_t kLegacyNotFoundFlag = 0x2;

// Per thread, although the object is shared: GetFlags must run on the thread that ran the
// collection, or it reads another thread's word.
thread_local uint64_t t_legacyFlags = 0;

}  // namespace

// What differs between reports and maintenance data.
struct LegacyFetcher::Kind {
  // Called with ->* on the IndexDirManager singleton, so a further kind needs a member function of
  // exactly this signature.
  CZuError (IndexDirManager::*baseDir)(const std::string&, std::string&);
  const char* received;
  // These texts are format strings, so their %s count and order must match the calls: received and
  // packFailed get the backup set, notFound the backup set then the folder, packFailedLog the
  // folder then the archive.
  const char* notFound;
  const char* packFailedLog;
  const char* packFailed;
};

LegacyFetcher& LegacyFetcher::Instance() {
  static LegacyFetcher instance;
  return instance;
}

uint64_t LegacyFetcher::GetFlags() const { return t_legacyFlags; }
void LegacyFetcher::ClearFlags() { t_legacyFlags = 0; }

CZuError LegacyFetcher::CollectReports(Indexing::CollectIdxLegacyReq& request,
                                       CTxNetwork* session) {
  static const Kind kReports{&IndexDirManager::GetReportsDir,
                             "Received CollectIdxLegacyReq request for collecting reports for [%s]",
                             "Reports for [%s] not found in [%s]",
                             "Failed to compress reports from [%s] into [%s]",
                             "Failed to obtain reports for backup set [%s]."};
  CZuError err = Collect(kReports, request, session);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError LegacyFetcher::CollectMaintenance(Indexing::CollectIdxLegacyReq& request,
                                           CTxNetwork* session) {
  static const Kind kMaintenance{
      &IndexDirManager::GetMaintenanceDir,
      "Received CollectIdxLegacyReq request for collecting maintenance data for [%s]",
      "Maintenance data for [%s] not found in [%s]",
      "Failed to compress maintenance data from [%s] into [%s]",
      "Failed to obtain maintenance data for backup set [%s]."};
  CZuError err = Collect(kMaintenance, request, session);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Succeeds only if the archiver reports no error and also left nothing out: a single entry in
// notAdded fails the whole collection.
CZuError LegacyFetcher::Pack(const Kind& kind, C7zip& zip, const std::string& source,
                             const std::string& archivePath, const std::string& backupSet) {
  std::map<std::wstring, std::wstring> notAdded;
  CZuError err = zip.AddFilesToArchive(archivePath, {source}, notAdded);
  if (!err.IsError() && notAdded.empty()) return CZuError::Success();
  LM_LOG(m_log, -1, kind.packFailedLog, source.c_str(), archivePath.c_str());
  return FXErrorUtil::ErrorErrNo(FX_HERE, 2, kind.packFailed, backupSet.c_str());
}

CZuError LegacyFetcher::Collect(const Kind& kind, Indexing::CollectIdxLegacyReq& request,
                                CTxNetwork* session) {
  const std::string backupSet = request.getstring(3, 6, kLegacyReqTag, 0xe8cdc9);
  LM_LOG(m_log, 0, kind.received, backupSet.c_str());
  // Cleared before the first step that can fail, so an early error does not leave the flag of this
  // thread's previous collection standing.
  ClearFlags();
  TXPI_Base home;
  C7zip zip(home.getHomeDirectory(), C7zip::kFormat7z);
  CZuError err = zip.Initialize();
  if (err.IsError()) return err.Push(FX_HERE);

  const uint32_t collectType =
      static_cast<uint32_t>(request.getint64(14, kLegacyReqTag, 0x368f3a));
  Indexing::CollectIdxLegacyResp response;
  response.setint64(1, 1, collectType, kRespTag, 0x368f3a);
  const std::string clientName = request.getstring(2, 2, kLegacyReqTag, 0xb304f6);
  const std::string destination = request.getstring(4, 10, kLegacyReqTag, 0xef6553);
  const uint64_t installation = static_cast<uint64_t>(request.getint64(1, kLegacyReqTag, 0x10e449));
  const std::string archiveName = SetDataLayout::ArchiveName(installation, backupSet);
  if (!Utils::IsSafePathName(clientName))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid client name [%s]", clientName.c_str());
  if (!Utils::IsSafePathName(backupSet))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid backup set name [%s]", backupSet.c_str());
  // Both texts are checked before any packing, so an unusable one costs no archive work.
  err = fetch::CheckRecordText("Destination", destination);
  if (!err.IsError()) err = fetch::CheckRecordText("Archive name", archiveName);
  if (err.IsError()) return err.Push(FX_HERE);

  std::string baseDir;
  (void)(IndexDirManager::Instance()->*kind.baseDir)(clientName, baseDir);
  const std::string source = SetDataLayout::SetFolder(baseDir, installation, backupSet);
  // A failed directory lookup shows up here as an empty baseDir and is reported like a missing
  // folder.
  if (baseDir.empty() || !CZuPath::Exists(source)) {
    // The word goes from 0 to 2 here. A failed Pack also returns error 2 but leaves the word at 0,
    // which tells the two cases apart.
    t_legacyFlags |= kLegacyNotFoundFlag;
    LM_LOG(m_log, -1, kind.notFound, backupSet.c_str(), source.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, kind.notFound, backupSet.c_str(), source.c_str());
  }
  const std::string archivePath = baseDir + "/" + archiveName;
  DatabaseFetcher& paths = DatabaseFetcher::Instance();
  // From here to the unlock, failures are carried in err instead of returned, because an early
  // return would leave the path locked.
  err = paths.WaitZipMutex(archivePath);
  if (err.IsError()) return err.Push(FX_HERE);
  err = Pack(kind, zip, source, archivePath, backupSet);
  // The response goes out before the archive, and only once packing has succeeded.
  if (!err.IsError()) err = fetch::SendResponse(session, &response);
  if (!err.IsError()) {
    err = fetch::SendArchive(session, baseDir, archiveName, destination);
    (void)CZuFile::Delete(archivePath, false);
    if (err.IsError()) LM_LOG(m_log, -1, "Send file [%s] error!", archivePath.c_str());
  }
  (void)paths.UnlockZipMutex(archivePath);
  if (err.IsError()) return err.Push(FX_HERE);
  LM_LOG(m_log, 0, "Successfully sent [%s]!", archivePath.c_str());
  return CZuError::Success();
}

}  // namespace I2
