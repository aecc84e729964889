/*
 * Serves a handful of application manager requests out of the shared site store. ExecuteAppMgrSP
 * picks a branch by request tag, and the tags of the request and response messages have to fit
 * that branch before their fields are used. The handlers obtain the store through
 * SiteStore::Shared, read or update it and fill the response as their last step, so a call that
 * fails returns its error without having written an answer. Errors gain a code location at each
 * level on the way out.
 */
#include "indexutils/app_mgr_sp.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "indexutils/index_db_info_list.h"
#include "indexutils/live_logs_arch_files.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"

namespace I2::Utils {

namespace {

constexpr uint32_t kSubclientsReqTag = App::GetSubclientsForBackupsetReq::kTag;
constexpr uint32_t kSubclientsRespTag = App::GetSubclientsForBackupsetResp::kTag;
constexpr uint32_t kSubclientTag = TxEntities::SubClientEntity::kTag;

// Gives one entity per folder name the store lists for the backup set. A backup set without
// folders yields an empty list and success.
CZuError ListSubclients(const WQMessageBase& request, WQMessageBase& response) {
  // Both tags are tested here because ExecuteAppMgrSP sends subclient requests on by requestTag
  // alone, unlike its other branches.
  if (request.getTagID() != kSubclientsReqTag || response.getTagID() != kSubclientsRespTag)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a subclient query");
  const std::string backupSet = request.getstring(1, 1, kSubclientsReqTag, 0xb0b209);
  if (backupSet.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No backup set to list");
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  std::vector<std::string> folders;
  // The store pointer is used just when Shared succeeded; a failure of either call leaves through
  // the check below.
  if (!err.IsError()) err = store->ListSubclients(backupSet, folders);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<WQMessageBase> entities;
  for (const std::string& folder : folders) {
    TxEntities::SubClientEntity entity;
    entity.setstring(3, 6, folder, kSubclientTag, 0x489314);
    entities.push_back(entity);
  }
  response.setlistobject(1, 1, &entities, kSubclientsRespTag, 0xc33fc8);
  return CZuError::Success();
}

// The closed archive files recorded for the database from the restore-from
// time on; a record whose archive file is gone or not closed is left out.
CZuError LiveLogsArchFiles(const WQMessageBase& request, WQMessageBase& response) {
  const LiveLogsArchFileQuery query = ReadLiveLogsArchFileQuery(request);
  if (query.backupSet.empty() || query.dbName.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Live-logs query without backup set or database");
  std::shared_ptr<SiteStore> store;
  std::vector<uint64_t> ids;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError())
    err = store->ListLiveLogsArchiveFiles(query.backupSet, query.dbName, query.restoreFromTime, ids);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<LiveLogsArchFile> files;
  for (uint64_t id : ids) {
    // Declared inside the loop so that neither the found mark nor the fields of the previous
    // record carry over to this id.
    bool found = false;
    SiteArchiveFile record;
    err = store->GetArchiveFile(id, found, record);
    if (err.IsError()) return err.Push(FX_HERE);
    if (!found || record.state != "closed") continue;
    LiveLogsArchFile file;
    file.afileNumber = static_cast<uint32_t>(record.afileId);
    file.group = record.groupNumber;
    file.installation = record.hubgroupId;
    file.appId = static_cast<uint32_t>(record.appId);
    files.push_back(file);
  }
  WriteLiveLogsArchFiles(response, files);
  return CZuError::Success();
}

constexpr uint32_t kCheckpointTag = Indexing::GetCheckPointJobDetails::kTag;
constexpr uint32_t kCheckpointEntryTag = Indexing::CheckPointJobDetails::kTag;
// The question and the answer are the same message type, so these hashes serve both for reading
// the asked entries and for writing the answered ones.
constexpr uint32_t kEntriesHash = 0x9f4f4d;
constexpr uint32_t kKeyHash = 0x4b8fc7;
constexpr uint32_t kTimeHash = 0x3ae21c;
constexpr uint32_t kRunningTag = JobManager::GetRunningJobsIdList::kTag;
// The store keeps an index's checkpoint under this prefix and its key.
const std::string kIndexCheckpointPrefix = "IdxCheckPoint_";
constexpr uint32_t kRunningIdsHash = 0x2b8dbb;

// A key K is answered with the entries K and "IdxCheckPoint_"+K; a database
// key "<backup set>:<database>" also with its backup set's playback entry,
// keyed by the bare backup set (recorded when a job of application type 137
// or 139 is played back). Each entry is answered once.
CZuError AnswerCheckpointDetails(const WQMessageBase& request, WQMessageBase& response) {
  WQMessageBase query(request);
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<WQMessageBase> answers;
  std::set<std::string> answered;
  for (const WQMessageBase& entry :
       query.getlistobject(2, 2, kCheckpointTag, kEntriesHash, true)) {
    const std::string asked = entry.getstring(1, 1, kCheckpointEntryTag, kKeyHash);
    // For "A:db1" the keys are "A:db1", "IdxCheckPoint_A:db1" and "A". If "A:db2" is asked next,
    // its third key "A" is already in the answered set and is not looked up again.
    std::vector<std::string> keys{asked, kIndexCheckpointPrefix + asked};
    const size_t colon = asked.find(':');
    // A key that starts with a colon has no backup set in front of it, so it gets no third key.
    if (colon != std::string::npos && colon > 0) keys.push_back(asked.substr(0, colon));
    for (const std::string& key : keys) {
      // The key is marked before the lookup, so one the store does not know is also tried just
      // once per request.
      if (!answered.insert(key).second) continue;
      bool found = false;
      int64_t seconds = 0;
      err = store->GetCheckpointDetail(key, found, seconds);
      if (err.IsError()) return err.Push(FX_HERE);
      // An unknown key is left out of the answer and is no error; the caller has to compare the
      // keys it gets back with those it asked for.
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

// Takes no request because nothing in it narrows the answer. With no running jobs the response
// carries an empty list.
CZuError AnswerRunningJobs(WQMessageBase& response) {
  std::shared_ptr<SiteStore> store;
  std::vector<uint64_t> ids;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListRunningJobIds(ids);
  if (err.IsError()) return err.Push(FX_HERE);
  // The store hands out unsigned ids while the message list takes signed ones, so the values are
  // converted element by element.
  std::vector<long long> values(ids.begin(), ids.end());
  response.setlistlonglong(1, 1, &values, kRunningTag, kRunningIdsHash);
  return CZuError::Success();
}

// Each status of the record becomes the checkpoint detail of its database:
// "IdxCheckPoint_<backup set>:<database>" at the status's time.
CZuError RecordCheckpointStatuses(const WQMessageBase& request, WQMessageBase& response) {
  constexpr uint32_t kRecordTag = Indexing::SetIdxDbStatusForCheckPoint::kTag;
  constexpr uint32_t kStatusTag = Indexing::CheckpointStatus::kTag;
  WQMessageBase record(request);
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const WQMessageBase& status : record.getlistobject(1, 1, kRecordTag, 0xe5994a, true)) {
    // The name is the "<backup set>:<database>" key that ResetCheckPointFlags puts into a status,
    // and the time read below from field 11 is set there too.
    const std::string dbKey = status.getstring(1, 1, kStatusTag, WQFieldNameHash("checkpointName"));
    // Statuses are stored one after another. If the third has no colon, the first two are already
    // in the store and stay there, and the acknowledgement is not written.
    if (dbKey.find(':') == std::string::npos)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Checkpoint status without its database");
    // A status for "A:db1" is stored under "IdxCheckPoint_A:db1", which is the second key
    // AnswerCheckpointDetails tries when it is asked for "A:db1".
    err = store->SetCheckpointDetail(kIndexCheckpointPrefix + dbKey,
                                     status.getint64(11, kStatusTag, 0xe588b));
    if (err.IsError()) return err.Push(FX_HERE);
  }
  response.setint64(1, 1, 0, Common::Ack::kTag, 0x9cb015);
  return CZuError::Success();
}

}  // namespace

// A known requestTag whose messages carry other tags matches none of the middle branches and falls
// through to the last test, which refuses it as unsupported with error 22. A new procedure
// therefore needs its branch above that test.
CZuError ExecuteAppMgrSP(uint32_t requestTag, const WQMessageBase& request,
                         WQMessageBase& response) {
  if (requestTag == kSubclientsReqTag) {
    CZuError err = ListSubclients(request, response);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  if (requestTag == Indexing::LiveUpdatesArchFileInfoReq::kTag &&
      request.getTagID() == requestTag &&
      response.getTagID() == Indexing::LiveUpdatesArchFileInfoResp::kTag) {
    CZuError err = LiveLogsArchFiles(request, response);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  if (requestTag == Indexing::SetIdxDbStatusForCheckPoint::kTag &&
      request.getTagID() == requestTag && response.getTagID() == Common::Ack::kTag) {
    CZuError err = RecordCheckpointStatuses(request, response);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  if ((requestTag == kCheckpointTag || requestTag == kRunningTag) &&
      request.getTagID() == requestTag && response.getTagID() == requestTag) {
    // The running jobs request reuses its own message type for the answer, as the checkpoint query
    // does, which is why one condition covers both.
    CZuError err = requestTag == kCheckpointTag ? AnswerCheckpointDetails(request, response)
                                                : AnswerRunningJobs(response);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  // What gets past this test is a transaction update answered by an index database info message;
  // the rest of the function handles that one case.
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
    // Names are checked record by record, so the records ahead of a nameless one have already been
    // written to the store when the error returns.
    if (record.backupSet.empty() || record.dbName.empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Index database record without a name");
    // Each transaction is stored and then read back, so the answer reports what the store holds
    // for the database and not simply the number that was sent in.
    err = store->SetCommittedTransaction(record.backupSet, record.dbName, record.transactionId,
                                         false);
    bool found = false;
    SiteCommittedTransaction row;
    if (!err.IsError()) err = store->GetCommittedTransaction(record.backupSet, record.dbName, found, row);
    if (err.IsError()) return err.Push(FX_HERE);
    // A database for which the store returns no row is missing from the answer. The known mark
    // travels as 1 or 0.
    if (found)
      answers.push_back({record.backupSet, record.dbName, row.transactionId, row.known ? 1 : 0});
  }
  WriteIndexDbInfoList(response, answers);
  return CZuError::Success();
}

}  // namespace I2::Utils
