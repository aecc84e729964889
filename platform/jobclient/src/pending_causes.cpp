/*
 * Records causes, marks and restore lists in a job's journal by job id alone. The functions build
 * a text, hand it to jobclient::Record and return its result through Done. No registration or
 * token is checked here.
 */
#include "jobclient/pending_causes.h"

#include "job_manager.h"

namespace I2::Utils {

namespace {

// Adds this location to an error on its way to the caller.
CZuError Done(CZuError err) {
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

CZuError NoParamSetPendingCause(long long jobId, int messageType, unsigned int code) {
  return StrParamsSetPendingCause(jobId, messageType, code, {});
}

CZuError StrParamsSetPendingCause(long long jobId, int messageType, unsigned int code,
                                  const std::vector<std::string>& params) {
  std::string text;
  // The separator goes before a parameter once there is text: "a" and "b" give "a, b".
  for (const std::string& p : params) text += (text.empty() ? "" : ", ") + p;
  return Done(jobclient::Record(
      jobId, "pending-cause",
      jobclient::Format("code=0x%08X type=%d params=[%s]", code, messageType, text.c_str())));
}

CZuError SetHardIndexingFailure(long long jobId) {
  return Done(jobclient::Record(jobId, "mark", "hard-indexing-failure"));
}

CZuError SetBackupJobFailure(long long jobId) {
  return Done(jobclient::Record(jobId, "mark", "backup-job-failure"));
}

CZuError SetIdxRestoreAfiles(long long restoreJobId,
                             const std::vector<ArchiveFileId_t>& archiveFiles) {
  std::string text;
  for (const ArchiveFileId_t& id : archiveFiles) {
    // Ids are joined by spaces, as in "7:3:12 7:3:13". Format handles one at a time, so its buffer
    // does not limit the list.
    text += jobclient::Format("%s%u:%u:%u", text.empty() ? "" : " ", id.hubgroupId,
                              id.archiveGroup, id.archiveFileId);
  }
  return Done(jobclient::Record(restoreJobId, "restore-afiles", text));
}

}  // namespace I2::Utils
