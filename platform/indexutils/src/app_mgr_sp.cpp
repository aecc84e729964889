#include "indexutils/app_mgr_sp.h"

#include <memory>

#include "indexutils/index_db_info_list.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"

namespace I2::Utils {

namespace {

constexpr uint32_t kCheckpointTag = Indexing::GetCheckPointJobDetails::kTag;
constexpr uint32_t kCheckpointEntryTag = Indexing::CheckPointJobDetails::kTag;
constexpr uint32_t kEntriesHash = 0x9f4f4d;
constexpr uint32_t kKeyHash = 0x4b8fc7;
constexpr uint32_t kTimeHash = 0x3ae21c;
constexpr uint32_t kRunningTag = JobManager::GetRunningJobsIdList::kTag;
// The store keeps an index's checkpoint under this prefix and its key.
const std::string kIndexCheckpointPrefix = "IdxCheckPoint_";
constexpr uint32_t kRunningIdsHash = 0x2b8dbb;

CZuError AnswerCheckpointDetails(const WQMessageBase& request, WQMessageBase& response) {
  WQMessageBase query(request);
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<WQMessageBase> answers;
  for (const WQMessageBase& entry :
       query.getlistobject(2, 2, kCheckpointTag, kEntriesHash, true)) {
    const std::string asked = entry.getstring(1, 1, kCheckpointEntryTag, kKeyHash);
    for (const std::string& key : {asked, kIndexCheckpointPrefix + asked}) {
      bool found = false;
      int64_t seconds = 0;
      err = store->GetCheckpointDetail(key, found, seconds);
      if (err.IsError()) return err.Push(FX_HERE);
      if (!found) continue;
      WQMessageBase answer(Indexing::CheckPointJobDetails::kModule,
                           Indexing::CheckPointJobDetails::kNumber);
      answer.setstring(1, 1, key, kCheckpointEntryTag, kKeyHash);
      answer.setint64(2, 5, seconds, kCheckpointEntryTag, kTimeHash);
      answers.push_back(std::move(answer));
    }
  }
  response.setlistobject(2, 2, &answers, kCheckpointTag, kEntriesHash);
  return CZuError::Success();
}

CZuError AnswerRunningJobs(WQMessageBase& response) {
  std::shared_ptr<SiteStore> store;
  std::vector<uint64_t> ids;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListRunningJobIds(ids);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<long long> values(ids.begin(), ids.end());
  response.setlistlonglong(1, 1, &values, kRunningTag, kRunningIdsHash);
  return CZuError::Success();
}

}  // namespace

CZuError ExecuteAppMgrSP(uint32_t requestTag, const WQMessageBase& request,
                         WQMessageBase& response) {
  if ((requestTag == kCheckpointTag || requestTag == kRunningTag) &&
      request.getTagID() == requestTag && response.getTagID() == requestTag) {
    CZuError err = requestTag == kCheckpointTag ? AnswerCheckpointDetails(request, response)
                                                : AnswerRunningJobs(response);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  if (requestTag != App::UpdateIndexDBTransactionInfo::kTag ||
      request.getTagID() != requestTag || response.getTagID() != App::GetIndexDBInfo::kTag) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Unsupported application manager procedure [0x%08x]",
                                   requestTag);
  }
  WQMessageBase query(request);
  const std::vector<IndexDbInfoRecord> records = ReadIndexDbInfoList(query);
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<IndexDbInfoRecord> answers;
  for (const IndexDbInfoRecord& record : records) {
    if (record.backupSet.empty() || record.dbName.empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Index database record without a name");
    err = store->SetCommittedTransaction(record.backupSet, record.dbName, record.transactionId,
                                         false);
    bool found = false;
    SiteCommittedTransaction row;
    if (!err.IsError()) err = store->GetCommittedTransaction(record.backupSet, record.dbName, found, row);
    if (err.IsError()) return err.Push(FX_HERE);
    if (found)
      answers.push_back({record.backupSet, record.dbName, row.transactionId, row.known ? 1 : 0});
  }
  WriteIndexDbInfoList(response, answers);
  return CZuError::Success();
}

}  // namespace I2::Utils
