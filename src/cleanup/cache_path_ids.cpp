/*
 * Turns a cleanup path into identifiers by handing it to the layout reader of its path type.
 * Results are gathered in a local and copied out only on success; an unknown type matches no
 * reader and fails like a malformed path.
 */
#include "cleanup/cache_path_ids.h"

#include "indexutils/log_dir_path.h"
#include "indexutils/set_data_layout.h"

namespace I2 {

CZuError GetIdsFromPath(const std::string& path, DbIdentifier& ids, int pathType) {
  DbIdentifier found;
  found.kind = pathType;
  SetDataLayout::SetDataPath item;
  bool ok = false;
  if (pathType == kJobLogDirPath) {
    ok = ReadJobLogDir(path, found.id3, found.id1, found.id5);
  } else if (pathType == kReportDirPath) {
    ok = SetDataLayout::ReadReportFolder(path, item);
    if (ok) found.id5 = item.job;
  } else if (pathType == kMaintenanceDirPath) {
    ok = SetDataLayout::ReadMaintenanceEntry(path, item);
    if (ok) found.id2 = found.id5 = item.backupSet;
  }
  if (!ok)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Path [%s] is not of type %d", path.c_str(),
                                   pathType);
  // The job log reader has already filled these ids and left item untouched.
  if (pathType != kJobLogDirPath) {
    found.id1 = item.backupSet;
    found.id3 = item.installation;
  }
  ids = found;
  return CZuError::Success();
}

}  // namespace I2
