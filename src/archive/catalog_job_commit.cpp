/*
 * Reports a virtual-machine backup job's catalog state to the central server through a stored
 * procedure, with one serialized message each way. The constructor copies what it needs out of the
 * archive request, and commit builds the message, runs the procedure and reads the answer. The
 * flags required_ and committed_ decide whether anything is sent, and the destructor goes through
 * the same commit, so an earlier call turns it into a no-op. Failures are logged against the
 * archive job and returned as false, never thrown by this code itself.
 */
#include "archive/catalog_job_commit.h"

#include <string>

#include "appmgr/execute_sp.h"
#include "archive/archive_constants.h"
#include "common/logging.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace {

constexpr uint32_t kParam = JobManager::ArchiveIndexParam::kTag;
constexpr uint32_t kReq = Indexing::HvxCommitCatalogJobReq::kTag;
constexpr uint32_t kResp = Indexing::HvxCommitCatalogJobResp::kTag;

}  // namespace

// The fields are copied here, so the request is not consulted again when the destructor sends its
// notice.
CommitCatalogJobIfRequired::CommitCatalogJobIfRequired(JobManager::ArchiveIndexParam& request,
                                                       unsigned long sourceJobId)
    : snap_(request.getint64(36, kParam, 0x96d22c) != 0),
      installationId_(static_cast<uint32_t>(request.getint64(1, kParam, 0xabf829))),
      jobId_(request.getint64(2, kParam, 0x9a9b8)),
      sourceJobId_(sourceJobId),
      idxAppType_(static_cast<int32_t>(request.getint64(33, kParam, 0x4de77e))) {
  // A snapshot job of the file-view type sends no notice at all, the destructor's included.
  if (idxAppType_ == I2::kVmAppTypeFileView && snap_) skipCommit();
}

CommitCatalogJobIfRequired::~CommitCatalogJobIfRequired() { (void)commit(false); }

bool CommitCatalogJobIfRequired::commit(bool flag) {
  if (!required_) return true;
  if (sourceJobId_ == 0 || committed_) return true;
  // Set before the sending, so a failed attempt counts too: it is not repeated, and a later call,
  // such as the destructor's, returns true at once.
  committed_ = true;
  I2::Utils::DbgLogger logger;
  const unsigned long source = static_cast<unsigned long>(sourceJobId_);

  Indexing::HvxCommitCatalogJobReq request;
  request.initialize();
  request.setint64(3, 3, static_cast<int64_t>(installationId_), kReq, 0xabf829);
  request.setint64(1, 1, jobId_, kReq, 0x9a9b8);
  request.setint64(2, 2, static_cast<int64_t>(sourceJobId_), kReq, 0xec511);
  // Tells the two callers apart: 1 from an explicit commit(true), 0 from the destructor.
  request.setint64(4, 4, flag ? 1 : 0, kReq, WQFieldNameHash("commitFlag"));
  request.setint64(5, 5, snap_ ? 1 : 0, kReq, WQFieldNameHash("isSnapJob"));
  std::string text;
  const int serialized = request.serialize(text, false);
  if (serialized != 0) {
    LM_LOG_JOB(logger, 0, jobId_,
               "Failed to serialize req to mark vm backup job id [%lu] as cataloged, with error [%d]",
               source, serialized);
    return false;
  }
  LM_LOG_JOB(logger, 2, jobId_, "Serialized request for committing catalog job  [%s]",
             text.c_str());

  std::string responseText;
  App_ExecuteSP executor;
  const int executed = executor.executeStoredProcedure(kReq, text, responseText, nullptr);
  // This covers only the running of the procedure. A refusal by the server arrives as text in the
  // response and is checked further down.
  if (executed != 0) {
    LM_LOG_JOB(logger, 0, jobId_, "Failed to execute HVX commit catalog job DB update with error [%d]",
               executed);
    return false;
  }
  Indexing::HvxCommitCatalogJobResp response;
  const int parsed = response.unserialize(responseText);
  if (parsed != 0) {
    LM_LOG_JOB(logger, 0, jobId_,
               "Failed to unserialize response message with error [%d], Vm Backup Job Id [%lu]",
               parsed, source);
    return false;
  }
  // Acceptance is the absence of an error text: an answer without field 1, or with an empty one,
  // counts as success.
  if (response.isSet(1, kResp, 0xc4d208)) {
    const std::string error = response.getstring(1, 1, kResp, 0xc4d208);
    if (!error.empty()) {
      LM_LOG_JOB(logger, 0, jobId_, "Unable to mark Vm backup job id [%lu] as cataloged with message [%s]",
                 source, error.c_str());
      return false;
    }
  }
  return true;
}
