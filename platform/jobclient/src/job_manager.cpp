/*
 * Carries the library's requests to the site store. Each request function fetches the shared
 * store, makes one store call if that worked, and passes the result through Logged, so a failed
 * connection and a failed call are logged alike. No connection or job state is kept here.
 * Registration is not checked either: that is up to the callers.
 */
#include "job_manager.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace jobclient {

namespace {

// Returns err unchanged either way, so it can wrap a return value. what completes the sentence
// "failed to ...".
CZuError Logged(CZuError err, long long jobId, const char* what) {
  if (err.IsError()) {
    I2::Utils::DbgLogger logger;
    LM_LOG_JOB(logger, -1, jobId, "Job manager: failed to %s: %s", what,
               err.AsString(kErrorFormatMessages).c_str());
  }
  return err;
}

}  // namespace

CZuError Record(long long jobId, const std::string& kind, const std::string& detail) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  // The store is used only when Shared succeeded; until then the pointer is empty. Its ids are
  // unsigned, so a negative jobId would turn into a huge one; Register refuses those beforehand.
  if (!err.IsError()) err = store->RecordJobEntry(static_cast<uint64_t>(jobId), kind, detail);
  return Logged(err, jobId, kind.c_str());
}

// found and job mean something only when no error is returned. An unknown job is not an error but
// found = false.
CZuError Read(long long jobId, bool& found, SiteManagedJob& job) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetManagedJob(static_cast<uint64_t>(jobId), found, job);
  return Logged(err, jobId, "read the job");
}

CZuError ReadState(long long jobId, bool& known, bool& running) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetJobState(static_cast<uint64_t>(jobId), known, running);
  return Logged(err, jobId, "read the job's state");
}

CZuError ListVms(long long jobId, std::vector<SiteJobVm>& vms) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListJobVms(static_cast<uint64_t>(jobId), vms);
  return Logged(err, jobId, "list the virtual machines");
}

CZuError SetRestartInfo(long long jobId, const std::string& text) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->SetJobRestartInfo(static_cast<uint64_t>(jobId), text);
  return Logged(err, jobId, "store the restart information");
}

CZuError SetReferenceTime(long long jobId, long seconds) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->SetJobReferenceTime(static_cast<uint64_t>(jobId), seconds);
  return Logged(err, jobId, "store the reference time");
}

// Tells only the job manager. The client's own finished mark is set by its caller after success.
CZuError Finish(long long jobId, const std::string& detail) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->FinishManagedJob(static_cast<uint64_t>(jobId), detail);
  return Logged(err, jobId, "finish the job");
}

std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Writes at most 511 characters and a terminating NUL; longer output is cut. Append text of open
  // length to the result instead of passing it in.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace jobclient
