// The temporary folder pass: markers of ended processes, restore vectors of
// jobs that no longer run, and every other leftover past its retention.
// The service's own entries are never removed.
#include <sys/stat.h>

#include "cleanup/cleanup_common.h"
#include "cleanup/idx_cleanup.h"
#include "cleanup/retention.h"
#include "foundation/path.h"
#include "foundation/utf_os_api.h"
#include "indexutils/cache_names.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/file_utils.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/md_process.h"

namespace I2 {

namespace {

// In seconds, one day. It applies in an emergency alongside the configured retention, so the
// shorter limit decides: with a setting of 7 days, a two-day-old entry stays in a normal pass and
// goes in an emergency.
constexpr int64_t kEmergencyRetention = 86400;

}  // namespace

// Sorts the entries of the temp folder into three kinds. Process markers go by whether the process
// lives, restore vectors must first have no running job and then go by age, and the rest go by age
// alone. Entries that cannot be read or removed are logged and skipped, so the errors returned
// come from init, the listing or the job list.
CZuError IdxCleanup::doTempCleanup() {
  CleanupLog::Route route(log_);
  CZuError err = init();
  if (err.IsError()) return err.Push(FX_HERE);
  std::string tempDir;
  (void)IndexDirManager::Instance()->GetIndexTempDir("", 1, tempDir, false);
  if (tempDir.empty() || CleanupDetail::DirectoryMissing(tempDir)) return CZuError::Success();
  std::vector<std::string> listed;
  err = Utils::GetDirectoryList(tempDir, "", listed, 0, Utils::DirectoryWalker, false, false);
  if (err.IsError()) return err.Push(FX_HERE);
  if (listed.empty()) return CZuError::Success();
  // Loaded after the empty-list check, so an empty folder costs no job query, and before the loop,
  // whose restore vector test needs it.
  err = LoadRunningJobs();
  if (err.IsError()) return err.Push(FX_HERE);
  const std::optional<int> days = CleanupDetail::ReadSetting("CLEANUP_TEMP_RETENTION_DAYS");
  if (!days.has_value())
    log_.Line(0, "Setting [%s] is not set; no temporary entry goes by its default retention.",
              "CLEANUP_TEMP_RETENTION_DAYS");
  const ForcedTarget target = Target();
  // Needs both a target and a nonzero force. The target's backup set is not compared with the
  // entries, so an emergency shortens the retention for the whole folder.
  const bool emergency = target.present && target.force != 0;
  if (emergency)
    log_.Line(3, "Triggering Emergency clean-up for Temp Folder");
  else if (request_.message != nullptr)
    log_.Line(3, "Triggering clean-up for Temp Folder : [%s]", request_.message->AsString().c_str());

  const int64_t now = CleanupNow();
  for (const std::string& path : listed) {
    // Comes before every other test, so neither age nor an emergency can reach the service's own
    // entries.
    if (Utils::IsServiceTempEntry(CZuPath::GetBaseName(path))) {
      log_.Line(3, "Skipped cleaned up for path [%s].", path.c_str());
      continue;
    }
    struct stat st {};
    err = CZuUTFOSAPI::stat(path, st);
    if (err.IsError()) {
      log_.Line(3, "Skipped cleaned up for path [%s]. Error [%s].", path.c_str(),
                CleanupDetail::ReasonOf(err).c_str());
      continue;
    }
    // candidate means that the entry may go by age; remove is the decision itself.
    bool remove = false, candidate = true;
    std::string reason, id;
    if (Utils::IsFileTypePresentInParentDirectory(path, tempDir, PID_SUFFIX, id)) {
      // A process marker never goes by age: it stays while its process is alive, however old it
      // is, and goes as soon as the process has ended, however new.
      candidate = false;
      if (!MDProcess(static_cast<int64_t>(CleanupDetail::LeadingNumber(id))).isAlive()) {
        remove = true;
        reason = "Process is not alive";
      }
    } else if (Utils::IsFileTypePresentInParentDirectory(path, tempDir, RESTORE_VECTOR_SUFFIX,
                                                         id)) {
      // An ended job does not remove its vector at once; it just opens the way to the age tests
      // below.
      candidate = !IsJobRunning(CleanupDetail::LeadingNumber(id));
    }
    if (candidate) {
      // A modification time in the future gives a negative age, which passes neither limit, so the
      // entry stays.
      const int64_t age = now - static_cast<int64_t>(st.st_mtime);
      if (days.has_value() && age > RetentionSeconds(*days)) {
        remove = true;
        reason = "Folder met default retention";
      } else if (emergency && age > kEmergencyRetention) {
        remove = true;
        reason = "Folder met emergency cleanup retention ";
      }
    }
    // Sockets, pipes and device nodes are left in place even when a reason to remove them was
    // found.
    const bool removable = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    if (!remove || !removable) {
      log_.Line(3, "Skipped cleaned up for path [%s].", path.c_str());
      continue;
    }
    err = S_ISDIR(st.st_mode) ? Utils::safeRmDir(path, true, false) : Utils::safeRemove(path);
    if (err.IsError())
      log_.Line(-1, "Failed to cleanup path [%s]. Error [%s]. Reason for cleanup:[%s]",
                path.c_str(), CleanupDetail::ReasonOf(err).c_str(), reason.c_str());
    else
      log_.Line(3, "Cleaned up path [%s]. Reason:[%s]", path.c_str(), reason.c_str());
  }
  return CZuError::Success();
}

}  // namespace I2
