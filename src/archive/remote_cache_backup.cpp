// The remote file cache backup of a job: whether it applies, then the
// backup order and the initialisation parameters, opened and performed
// through the remote-file-cache server of the job's client.
#include <cerrno>
#include <cstdint>

#include "appmgr/platform_info.h"
#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_remote_cache_client.h"
#include "indexclient/rfc_messages.h"
#include "indexutils/config_loader.h"

namespace I2 {

namespace {

// Index application type whose cache failures are logged and then returned as success. The two
// constants below do the same, but BuildOrder compares them with the plain application type.
constexpr int32_t kIgnoredIdxAppType = 200118;
constexpr int32_t kIgnoredAppTypeA = 137;
constexpr int32_t kIgnoredAppTypeB = 78;
constexpr int64_t kBackupKind = 7;
constexpr int64_t kSnapBackupKind = 36;
constexpr char kIgnoring[] = "Ignoring remote file cache archiver errors for this apptype.";

// Any one of three sources switches the backup on, and none can switch it off again: the request's
// own field, a virtual-machine type running as a snap, snap-to-tape or synthetic full job, or the
// setting. The setting is read only when the first two said no, so a 0 there does not stop a job
// already enabled.
bool Enabled(JobManager::ArchiveIndexParam& request) {
  bool enabled = request.getint64(43, JobManager::ArchiveIndexParam::kTag, 0x2bf017) != 0;
  const int32_t idxAppType = ArchiveRequest::IdxAppType(request);
  if ((idxAppType == kVmAppTypeFileView || idxAppType == kVmAppTypeParent) &&
      (ArchiveRequest::Snap(request) != 0 || ArchiveRequest::SnapToTape(request) != 0 ||
       ArchiveRequest::BackupLevel(request) == kSyntheticFull))
    enabled = true;
  if (!enabled) {
    // The lookup's result is dropped, so a lookup that stores nothing leaves 0 here and the backup
    // stays off.
    int setting = 0;
    (void)Utils::ConfigLoader().GetProperty("ENABLE_RFC_ARCHIVING", "", setting);
    enabled = setting != 0;
  }
  return enabled;
}

// What the request asks of the remote-file-cache client.
struct RemoteCacheOrder {
  Indexing::RFCInitParams params;
  Indexing::RFCBackupReq order;
  Indexing::RFCOpenMode openMode = Indexing::RFC_OPEN_BACKUP;
  bool ignoreErrors = false;
};

// Later setters overwrite earlier ones, so the order of the steps decides which value wins. The
// caller has already refused job ids outside 32 bits.
RemoteCacheOrder BuildOrder(JobManager::ArchiveIndexParam& request) {
  RemoteCacheOrder o;
  const int64_t jobId = ArchiveRequest::JobId(request);
  // A source job id of 0 or less counts as no source job.
  const int64_t sourceJobId =
      ArchiveRequest::HasSourceJobId(request) ? ArchiveRequest::SourceJobId(request) : 0;
  const bool hasSourceJob = sourceJobId > 0;
  // The cache is looked up under the source job, while the order keeps the running job: job 500
  // with source job 420 gives cache job 420 and order job 500.
  RfcFields::SetCacheJobId(o.order, hasSourceJob ? sourceJobId : jobId);
  RfcFields::SetBackupKind(o.order, kBackupKind);
  RfcFields::SetOrderJobId(o.order, static_cast<int64_t>(static_cast<uint32_t>(jobId)));
  const WQMessageBase* reservation = ArchiveRequest::StreamReservation(request);
  if (reservation != nullptr && RfcFields::HasConsumerId(*reservation))
    RfcFields::SetReservation(o.order, *reservation);

  const bool snapToTape = ArchiveRequest::SnapToTape(request) != 0;
  const bool syntheticFull = ArchiveRequest::BackupLevel(request) == kSyntheticFull;
  if (ArchiveRequest::Snap(request) != 0) RfcFields::SetBackupKind(o.order, kSnapBackupKind);
  // Must follow the first SetCacheJobId: for snap to tape the snap job's id replaces even a source
  // job's.
  if (snapToTape) RfcFields::SetCacheJobId(o.order, ArchiveRequest::SnapJobId(request));
  if (syntheticFull) RfcFields::SetCopyFromPrevious(o.params);

  const int32_t appType = ArchiveRequest::AppType(request);
  const int32_t idxAppType = ArchiveRequest::IdxAppType(request);
  if (appType == kIgnoredAppTypeA || appType == kIgnoredAppTypeB ||
      idxAppType == kIgnoredIdxAppType)
    o.ignoreErrors = true;
  if (idxAppType == kVmAppTypeFileView || idxAppType == kVmAppTypeParent) {
    // For the virtual-machine types, having a source job is enough to make cache errors harmless
    // to the job.
    if (hasSourceJob) o.ignoreErrors = true;
    if (snapToTape) o.openMode = Indexing::RFC_OPEN_SNAP_TO_TAPE;
    // Set after the snap-to-tape mode, so a job that is both opens in the copy-previous mode.
    if (syntheticFull) o.openMode = Indexing::RFC_OPEN_COPY_PREVIOUS;
    // False with a source job, and for the file-view type unless the job is a synthetic full.
    // Without a source job, the parent type gets true at every level and the file-view type only
    // for a synthetic full.
    RfcFields::SetVmFlag(o.order, !(hasSourceJob || (idxAppType == kVmAppTypeFileView &&
                                                     !syntheticFull)));
  }
  RfcFields::SetAppType(o.order, appType);
  return o;
}

}  // namespace

// Success also covers a disabled backup, an ignored failure and a missing previous afile, so
// callers can't take it as proof that files were written. The enabled test comes before the id
// range test, so a job with an oversized id still succeeds when the backup is off.
CZuError BackupRemoteIndexCacheFiles(JobManager::ArchiveIndexParam& request,
                                     const Utils::QuitFlagChecker_t& quit) {
  Utils::DbgLogger logger;
  const int64_t jobId = ArchiveRequest::JobId(request);
  if (!ArchiveRequest::HasAppType(request))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Apptype not set archive index param");
  const bool enabled = Enabled(request);
  LM_LOG_JOB(logger, 0, jobId, "Remote File Cache Loose File Back up Enabled: [%s]",
             enabled ? "true" : "false");
  if (!enabled) return CZuError::Success();
  // The order carries the job id in a 32-bit field: a longer one would file
  // the cache under another job's number.
  if (jobId < 0 || jobId > static_cast<int64_t>(UINT32_MAX)) {
    LM_LOG_JOB(logger, 0, jobId,
               "Job id [%lld] does not fit the 32-bit job field of the remote file cache order; "
               "the cache is not backed up",
               static_cast<long long>(jobId));
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, EINVAL,
        "Job id [%lld] does not fit the 32-bit job field of the remote file cache order",
        static_cast<long long>(jobId));
  }

  RemoteCacheOrder o = BuildOrder(request);
  // A failed host name lookup does not stop the job here; Initialize gets whatever hostName then
  // holds.
  std::string hostName;
  (void)TXPlatformInfo().getClientHostNameMangled(ArchiveRequest::ClientName(request), hostName);

  IndexRemoteCacheClient client;
  client.SetQuitChecker(quit);
  // Opens under the order's cache job id, which can be the source or snap job's rather than jobId.
  CZuError err = client.Initialize(
      hostName, ArchiveRequest::AltDbName(request), ArchiveRequest::HubgroupId(request),
      static_cast<unsigned long>(RfcFields::CacheJobId(o.order)), o.openMode, o.params);
  if (err.IsError()) {
    const std::string text = err.AsString(kErrorFormatShort);
    LM_LOG_JOB(logger, -1, jobId, "Remote file cache archiving failed to initialize with error - [%s]",
               err.AsString().c_str());
    if (o.ignoreErrors) {
      LM_LOG_JOB(logger, -1, jobId, "%s", kIgnoring);
      return CZuError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to initialize RemoteFileCache Client [%s]",
                                   text.c_str());
  }
  // BuildOrder sets only the copy flag, so the previous afile is tested after Initialize has been
  // given the params. With nothing to copy from, PerformBackup is skipped.
  if (RfcFields::CopyFromPrevious(o.params) && RfcFields::PreviousAfile(o.params) == 0) {
    LM_LOG_JOB(logger, -1, jobId,
               "Copy remote file cache from previous afiles was selected, but previous RFC afile "
               "is missing. Returning success since HVX streaming backups might have empty remote "
               "file cache folders");
    return CZuError::Success();
  }
  err = client.PerformBackup(ArchiveRequest::CommandLine(request), o.order);
  if (err.IsError()) {
    LM_LOG_JOB(logger, -1, jobId, "Remote file cache archiving failed with error - [%s]",
               err.AsString().c_str());
    if (o.ignoreErrors) {
      LM_LOG_JOB(logger, -1, jobId, "%s", kIgnoring);
      return CZuError::Success();
    }
    // Keeps the backup's own error number and falls back to EIO when it is 0, so that a failure
    // never carries the number 0. A failed Initialize is reported as EINVAL instead.
    const int code = FXErrorUtil::GetErrNo(err);
    return FXErrorUtil::ErrorErrNo(FX_HERE, code != 0 ? code : EIO,
                                   "Failed to backup Job Metadata loose files [%s]",
                                   err.AsString(kErrorFormatShort).c_str());
  }
  LM_LOG_JOB(logger, 3, jobId, "Loose file backups was successful!");
  return CZuError::Success();
}

}  // namespace I2
