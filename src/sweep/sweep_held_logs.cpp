// What a log that a sweep of an earlier release held at its cut becomes at
// the scan of the next job in its sweep path (holding_folders.h): its
// restore copy while a restore of its database runs, as the retention would
// have made it (sweep_retention.cpp), else nothing (its removal is
// finished). Where the agent keeps loginfo.db, its rows decide, never a
// marker.
#include <algorithm>
#include <string>

#include "filebackup/job_log.h"
#include "foundation/fx_path.h"
#include "foundation/path.h"
#include "sqlcommon/log_info_db.h"
#include "sqlcommon/sql_helpers.h"
#include "sqlcommon/sqlosc.h"
#include "sweep/log_info_sweep.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {
namespace {

constexpr char kLogInfix[] = "_log_backup_";

// The database of a log backup's name (the part before "_log_backup_",
// letter case ignored, in a name ending in ".bak"); "" for any other name.
std::string DatabaseOfLogName(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string ext = sqlosc::BAK_EXT;
  const size_t at = lower.find(kLogInfix);
  if (at == 0 || at == std::string::npos || lower.size() <= ext.size() ||
      lower.compare(lower.size() - ext.size(), ext.size(), ext) != 0)
    return "";
  return name.substr(0, at);
}

}  // namespace

CZuError SqlLogSweep::RestoreCopyOfHeldFile(const std::string& path, std::string& copyName) const {
  copyName.clear();
  std::string location;
  std::string name;
  CZuError err = FXPath::SplitParentPath(path, location, name);
  if (err.IsError()) return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", path.c_str());
  const Database database{DatabaseOfLogName(name)};
  if (database.empty()) return CZuError::Success();
  bool restoring = false;
  err = DoesRestoreMarkerFileExist(database, location, restoring);
  if (err.IsError())
    return err.Push(FX_HERE, "DoesRestoreMarkerFileExist(%s, %s) failed", PRINT_STR(database),
                    location.c_str());
  if (!restoring) return CZuError::Success();
  std::string restoreName;
  err = GetRestoreFileName(path, restoreName);
  if (err.IsError()) return err.Push(FX_HERE, "GetRestoreFileName(%s) failed", path.c_str());
  copyName = CZuPath::GetBaseName(restoreName);
  return CZuError::Success();
}

CZuError LogInfoSweep::RestoreCopyOfHeldFile(const std::string& path, std::string& copyName) const {
  copyName.clear();
  std::string location;
  std::string name;
  CZuError err = FXPath::SplitParentPath(path, location, name);
  if (err.IsError()) return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", path.c_str());
  if (CLogInfoDB(location, DB_LOCALITY_LOCAL).Exists()) return CZuError::Success();
  return SqlLogSweep::RestoreCopyOfHeldFile(path, copyName);
}

}  // namespace I2
