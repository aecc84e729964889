// The analytics and statistics processors: the job-statistics anomaly
// check, the load metrics and the statistics of one index database, each
// run by the process-wide analytics client. A failure is logged whole; the
// reply carries its code and cause only.
#include <string>

#include "appmgr/platform_info.h"
#include "common/config_keys.h"
#include "common/logging.h"
#include "indexclient/idx_analytics.h"
#include "messages/message_classes.h"
#include "service/request_frame.h"
#include "service/request_processors.h"

namespace I2 {

namespace {

constexpr uint32_t kErrorTextHash = 0xc4d208;

}  // namespace

// Sends no reply: the outcome goes to the log alone, and the return value is null whether the
// check succeeded or not.
void* ProcessAnomalyCheckReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log, 0)) return nullptr;
  RequestSession& session = frame.Session();
  // Acquired before the check, so a request whose session cannot be had starts no work. Release is
  // reached only after a successful Acquire.
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LM_LOG(log, 0, "Failed to acquire session. Error [%s]", acquired.AsString().c_str());
    return nullptr;
  }
  CZuError checked = IdxAnalytics::Instance().JobStatsAnomalyDetection();
  if (checked.IsError())
    LM_LOG(log, 0, "Failed in anomaly check process. Error [%s]", checked.AsString().c_str());
  else
    LM_LOG(log, 0, "Anomaly check request processed successfully!");
  (void)session.Release();
  return nullptr;
}

// Unlike the anomaly check, this one answers its caller: the same reply object goes out with an
// error set in it on failure and without one on success.
void* ProcessCalculateLoadMetricsReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log, 0)) return nullptr;
  Indexing::CalculateLoadMetricsResp reply;
  RequestSession& session = frame.Session();
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LM_LOG(log, 0, "Failed to acquire session. Error [%s]", acquired.AsString().c_str());
    return nullptr;
  }
  CZuError computed = IdxAnalytics::Instance().CalculateLoadMetrics();
  if (computed.IsError()) {
    SetShortError(reply, reply.getTagID(), computed);
    LM_LOG(log, -1, "Calculate load metrics failed. Error: [%s]!", computed.AsString().c_str());
  }
  // Sent after a failed calculation too, so that the requester learns of it; a failed send is
  // logged and the session is released all the same.
  CZuError sent = session.Send(&reply);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send reponse for calculate load metrics. Error [%s]",
           sent.AsString().c_str());
  (void)session.Release();
  return nullptr;
}

// Ends in one of three ways: an unknown client, a client with its index server disabled, or
// statistics collected. The branches nest instead of returning early, so that each of them reaches
// the one Send and Release at the end.
void* ProcessGetIdxDbStatistics(void* arg) {
  constexpr uint32_t kRequestTag = Indexing::GetIdxDbStatisticsReq::kTag;
  constexpr uint32_t kReplyTag = Indexing::GetIdxDbStatisticsResp::kTag;
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  RequestSession& session = frame.Session();
  if (session.Acquire().IsError()) return nullptr;
  Indexing::GetIdxDbStatisticsResp reply;
  const WQMessageBase& request = frame.Message();
  const std::string client = request.getstring(1, 1, kRequestTag, 0xb304f6);
  TXPlatformInfo registry;
  std::string host;
  // Starts at 0 because the result of getRegInt is dropped: if the read leaves it alone, the
  // client counts as enabled.
  int disabled = 0;
  // Only a client the site knows names a registry section.
  if (!registry.getClientHostNameMangled(client, host)) {
    reply.setstring(1, 1, "Unknown client [" + client + "]", kReplyTag, kErrorTextHash);
  } else {
    (void)registry.getRegInt("~Machines\\" + client, CONFIGID_DISABLE_INDEX_SERVER, &disabled);
    // Any value but 0 stops here, before IdxAnalytics is called, and the reply carries the reason
    // as text.
    if (disabled != 0) {
      reply.setint64(3, 6, 0, kReplyTag, 0x5e8699);
      reply.setstring(1, 1, "Catalog Migration is running", kReplyTag, kErrorTextHash);
    } else {
      // Refers to the statistics object inside the reply, so StatCollectForIndex fills in place
      // what Send later carries. The cast below is unchecked and relies on the module and number
      // given here being those of IdxDbStatistics; change them together.
      WQMessageBase*& stats = reply.getObjectAccessor(true, true, 2, 5, kReplyTag, 0x8ac49f,
                                                      Indexing::IdxDbStatistics::kModule,
                                                      Indexing::IdxDbStatistics::kNumber);
      CZuError collected = IdxAnalytics::Instance().StatCollectForIndex(
          request.getstring(3, 9, kRequestTag, 0xe8cdc9),
          request.getstring(2, 5, kRequestTag, 0x9f6a84),
          static_cast<Indexing::IdxDbStatistics&>(*stats));
      // The error is added to a reply that already holds the statistics object, which is not taken
      // out again.
      if (collected.IsError()) {
        LM_LOG(log, -1, "Statistics of index database [%s] failed. Error: [%s]",
               request.getstring(2, 5, kRequestTag, 0x9f6a84).c_str(),
               collected.AsString().c_str());
        SetShortError(reply, kReplyTag, collected);
      }
    }
  }
  (void)session.Send(&reply);
  (void)session.Release();
  return nullptr;
}

}  // namespace I2
