// The report pass: per-job report folders past their retention, and the
// report folders of backup sets the site no longer knows.
#include <sys/stat.h>

#include <map>

#include "cleanup/cache_path_ids.h"
#include "cleanup/cleanup_common.h"
#include "cleanup/idx_cleanup.h"
#include "cleanup/retention.h"
#include "foundation/path.h"
#include "foundation/utf_os_api.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/file_utils.h"
#include "indexutils/set_data_layout.h"

namespace I2 {

// Each listed path ends in one of two removals or none: age removes the job's own folder, while a
// forced or unknown backup set removes the parent folder with all the job folders in it.
// removePath carries that choice from the tests to the single removal step, and stays empty when
// the entry is kept. A failed removal is logged and does not end the pass.
CZuError IdxCleanup::doReportCleanup() {
  CleanupLog::Route route(log_);
  if (CleanupDetail::ReadSetting("CLEANUP_REPORT_DISABLE").value_or(0) != 0) {
    log_.Line(-1,
              "Action reports cleanup from Index cache is disabled by default or via Registry.");
    return CZuError::Success();
  }
  CZuError err = init();
  if (err.IsError()) return err.Push(FX_HERE);
  if (CleanupDetail::DirectoryMissing(reportsDir_)) return CZuError::Success();
  std::vector<std::string> listed;
  err = Utils::GetDirectoryList(reportsDir_, "", listed, SetDataLayout::kReportFolderDepth,
                                Utils::IdxReportDirWalker, false, false);
  if (err.IsError()) return err.Push(FX_HERE);
  const ForcedTarget target = Target();
  if (target.present)
    log_.Line(3, "Forcing Reports clean-up for [%s:%s]", target.backupSet.c_str(),
              target.dbName.c_str());
  // Ids are added per path, so a backup set with several reports appears several times in this
  // list.
  std::vector<std::string> backupSets;
  for (const std::string& path : listed) {
    DbIdentifier ids;
    if (!GetIdsFromPath(path, ids, kReportDirPath).IsError() &&
        (!target.present || target.backupSet == ids.id1))
      backupSets.push_back(ids.id1);
  }
  err = dbInfo_.PopulateIdxSrvFromTS(backupSets);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::optional<int> days = CleanupDetail::ReadSetting("CLEANUP_REPORT_RETENTION_IN_DAYS");
  if (!days.has_value())
    log_.Line(0, "Setting [%s] is not set; no report folder goes by age.",
              "CLEANUP_REPORT_RETENTION_IN_DAYS");
  // The age test below relies on IsJobRunning. A failure here ends the pass before any folder is
  // removed, so no report is judged without the list of running jobs.
  err = LoadRunningJobs();
  if (err.IsError()) return err.Push(FX_HERE);

  const int64_t now = CleanupNow();
  // One answer per backup set: the site lists an index server for it or not.
  std::map<std::string, CZuError> known;
  // path stays bound to the element the round began with, while the loop at the bottom moves i
  // past equal neighbours. A path listed three times in a row is thus handled and logged once;
  // equal paths that are not adjacent are not merged.
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string& path = listed[i];
    if (QuitRequested()) {
      log_.Line(1, "Quit flag received for service. Exiting.");
      return CZuError::Success();
    }
    Decision d;
    bool cleaned = false;
    DbIdentifier ids;
    std::string removePath;
    const std::string parent = CZuPath::GetParent(path);
    if (GetIdsFromPath(path, ids, kReportDirPath).IsError()) {
      d.reason = "This is not a job directory";
    } else {
      struct stat parentStat {}, entryStat {};
      // The parent is checked first because an earlier round may have removed it. If a forced
      // backup set has two job folders, the first round removes the parent; the second finds it
      // missing and logs its entry as cleaned instead of as an error.
      const CZuError parentErr = CZuUTFOSAPI::stat(parent, parentStat);
      const CZuError entryErr =
          parentErr.IsError() ? parentErr : CZuUTFOSAPI::stat(path, entryStat);
      // Must come before the entry test: entryErr is a copy of parentErr when the parent fails, so
      // the other order would report a missing backup set folder as a missing job folder.
      if (CleanupDetail::IsMissing(parentErr)) {
        cleaned = true;
        d.reason = "Backupset path was deleted already.";
      } else if (CleanupDetail::IsMissing(entryErr)) {
        cleaned = true;
        d.reason = "Job Path was deleted already.";
      } else if (entryErr.IsError()) {
        d.reason = CleanupDetail::ReasonOf(entryErr);
      } else if (days.has_value() &&
                 now > static_cast<int64_t>(entryStat.st_mtime) + RetentionSeconds(*days)) {
        // Reached when the folder is strictly older than the limit; with 30 days that is more than
        // 2592000 seconds. An entry past its age is decided here and does not go on to the forced
        // and server tests.
        if (IsJobRunning(CleanupDetail::LeadingNumber(ids.id5))) {
          d.reason = "Running Job.";
        } else {
          removePath = path;
          d.reason = "Job is not running and didnt meet retention";
        }
      } else if (target.ForcesBackupSet() && target.backupSet == ids.id1) {
        removePath = parent;
        d.reason = "forced.";
      } else {
        auto answer = known.find(ids.id1);
        if (answer == known.end()) {
          std::string server;
          answer = known.emplace(ids.id1, LookupServer(ids.id1, "", server)).first;
        }
        // Other lookup errors leave removePath empty, so a site that cannot be asked costs no
        // reports. A successful lookup leaves the reason empty too, and the entry is logged as
        // Active.
        if (Utils::IsNoIndexServerKnown(answer->second)) {
          removePath = parent;
          d.reason = "Backupset is deleted from HubVane. Reason: " +
                     CleanupDetail::ReasonOf(answer->second);
        } else if (answer->second.IsError()) {
          d.reason = CleanupDetail::ReasonOf(answer->second);
        }
      }
    }
    if (!removePath.empty()) {
      err = Utils::safeRmDir(removePath, true, false);
      if (err.IsError()) {
        log_.Line(-1, "Can't clean Action Report [%s] with error [%s]", removePath.c_str(),
                  CleanupDetail::ReasonOf(err).c_str());
        // cleaned stays false, so the entry is logged as Active with the removal error in place of
        // the original reason.
        d.reason = CleanupDetail::ReasonOf(err);
      } else {
        cleaned = true;
      }
    }
    log_.Line(cleaned ? 0 : 3, "Action Report [%s:%s] is [%s] for reason [%s].", ids.id1.c_str(),
              ids.id5.c_str(), cleaned ? "Cleaned" : "Active", d.reason.c_str());
    while (i + 1 < listed.size() && listed[i + 1] == path) ++i;
  }
  return CZuError::Success();
}

}  // namespace I2
