/*
 * Runs an index archive on the calling thread, through either a process-wide replacement function
 * or an Archiver built for that one call.
 */
#include "service/archive_job_body.h"

#include <atomic>

#include "archive/archiver.h"

namespace I2 {

namespace {

std::atomic<ArchiveJobBody> g_jobBody{nullptr};

}  // namespace

void SetArchiveJobBody(ArchiveJobBody body) { g_jobBody.store(body); }

CZuError RunIndexArchive(JobManager::ArchiveIndexParam& request,
                         const Utils::QuitFlagChecker_t& quitChecker) {
  // A single load serves both the test and the call, so a concurrent SetArchiveJobBody(nullptr)
  // cannot leave a null pointer to be called.
  if (ArchiveJobBody body = g_jobBody.load()) return body(request);
  Archiver archiver;
  (void)archiver.Initialize(quitChecker);
  return archiver.HandleArchiveRequest(request);
}

CZuError RunBatchChildArchive(JobManager::ArchiveIndexParam& request,
                              const Utils::QuitFlagChecker_t& quitChecker, TXArchive* archive) {
  // A replacement receives only the request, without the quit checker or the batch's archive.
  if (ArchiveJobBody body = g_jobBody.load()) return body(request);
  Archiver archiver;
  (void)archiver.Initialize(quitChecker);
  archiver.setArchiveObject(archive);
  archiver.setSkipRFCArchiving(true);
  return archiver.DoArchive(request);
}

}  // namespace I2
