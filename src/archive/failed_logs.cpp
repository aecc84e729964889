// Removal of a job log directory the archive-index job cannot use: removed,
// or kept renamed aside for diagnosis when the setting asks; kept as it is
// while its logs are still to be delivered.
#include <cerrno>
#include <chrono>

#include "archive/archiver.h"
#include "foundation/directory.h"
#include "foundation/path.h"
#include "indexutils/config_loader.h"
#include "indexutils/file_utils.h"
#include "runtime/clock.h"
#include "shipping/held_job_logs.h"
#include "shipping/uploads_handler.h"

namespace I2 {

CZuError Archiver::removeFailedLogs(std::string directory, uint64_t jobId,
                                    const std::string& backupSet) {
  // Logs still to be delivered to an index server stay: a producer was told
  // they were taken. The cache cleanup removes the directory once they are
  // delivered.
  bool undelivered = false;
  CZuError held = HeldJobLogs::HasUndelivered(*UploadsHandler::Instance(), directory, jobId,
                                              backupSet, undelivered);
  if (held.IsError()) {
    LM_LOG_JOB(logger_, 0, jobId, "Keeping [%s]: cannot tell whether its logs were delivered [%s]",
               directory.c_str(), held.AsString().c_str());
    return held.Push(FX_HERE);
  }
  if (undelivered) {
    LM_LOG_JOB(logger_, 0, jobId,
               "Keeping [%s]: its logs are still to be delivered to the index server",
               directory.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY,
                                   "The logs of [%s] are still to be delivered to the index server",
                                   directory.c_str());
  }
  int rename = 0;
  (void)Utils::ConfigLoader().GetProperty("DEBUG_ARCHIVEINDEX_RENAME_BAD_LOGS", "", rename);
  if (rename == 0) {
    CZuError err = CZuDirectory::Remove(directory, true, false);
    if (err.IsError()) {
      LM_LOG_JOB(logger_, 0, jobId, "Unable to remove [%s] with error [%s]", directory.c_str(),
                 err.AsString().c_str());
      return err.Push(FX_HERE);
    }
    return CZuError::Success();
  }
  LM_LOG_JOB(logger_, 0, jobId,
             "Renaming [%s] with suffix _BAD due to presence of reg key "
             "Indexing\\DEBUG_ARCHIVEINDEX_RENAME_BAD_LOGS",
             directory.c_str());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      runtime::GetClock().WallNow().time_since_epoch());
  const std::string newName =
      directory + "_BAD_" + std::to_string(static_cast<unsigned long long>(seconds.count()));
  if (CZuPath::Exists(newName)) {
    LM_LOG_JOB(logger_, 0, jobId, "Warning: [%s] already exists. Delete it before renaming",
               newName.c_str());
    CZuError removed = CZuDirectory::Remove(newName, true, false);
    if (removed.IsError())
      LM_LOG_JOB(logger_, 0, jobId, "Unable to remove [%s] with error [%s]", newName.c_str(),
                 removed.AsString().c_str());
  }
  CZuError err = Utils::safeRename(directory, newName);
  if (err.IsError()) {
    LM_LOG_JOB(logger_, 0, jobId, "Unable to rename [%s] to [%s] with error [%s]",
               directory.c_str(), newName.c_str(), err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace I2
