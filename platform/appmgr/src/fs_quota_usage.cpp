/*
 * Records the size a backup set has reached and tells whether it is over its quota. The size goes
 * to the site store first; the store's quota setting then picks the limit: a byte count, the free
 * room of the media volume, or none. An exceeded quota is reported inside the response, while the
 * return code is kept for failures.
 */
#include "fs_quota_usage.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/os.h"
#include "foundation/site.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace appmgr {

namespace {

constexpr uint32_t kReq = App::FSQuotaUsage::kTag;
constexpr uint32_t kResp = App::GenericEntityResponse::kTag;
constexpr int64_t kQuotaExceeded = 2;

// An error without an errno gives 1, as 0 would read as success.
int CodeOf(const CZuError& err) {
  const int code = FXErrorUtil::GetErrNo(err);
  return code != 0 ? code : 1;
}

// The room the media volume leaves to an unprivileged writer, in bytes
// (capped at the largest 64-bit value). Before the first archive file the
// media folder may not exist yet: the site folder that will hold it is read.
CZuError MediaRoom(int64_t& bytes) {
  std::string dir = PlatformSite::MediaDir();
  struct statvfs st {};
  int rc = FXOs::Get().Statvfs(dir.c_str(), &st);
  // Only a missing folder falls back to the site root; any other errno is reported for the media
  // folder itself.
  if (rc != 0 && errno == ENOENT) {
    dir = PlatformSite::Root();
    rc = FXOs::Get().Statvfs(dir.c_str(), &st);
  }
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read the room on [%s]: %s",
                                   dir.c_str(), std::strerror(errno));
  // f_bavail is counted in units of f_frsize, so these two belong together.
  const uint64_t blocks = st.f_bavail;
  const uint64_t size = st.f_frsize;
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Dividing first avoids an overflowing product: at size 4096, more than max / 4096 blocks gives
  // the cap. The zero test guards the division.
  bytes = size != 0 && blocks > max / size ? std::numeric_limits<int64_t>::max()
                                           : static_cast<int64_t>(blocks * size);
  return CZuError::Success();
}

}  // namespace

int ReportFSQuotaUsage(const std::string& requestText, std::string& responseText) {
  App::FSQuotaUsage request;
  if (request.unserialize(requestText) != 0) return 22;
  const std::string backupSet = request.getstring(7, 7, kReq, 0xe8cdc9);
  const int64_t size = request.getint64(4, kReq, WQFieldNameHash("quotaUsageBytes"));
  I2::Utils::DbgLogger logger;
  if (backupSet.empty() || size < 0) {
    LM_LOG(logger, 0, "Quota usage of [%s] not recorded: size [%lld]", backupSet.c_str(),
           static_cast<long long>(size));
    return 22;
  }

  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  SiteBackupSetAnswers answers;
  // Recorded before the quota is read, so the size stays stored even if a later step fails.
  if (!err.IsError()) err = store->RecordBackupSetSize(backupSet, size);
  if (!err.IsError()) err = store->GetBackupSetAnswers(backupSet, answers);
  int64_t limit = std::numeric_limits<int64_t>::max();
  if (!err.IsError() && answers.quota == SiteBackupSetAnswers::Quota::kBytes)
    limit = answers.quotaBytes;
  else if (!err.IsError() && answers.quota == SiteBackupSetAnswers::Quota::kMedia)
    err = MediaRoom(limit);
  if (err.IsError()) {
    LM_LOG(logger, 0, "Quota usage of [%s] not checked: %s", backupSet.c_str(),
           err.AsString().c_str());
    return CodeOf(err);
  }
  // A size equal to the limit is still within it: with a limit of 1000, 1000 gives 0 and 1001
  // gives 2.
  const bool exceeded = answers.quota != SiteBackupSetAnswers::Quota::kNone && size > limit;
  App::GenericEntityResponse response;
  response.setint64(1, 1, exceeded ? kQuotaExceeded : 0, kResp, 0x9cb015);
  return response.serialize(responseText, false) == 0 ? 0 : 1;
}

}  // namespace appmgr
