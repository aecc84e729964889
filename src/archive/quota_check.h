// The file-system quota check of the archive-index job: the size browse's
// answer handler, and the notice that tells the job's index servers to fail
// a job over its quota. Archiver::CheckFSQuotaLimit (quota_check.cpp) asks
// the index server for the size of the job's backup set, reports it to the
// central server and fails the job at the job manager when it is over.
// Threads: the archive job's thread; no locks. The handler is the caller's
// and lives for one browse.
//
// The check runs with "-quotamgmt", a file-system application type, a backup
// level other than 64 and the indexing setting
// "ENABLE_ARCHIVE_INDEX_QUOTA_CHECK" on. It browses "BackupSetSize" of the
// log backup object's application id with IdxBrowseClient (answers read by
// SizeBrowseRespHandler, the wait "LOGMANAGER_QUOTA_CHECK_WAITTIME_SECS",
// quit asked each second), reports the size with the stored procedure
// App::FSQuotaUsage and, when the answer says the quota is exceeded, fails
// the job at the job manager (complete(2, 2, 0, 0), error 22; 1001 when that
// fails); every other trouble is logged and the job goes on. On that error
// the phase sends Indexing::FailJob through
// TransactionMgr::SendMessageToIndexServer (keyed by the backup set twice)
// once per engine type of the first index-server entry, and ends.
#pragma once

#include <cstdint>

#include "indexclient/idx_browse_client.h"
#include "messages/message_classes.h"

namespace I2 {

// Picks the backup set's size out of the size browse's answers.
class SizeBrowseRespHandler : public IdxBrowseClientResp {
 public:
  SizeBrowseRespHandler() = default;

  // One answer: a type-0 response with aggregate results sets the size from
  // the first; a type-5 one marks the browse complete; anything else is
  // ignored. Always 1.
  int processResp(WQMessageBase* message) override;

  bool sizeFound() const { return sizeFound_; }
  int64_t size() const { return size_; }

 private:
  bool sizeFound_ = false;  // a type-5 (browse complete) response arrived
  int64_t size_ = 0;        // bytes
};

// The Indexing::FailJob of a job over its quota: installation id (request
// field 1), jobId, the index-operation flag word, the backup set (request
// field 8) twice and the application type (request field 16).
Indexing::FailJob BuildFailJob(JobManager::ArchiveIndexParam& request, int64_t jobId,
                               uint32_t flags);
// Sends message once for every engine type of the request's first
// index-server entry, keyed by the backup set twice; results are ignored.
// Nothing when the request lists no index server.
void SendFailJobToIndexServers(JobManager::ArchiveIndexParam& request, WQMessageBase& message);

}  // namespace I2
