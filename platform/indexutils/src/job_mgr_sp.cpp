/*
 * Answers one job manager query, the running jobs of a data mover, out of the shared site store.
 * ExecuteJobMgrSP picks the handler by the tags of the request and of the wanted answer.
 * RunningJobsForDm then reads the client name, lists the jobs and copies them into a new response
 * message. On success the caller owns that message; on failure the pointer is null.
 */
#include "indexutils/job_mgr_sp.h"

#include <memory>
#include <vector>

#include "messages/message_classes.h"
#include "sitestore/site_store.h"

namespace I2::Utils {

namespace {

CZuError RunningJobsForDm(const WQMessageBase& request, WQMessageBase*& response) {
  // The accessor hands out the child slot, so read it from a copy.
  WQMessageBase query(request);
  WQMessageBase* dm =
      query.getObjectAccessor(true, false, 1, 1, JobManager::GetRunningJobsForDmReq::kTag, 0xb0ef19,
                              TxEntities::ClientEntity::kModule, TxEntities::ClientEntity::kNumber);
  const std::string client =
      dm == nullptr ? std::string() : dm->getstring(1, 1, TxEntities::ClientEntity::kTag, 0xb304f6);
  // A missing client entity and an empty name end in the same error, so the store is not asked for
  // jobs without a client.
  if (client.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No data mover named in the running-jobs query");

  std::shared_ptr<SiteStore> store;
  std::vector<SiteJob> jobs;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListRunningJobs(client, jobs);
  if (err.IsError()) return err.Push(FX_HERE);

  auto answer = std::make_unique<JobManager::GetRunningJobsForDmResp>();
  constexpr uint32_t kInfoTag = JobManager::RunningJobInfo::kTag;
  // This is a reference into the answer, so each push_back below adds to the message itself and no
  // setter is needed afterwards. With no running jobs the list stays empty and the call still
  // succeeds.
  std::vector<WQMessageBase>& list =
      answer->getlistobject(1, 1, JobManager::GetRunningJobsForDmResp::kTag, 0x2e7549, true);
  for (const SiteJob& job : jobs) {
    JobManager::RunningJobInfo info;
    info.setint64(1, 1, static_cast<int64_t>(job.jobId), kInfoTag, 0x9a9b8);
    info.setstring(2, 2, job.backupSet, kInfoTag, 0xbeb2c4);
    info.setint64(3, 6, job.jobAttribute, kInfoTag, 0xae6b77);
    info.setstring(4, 7, job.altDbName, kInfoTag, 0xa78c4a);
    info.setint64(5, 13, job.appType, kInfoTag, 0x4de77e);
    list.push_back(info);
  }
  // Ownership passes to the caller only here; until then the unique_ptr frees the answer if
  // anything throws.
  response = answer.release();
  return CZuError::Success();
}

}  // namespace

CZuError ExecuteJobMgrSP(uint32_t responseTag, const WQMessageBase& request,
                         WQMessageBase*& response) {
  // Cleared before any check, so an old pointer is not mistaken for an answer after an error.
  response = nullptr;
  // Both tags must fit: the right request with another expected answer class is refused too, as
  // the caller would treat the result as the wrong class.
  if (request.getTagID() == JobManager::GetRunningJobsForDmReq::kTag &&
      responseTag == JobManager::GetRunningJobsForDmResp::kTag) {
    CZuError err = RunningJobsForDm(request, response);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                 "Unsupported job manager query [0x%08x] for answer [0x%08x]",
                                 request.getTagID(), responseTag);
}

}  // namespace I2::Utils
