// The maintenance folder pass: maintenance entries of backup sets the site
// no longer knows, forced ones, and folders past their retention.
#include <sys/stat.h>

#include <map>

#include "cleanup/cache_path_ids.h"
#include "cleanup/cleanup_common.h"
#include "cleanup/idx_cleanup.h"
#include "cleanup/retention.h"
#include "foundation/utf_os_api.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/file_utils.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/set_data_layout.h"

namespace I2 {

// Reads the list twice: the first loop gathers backup set ids so that PopulateIdxSrvFromTS can
// fetch their index servers in one call, the second judges the entries. The tests run in a fixed
// order: forced, backup set unknown to the site, lookup error, stat error, age. Errors from init,
// the listing or the populate call are returned before anything is removed; a failed removal is
// logged and the loop goes on.
CZuError IdxCleanup::doMaintenanceFolderCleanup() {
  CleanupLog::Route route(log_);
  // An unset setting counts as 0, so the pass runs unless a nonzero value is stored.
  if (CleanupDetail::ReadSetting("CLEANUP_MAINTENANCE_DIR_DISABLE").value_or(0) != 0) {
    log_.Line(-1, "Maintenance cleanup from Index cache is disabled by default or via Registry.");
    return CZuError::Success();
  }
  const std::optional<int> days =
      CleanupDetail::ReadSetting("CLEANUP_MAINTENANCE_DIR_RETENTION_IN_DAYS");
  CZuError err = init();
  if (err.IsError()) return err.Push(FX_HERE);
  std::string dir;
  (void)IndexDirManager::Instance()->GetMaintenanceDir("", dir);
  if (dir.empty() || CleanupDetail::DirectoryMissing(dir)) return CZuError::Success();
  std::vector<std::string> listed;
  err = Utils::GetDirectoryList(dir, "", listed, SetDataLayout::kMaintenanceEntryDepth,
                                Utils::IdxMaintenanceDirWalker, false, false);
  if (err.IsError()) return err.Push(FX_HERE);
  const ForcedTarget target = Target();
  if (target.present)
    log_.Line(3, "Forcing Maintenance clean-up for [%s]", target.backupSet.c_str());
  std::vector<std::string> backupSets;
  for (const std::string& path : listed) {
    DbIdentifier ids;
    if (!GetIdsFromPath(path, ids, kMaintenanceDirPath).IsError() &&
        (!target.present || target.backupSet == ids.id1))
      backupSets.push_back(ids.id1);
  }
  err = dbInfo_.PopulateIdxSrvFromTS(backupSets);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!days.has_value())
    log_.Line(0, "Setting [%s] is not set; no maintenance folder goes by age.",
              "CLEANUP_MAINTENANCE_DIR_RETENTION_IN_DAYS");

  const int64_t now = CleanupNow();
  std::map<std::string, CZuError> known;
  for (const std::string& path : listed) {
    // Asked before each entry, so a quit leaves the rest of the list for a later pass and still
    // returns success.
    if (QuitRequested()) {
      log_.Line(1, "Quit flag received for service. Exiting.");
      return CZuError::Success();
    }
    DbIdentifier ids;
    if (GetIdsFromPath(path, ids, kMaintenanceDirPath).IsError()) continue;
    Decision d;
    struct stat st {};
    const CZuError statErr = CZuUTFOSAPI::stat(path, st);
    // Tested ahead of the server lookup and the stat result, so a forced entry goes whatever its
    // age, even when stat failed.
    if (target.ForcesBackupSet() && target.backupSet == ids.id1) {
      d.remove = true;
      d.reason = "forced.";
    } else {
      auto answer = known.find(ids.id1);
      if (answer == known.end()) {
        std::string server;
        // Errors are stored as well as successes, so a backup set with several entries is looked
        // up once and they share one answer.
        answer = known.emplace(ids.id1, LookupServer(ids.id1, "", server)).first;
      }
      // Just this one error proves the backup set is gone. Any other lookup error says nothing
      // about the set, so the branch below keeps the entry and logs the error as the reason.
      if (Utils::IsNoIndexServerKnown(answer->second)) {
        d.remove = true;
        d.reason = "Backupset is deleted from HubVane. Reason: " +
                   CleanupDetail::ReasonOf(answer->second);
      } else if (answer->second.IsError()) {
        d.reason = CleanupDetail::ReasonOf(answer->second);
      } else if (statErr.IsError()) {
        d.reason = CleanupDetail::ReasonOf(statErr);
      } else if (S_ISDIR(st.st_mode) && days.has_value() &&
                 now - static_cast<int64_t>(st.st_mtime) > RetentionSeconds(*days)) {
        // Age applies to directories alone and the comparison is strict: with 7 days the limit is
        // 604800 seconds, so a folder aged exactly that stays and one aged 604801 goes.
        d.remove = true;
        d.reason = "Maintenance directory for backupset has past retention time";
      }
    }
    if (d.remove) {
      err = !statErr.IsError() && S_ISDIR(st.st_mode) ? Utils::safeRmDir(path, true, false)
                                                       : Utils::safeRemove(path);
      if (err.IsError()) {
        log_.Line(-1, "Can't clean maintenance entry [%s] with error [%s]", path.c_str(),
                  CleanupDetail::ReasonOf(err).c_str());
        // Taking the decision back makes the log line below report the entry as Active, with the
        // removal error as its reason.
        d.remove = false;
        d.reason = CleanupDetail::ReasonOf(err);
      }
    }
    if (d.remove)
      log_.Line(0, "Database [%s] is Cleaned for reason [%s].", ids.id1.c_str(), d.reason.c_str());
    else if (!d.reason.empty())
      log_.Line(3, "Database [%s] is Active for reason [%s].", ids.id1.c_str(), d.reason.c_str());
    else
      log_.Line(5, "Database [%s] is Active.", ids.id1.c_str());
  }
  return CZuError::Success();
}

}  // namespace I2
