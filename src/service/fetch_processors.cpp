// The processors of the rebuild road: an index server's fetch-and-push
// request and its playback-done notices, handed to the log fetcher. Either
// counts only from a machine the site lists as an index server of the
// database; others are logged and change nothing.
#include <memory>

#include "common/logging.h"
#include "fetch/fetch_fields.h"
#include "fetch/log_fetcher.h"
#include "network/tx_network.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"
#include "sitestore/site_store.h"

namespace I2 {

namespace {

using ull = unsigned long long;

// Whether client serves (dbGroup, dbName) for engineType (any engine type
// when negative) by the site's assignments.
bool IsIndexServerOf(const std::string& client, const std::string& dbGroup,
                     const std::string& dbName, int engineType) {
  std::shared_ptr<SiteStore> store;
  std::vector<SiteIndexServer> rows;
  if (SiteStore::Shared(store).IsError() || store->FindIndexServers(dbGroup, dbName, rows).IsError())
    return false;
  for (const SiteIndexServer& row : rows) {
    if (row.serverClient == client && (engineType < 0 || row.engineType == engineType)) return true;
  }
  return false;
}

bool FromIndexServer(Utils::DbgLogger& log, ProcessReqParam& record, const std::string& dbGroup,
                     const std::string& dbName, int engineType) {
  const std::string& client = record.sender;
  if (!client.empty() && IsIndexServerOf(client, dbGroup, dbName, engineType)) return true;
  LM_LOG(log, -1, "Refused [%s] for DB [%s:%s] from [%s]: not an index server of the database",
         record.message->getTagName().c_str(), dbGroup.c_str(), dbName.c_str(), client.c_str());
  return false;
}

}  // namespace

void* ProcessFetchLogsAndPushReq(void* arg) {
  Utils::DbgLogger log;
  std::unique_ptr<ProcessReqParam> record(static_cast<ProcessReqParam*>(arg));
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  auto& request = static_cast<Indexing::FetchLogsAndPushReq&>(*record->message);
  if (!FromIndexServer(log, *record, fetchfields::DbGroup(request), fetchfields::DbName(request),
                       fetchfields::EngineType(request)))
    return nullptr;
  CZuError err = LogFetcher::Instance()->HandleFetchLogsReq(request);
  if (err.IsError())
    LM_LOG(log, -1, "Failed to process Fetch Logs Request, err [%s]", err.AsString().c_str());
  return nullptr;
}

void* ProcessJobPlaybackDoneReq(void* arg) {
  Utils::DbgLogger log;
  std::unique_ptr<ProcessReqParam> record(static_cast<ProcessReqParam*>(arg));
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  auto& message = static_cast<Indexing::JobPlaybackDone&>(*record->message);
  if (!FromIndexServer(log, *record, fetchfields::DoneDbGroup(message),
                       fetchfields::DoneDbName(message), -1))
    return nullptr;
  CZuError err = LogFetcher::Instance()->HandlePlayBackComplete(message);
  if (err.IsError())
    LM_LOG(log, -1, "Failed to process PlayBack Complete Request, err [%s]", err.AsString().c_str());
  return nullptr;
}

}  // namespace I2
