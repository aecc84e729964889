// Whether a job's remote file caches are backed up with its logs. The
// backup itself is later work (interim_index_steps.cpp).
#include <cerrno>

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "indexutils/config_loader.h"

namespace I2 {

namespace {

constexpr int32_t kVmAppTypeParent = 200107;
constexpr int32_t kVmAppTypeFileView = 200108;
constexpr int64_t kSyntheticFull = 64;

}  // namespace

CZuError BackupRemoteIndexCacheFiles(JobManager::ArchiveIndexParam& request) {
  Utils::DbgLogger logger;
  const int64_t jobId = ArchiveRequest::JobId(request);
  if (!ArchiveRequest::HasAppType(request))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Apptype not set archive index param");
  bool enabled = request.getint64(43, JobManager::ArchiveIndexParam::kTag, 0x2bf017) != 0;
  const int32_t idxAppType = ArchiveRequest::IdxAppType(request);
  if ((idxAppType == kVmAppTypeFileView || idxAppType == kVmAppTypeParent) &&
      (ArchiveRequest::Snap(request) != 0 || ArchiveRequest::SnapToTape(request) != 0 ||
       ArchiveRequest::BackupLevel(request) == kSyntheticFull))
    enabled = true;
  if (!enabled) {
    int setting = 0;
    (void)Utils::ConfigLoader().GetProperty("ENABLE_RFC_ARCHIVING", "", setting);
    enabled = setting != 0;
  }
  LM_LOG_JOB(logger, 0, jobId, "Remote File Cache Loose File Back up Enabled: [%s]",
             enabled ? "true" : "false");
  if (!enabled) return CZuError::Success();
  CZuError err = BackupRemoteCacheFilesInterim(request);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
