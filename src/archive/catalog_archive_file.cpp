#include "archive/catalog_archive_file.h"

#include "archive/archive_constants.h"
#include "archive/archive_names.h"
#include "armgr/armgr_client_api.h"
#include "jobclient/job_ctrl_client.h"

namespace {

constexpr int kCatalogDataType = 9;
constexpr unsigned int kDefaultInstallation = 2;

}  // namespace

int ArchiveIndexCatalogArchiveFile::AllocateArchiveFile(int appType, unsigned long appId,
                                                        unsigned int installationId) {
  SetDataType(kCatalogDataType);
  SetAppID(appId);
  SetJobID(JobControl() != nullptr ? JobControl()->GetJobID() : 0);
  SetBackupLevel(I2::kSyntheticFull);
  SetAppType(appType);
  if (installationId == 0) installationId = kDefaultInstallation;
  SetHubgroupID(installationId);

  GetArchGroupRet_t group;
  ArMgrClientAPI api;
  const int found = api.getArchGroup(appId, installationId, kCatalogDataType, group);
  if (found != 0) return found;
  SetArchiveGroupNumberAndHubgroupId(group.archGroupNumber, installationId);
  SetCopyId(static_cast<unsigned int>(group.copyId & 0xffffffffu));
  SetHubgroupID(kDefaultInstallation);
  SetArchiveFileName(I2::IDX_LOG_AFILE_NAME_V1);
  ArchFileOffsets offsets;
  const int allocated = AllocateArchiveFileId(0, offsets);
  if (allocated != 0) return allocated;
  // The catalog itself was copied from the previous cycle: the archive file
  // is closed at once, so it stays as allocated once this object is gone
  // (an archive file still open at its object's end is failed).
  return CloseArchiveFile();
}
