// The processors of the rebuild road: an index server's fetch-and-push
// request and its playback-done notices, handed to the log fetcher. Either
// counts only from a machine the site lists as an index server of the
// database; others are logged and change nothing.

#include "common/logging.h"
#include "fetch/fetch_fields.h"
#include "fetch/log_fetcher.h"
#include "network/tx_network.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "service/requester_trust.h"

namespace I2 {

void* ProcessFetchLogsAndPushReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  auto& request = static_cast<Indexing::FetchLogsAndPushReq&>(frame.Message());
  if (!FromIndexServerOf(log, frame.Record(), fetchfields::DbGroup(request), fetchfields::DbName(request),
                       fetchfields::EngineType(request)))
    return nullptr;
  CZuError err = LogFetcher::Instance()->HandleFetchLogsReq(request);
  if (err.IsError())
    LM_LOG(log, -1, "Failed to process Fetch Logs Request, err [%s]", err.AsString().c_str());
  return nullptr;
}

void* ProcessJobPlaybackDoneReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  auto& message = static_cast<Indexing::JobPlaybackDone&>(frame.Message());
  if (!FromIndexServerOf(log, frame.Record(), fetchfields::DoneDbGroup(message),
                       fetchfields::DoneDbName(message), -1))
    return nullptr;
  CZuError err = LogFetcher::Instance()->HandlePlayBackComplete(message);
  if (err.IsError())
    LM_LOG(log, -1, "Failed to process PlayBack Complete Request, err [%s]", err.AsString().c_str());
  return nullptr;
}

}  // namespace I2
