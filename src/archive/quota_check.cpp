/*
 * Measures an application's data with an aggregate browse, submits the size through a stored
 * procedure and fails the job when the answer says the quota is exceeded. CheckFSQuotaLimit drives
 * this: SizeBrowse builds the request, SizeBrowseRespHandler gathers the size while the browse
 * runs, and a usage message carries it on. A step that cannot be carried out is logged and ends
 * the check with success, so only an exceeded quota returns an error. Separately, BuildFailJob
 * fills a message about one job, and SendFailJobToIndexServers sends a given message once per
 * engine type.
 */
#include "archive/quota_check.h"

#include <memory>
#include <string>

#include "appmgr/execute_sp.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "common/config_keys.h"
#include "common/db_keys.h"
#include "indexutils/config_loader.h"
#include "jobclient/bkp_job_client.h"
#include "messages/catalogue.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

namespace {

constexpr uint32_t kBrowseRequestTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kBrowseResponseTag = databrowse::BrowseResponse::kTag;
constexpr uint32_t kUsageTag = App::FSQuotaUsage::kTag;
constexpr uint32_t kFailJobTag = Indexing::FailJob::kTag;
constexpr int64_t kDataResponse = 0;
constexpr int64_t kBrowseComplete = 5;
// This is the code in the stored procedure's answer. The two error numbers after it are what the
// caller of CheckFSQuotaLimit sees, so the values must not be exchanged.
constexpr int64_t kQuotaExceeded = 2;
constexpr int kQuotaExceededError = 22;
constexpr int kUnableToFailError = 1001;
constexpr int kDefaultWaitSecs = 60;

// Application types whose paths start at "/".
bool BrowsesFromSlash(int32_t appType) {
  switch (appType) {
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 29:
    case 36:
    case 38:
    case 63:
    case 64:
    case 74:
      return true;
    default:
      return false;
  }
}

// The "BackupSetSize" browse of the subclient with application id appId.
databrowse::BrowseRequest SizeBrowse(JobManager::ArchiveIndexParam& request, int appId) {
  databrowse::BrowseRequest browse;
  TxEntities::GenericEntity entity;
  entity.setint64(5, 11, appId, TxEntities::GenericEntity::kTag, 0xa4b486);
  entity.setint64(17, 39, request.getint64(27, JobManager::ArchiveIndexParam::kTag, 0xe7344a),
                  TxEntities::GenericEntity::kTag, 0xe7344a);
  entity.setint64(1, 1, ArchiveRequest::HubgroupId(request), TxEntities::GenericEntity::kTag,
                  0x10e449);
  browse.setObjectAccessor(entity, 3, 3, kBrowseRequestTag, 0x9de3e3);

  databrowse::BrowseOptions options;
  options.setint64(2, 2, 1, databrowse::BrowseOptions::kTag, WQFieldNameHash("browseOptionD"));
  options.setint64(48, 48, 1, databrowse::BrowseOptions::kTag, 0x5bc8ed);
  options.setint64(44, 44, 0, databrowse::BrowseOptions::kTag, 0xe39a13);
  browse.setObjectAccessor(options, 7, 7, kBrowseRequestTag, 0x86869e);

  databrowse::BrowsePath path;
  path.setstring(1, 1, BrowsesFromSlash(ArchiveRequest::AppType(request)) ? "/" : "\\",
                 databrowse::BrowsePath::kTag, 0x346425);
  const std::vector<WQMessageBase> paths{path};
  browse.setlistobject(4, 4, &paths, kBrowseRequestTag, 0x5820ee);

  databrowse::BrowseTimeRange range;
  range.setint64(2, 2, 0, databrowse::BrowseTimeRange::kTag, 0xcff997);
  range.setint64(1, 1, 0, databrowse::BrowseTimeRange::kTag, 0x361fe8);
  browse.setObjectAccessor(range, 6, 6, kBrowseRequestTag, 0x6fae70);

  databrowse::BrowseMode mode;
  mode.setint64(1, 1, 2, databrowse::BrowseMode::kTag, 0x3339a3);
  browse.setObjectAccessor(mode, 8, 8, kBrowseRequestTag, 0x3339a3);

  // The wait goes into the request in three forms: a step of 5, the number of steps and the whole
  // time. The preset 60 gives 12 steps. A setting of 62 also gives 12, since the division drops
  // the remainder, while the whole time stays 62; a setting below 5 gives 0 steps.
  int wait = kDefaultWaitSecs;
  (void)Utils::ConfigLoader().GetProperty(CONFIGID_LOGMANAGER_QUOTA_CHECK_WAITTIME_SECS, "", wait);
  databrowse::BrowseAdvancedOptions advanced;
  advanced.setint64(7, 9, 5, databrowse::BrowseAdvancedOptions::kTag,
                    WQFieldNameHash("browseWaitStep"));
  advanced.setint64(8, 10, wait / 5, databrowse::BrowseAdvancedOptions::kTag,
                    WQFieldNameHash("browseWaitSlices"));
  advanced.setint64(9, 12, wait, databrowse::BrowseAdvancedOptions::kTag, 0xbef743);
  browse.setObjectAccessor(advanced, 11, 11, kBrowseRequestTag, 0x19066b);

  databrowse::Query query;
  query.setstring(2, 2, "BackupSetSize", databrowse::Query::kTag, WQFieldNameHash("queryName"));
  query.setint64(1, 1, 1, databrowse::Query::kTag, WQFieldNameHash("queryKind"));
  // One query with one aggregate is sent, which fits the handler: it reads only the first entry of
  // the result list.
  databrowse::QueryAggregateSpec aggregate;
  aggregate.setint64(1, 1, 3, databrowse::QueryAggregateSpec::kTag,
                     WQFieldNameHash("aggregateKind"));
  aggregate.setint64(2, 2, 5, databrowse::QueryAggregateSpec::kTag,
                     WQFieldNameHash("aggregateField"));
  query.setObjectAccessor(aggregate, 4, 4, databrowse::Query::kTag,
                          WQFieldNameHash("queryAggregate"));
  const std::vector<WQMessageBase> queries{query};
  browse.setlistobject(12, 12, &queries, kBrowseRequestTag, WQFieldNameHash("queries"));
  return browse;
}

}  // namespace

// Returns 1 on each path, so a null message, a message with another tag or a data response without
// results is passed over, not reported as an error. Value and validity come from different
// messages: a data response fills size_, and the completion message sets sizeFound_.
int SizeBrowseRespHandler::processResp(WQMessageBase* message) {
  if (message == nullptr || message->getTagID() != kBrowseResponseTag) return 1;
  Utils::DbgLogger logger;
  LM_LOG(logger, 3, " Response [%s]", message->AsString().c_str());
  const int64_t type = message->getint64(1, kBrowseResponseTag, 0xaaf72a);
  if (type == kDataResponse) {
    const uint32_t resultHash = WQFieldNameHash("sizeResult");
    // Presence is tested before the nested list is fetched, so a data response without a result
    // leaves an earlier size_ in place.
    if (!message->isSet(6, kBrowseResponseTag, resultHash)) return 1;
    WQMessageBase* results = message->getObjectAccessor(
        true, false, 6, 9, kBrowseResponseTag, resultHash, databrowse::AggregateResultList::kModule,
        databrowse::AggregateResultList::kNumber);
    if (results == nullptr) return 1;
    std::vector<WQMessageBase>& list =
        results->getlistobject(2, 2, databrowse::AggregateResultList::kTag,
                               WQFieldNameHash("aggregateResults"), true);
    // Assigned, not added: if several data responses carry a value, the last one counts.
    if (!list.empty())
      size_ = list.front().getint64(1, databrowse::AggregateResult::kTag,
                                    WQFieldNameHash("aggregateValue"));
  } else if (type == kBrowseComplete) {
    // Depends on the completion message alone. A browse that completes with an empty result list
    // leaves size_ untouched, and the quota check still goes ahead with it.
    sizeFound_ = true;
  }
  return 1;
}

CZuError Archiver::CheckFSQuotaLimit(JobManager::ArchiveIndexParam& request, int appId,
                                     TXBkpJobClient* jobClient, EvEvent&) {
  // A null jobClient is accepted: the log lines then show job 0, and an exceeded quota ends in
  // error 1001 because there is nobody to notify.
  const long long jobId = jobClient == nullptr ? 0 : jobClient->getJobId();
  // Starts at 0, so the check stays off when the setting is absent; a nonzero value turns it on.
  int enabled = 0;
  (void)Utils::ConfigLoader().GetProperty(CONFIGID_ENABLE_ARCHIVE_INDEX_QUOTA_CHECK, "", enabled);
  if (enabled == 0) {
    LM_LOG_JOB(logger_, 1, jobId,
               "Quota checks are disabled at Archive Index. To enable set registry under "
               "Indexing ENABLE_ARCHIVE_INDEX_QUOTA_CHECK 1");
    return CZuError::Success();
  }
  LM_LOG_JOB(logger_, 3, jobId, "Applying quota checks for job");

  const databrowse::BrowseRequest browse = SizeBrowse(request, appId);
  // The browse client is given the handler's address, so the handler must live through Browse.
  // Declared first, it is also destroyed after the client.
  SizeBrowseRespHandler handler;
  IdxBrowseClient client;
  client.SetQuitFlagChecker(quitChecker_);
  const int init = client.Initialize(browse, &handler, 2000, nullptr, nullptr);
  if (init != 0) {
    LM_LOG_JOB(logger_, 0, jobId,
               "Failed to initialize browse request  to determine the size of job [%lld] with "
               "error code [%d]. Quota check will be skipped.",
               jobId, init);
    return CZuError::Success();
  }
  // Failure is tested differently from Initialize above: there a nonzero value is an error, here
  // only a negative one. A positive result goes on to the sizeFound test.
  if (client.Browse(nullptr, nullptr) < 0) {
    LM_LOG_JOB(logger_, 0, jobId,
               "Failed to browse to determine the size of job [%lld]. Quota check will be "
               "skipped.",
               jobId);
    return CZuError::Success();
  }
  // Browse can return without an error although no completion message reached the handler. The
  // size might then be missing, so it is not submitted.
  if (!handler.sizeFound()) {
    LM_LOG_JOB(logger_, 0, jobId,
               "Failed to make quota checks for the job [%lld]. Quota checks will be skipped.",
               jobId);
    return CZuError::Success();
  }

  App::FSQuotaUsage usage;
  usage.setint64(2, 2, appId, kUsageTag, 0x8b7f1c);
  usage.setstring(7, 7, ArchiveRequest::DatabaseGroup(request), kUsageTag, 0xe8cdc9);
  usage.setint64(4, 4, handler.size(), kUsageTag, WQFieldNameHash("quotaUsageBytes"));
  usage.setint64(1, 1, 0, kUsageTag, WQFieldNameHash("quotaOperation"));
  usage.setint64(6, 6, 1, kUsageTag, WQFieldNameHash("quotaReportFlag"));
  std::string requestText;
  (void)usage.serialize(requestText, false);
  // The message carries the size undivided; only this log line divides it by 1048576, dropping the
  // remainder. A size of 5767168, which is 5.5 MB, is logged as 5.
  LM_LOG_JOB(logger_, 1, jobId, "Checking if current application size [%lld] MB is in quota limits",
             static_cast<long long>(handler.size() / 1048576));

  std::string responseText;
  if (App_ExecuteSP().executeStoredProcedure(kUsageTag, requestText, responseText, nullptr) != 0) {
    LM_LOG_JOB(logger_, 0, jobId,
               "Failed to update quota for the backup set for the job [%lld]. Quota checks will "
               "be skipped.",
               jobId);
    return CZuError::Success();
  }
  App::GenericEntityResponse answer;
  if (answer.unserialize(responseText) != 0) {
    LM_LOG_JOB(logger_, 0, jobId,
               "Failed to get response from update quota for the job [%lld]. Quota checks will be "
               "skipped.",
               jobId);
    return CZuError::Success();
  }
  // Only code 2 fails the job; an answer with a different code goes on to the success log below.
  if (answer.getint64(1, App::GenericEntityResponse::kTag, 0x9cb015) == kQuotaExceeded) {
    // Error 22 means the job manager accepted the job failure. With no client or a refused notice
    // the caller gets 1001 instead and can tell that the job has not been ended there.
    if (jobClient != nullptr && jobClient->complete(2, 2, 0, 0))
      return FXErrorUtil::ErrorErrNo(FX_HERE, kQuotaExceededError,
                                     "Failed the jobId since quota is exceeded");
    return FXErrorUtil::ErrorErrNo(FX_HERE, kUnableToFailError,
                                   "Unable to fail the jobId since quota is exceeded\n");
  }
  LM_LOG_JOB(logger_, 1, jobId, "Quota checks were successfull");
  return CZuError::Success();
}

// The database group fills both string fields, just as it fills both parts of the database id in
// SendFailJobToIndexServers. The hubgroup id is narrowed to 32 bits before it is stored.
Indexing::FailJob BuildFailJob(JobManager::ArchiveIndexParam& request, int64_t jobId,
                               uint32_t flags) {
  const std::string backupSet = ArchiveRequest::DatabaseGroup(request);
  Indexing::FailJob message;
  message.setint64(1, 1, static_cast<int32_t>(ArchiveRequest::HubgroupId(request)), kFailJobTag,
                   0xabf829);
  message.setint64(2, 2, jobId, kFailJobTag, 0x9a9b8);
  message.setint64(3, 3, flags, kFailJobTag, 0x53c81c);
  message.setstring(4, 4, backupSet, kFailJobTag, 0xb035e9);
  message.setstring(5, 8, backupSet, kFailJobTag, 0x2b2c07);
  message.setint64(6, 12, ArchiveRequest::AppType(request), kFailJobTag, 0xad84fb);
  return message;
}

// Sends the message once for each engine type of the first server entry. Send results are dropped,
// so a caller cannot learn from this function whether a message arrived.
void SendFailJobToIndexServers(JobManager::ArchiveIndexParam& request, WQMessageBase& message) {
  std::vector<WQMessageBase>& servers = ArchiveRequest::IdxServers(request);
  // Needed before servers.front() below, which is undefined on an empty vector; with no servers
  // listed nothing is sent.
  if (servers.empty()) return;
  const std::string backupSet = ArchiveRequest::DatabaseGroup(request);
  bool set = false;
  for (int engine : ArchiveRequest::EngineTypes(servers.front(), set))
    (void)TransactionMgr::Instance()->SendMessageToIndexServer(db_id_t(backupSet, backupSet),
                                                               message, engine);
}

}  // namespace I2
