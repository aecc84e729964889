// The collection processors: each hands its request to its collector
// (I2::DatabaseFetcher, I2::LegacyFetcher) with the session the request came
// on; when the collection fails it answers with the failure reply of the
// request's family (the error's short text and the collection's flags, read
// on this thread right after the call). A successful collection has already
// answered and sent its archive. A request from a machine that is not a
// server of the site is logged and answered with nothing.
#include <string>

#include "common/logging.h"
#include "fetch/database_fetcher.h"
#include "fetch/legacy_fetcher.h"
#include "messages/message_classes.h"
#include "service/message_fields.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "service/requester_trust.h"

namespace I2 {

namespace {

constexpr uint32_t kCollectFlagsHash = 0xcfee87;
constexpr uint64_t kNotFoundFlag = 0x2;

struct Texts {
  const char* notFound;  // level 0
  const char* failed;    // level -1
};

using DatabaseCollect = CZuError (DatabaseFetcher::*)(Indexing::CollectIdxDatabaseReq&,
                                                      CTxNetwork*);
using LegacyCollect = CZuError (LegacyFetcher::*)(Indexing::CollectIdxLegacyReq&, CTxNetwork*);

// The frame every collection processor shares. collect runs the collection
// and, on failure, fills the failure reply and the flags it carries.
template <class Collect>
void* RunCollection(void* arg, const Texts& texts, Collect collect) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log) || !FromSiteServer(log, frame.Record())) return nullptr;
  RequestSession& session = frame.Session();
  if (session.Acquire().IsError()) return nullptr;
  std::unique_ptr<WQMessageBase> reply;
  uint64_t flags = 0;
  if (collect(frame.Message(), session.Get(), reply, flags)) {
    (void)session.Send(reply.get());
    if ((flags & kNotFoundFlag) != 0)
      LM_LOG(log, 0, "%s", texts.notFound);
    else
      LM_LOG(log, -1, "%s", texts.failed);
  }
  (void)session.Release();
  return nullptr;
}

void* RunDatabaseCollection(void* arg, const Texts& texts, DatabaseCollect operation) {
  return RunCollection(arg, texts, [operation](WQMessageBase& message, CTxNetwork* session,
                                               std::unique_ptr<WQMessageBase>& reply,
                                               uint64_t& flags) {
    DatabaseFetcher& fetcher = DatabaseFetcher::Instance();
    CZuError err =
        (fetcher.*operation)(static_cast<Indexing::CollectIdxDatabaseReq&>(message), session);
    if (!err.IsError()) return false;
    flags = fetcher.GetFlags();
    constexpr uint32_t kTag = Indexing::CollectIdxDatabaseResp::kTag;
    reply = std::make_unique<Indexing::CollectIdxDatabaseResp>();
    SetShortError(*reply, kTag, err);
    reply->setint64(2, 5, static_cast<int64_t>(flags), kTag, kCollectFlagsHash);
    return true;
  });
}

void* RunLegacyCollection(void* arg, const Texts& texts, LegacyCollect operation) {
  return RunCollection(arg, texts, [operation](WQMessageBase& message, CTxNetwork* session,
                                               std::unique_ptr<WQMessageBase>& reply,
                                               uint64_t& flags) {
    LegacyFetcher& fetcher = LegacyFetcher::Instance();
    CZuError err =
        (fetcher.*operation)(static_cast<Indexing::CollectIdxLegacyReq&>(message), session);
    if (!err.IsError()) return false;
    flags = fetcher.GetFlags();
    constexpr uint32_t kTag = Indexing::CollectIdxLegacyResp::kTag;
    reply = std::make_unique<Indexing::CollectIdxLegacyResp>();
    reply->setint64(1, 1, static_cast<uint32_t>(fields::CollectType(message)), kTag, 0x368f3a);
    SetShortError(*reply, kTag, err, 2);
    reply->setint64(3, 6, static_cast<int64_t>(flags), kTag, kCollectFlagsHash);
    return true;
  });
}

}  // namespace

void* ProcessCollectReportsReq(void* arg) {
  return RunLegacyCollection(
      arg, {"Reports not found in cache, ignoring collect request", "Failed to collect reports!"},
      &LegacyFetcher::CollectReports);
}

void* ProcessCollectMaintenanceReq(void* arg) {
  return RunLegacyCollection(arg,
                             {"Maintenance data not foun in cache, ignoring collect request",
                              "Failed to collect maintenance data!"},
                             &LegacyFetcher::CollectMaintenance);
}

void* ProcessCollectDatabaseReq(void* arg) {
  return RunDatabaseCollection(
      arg, {"Database not found in cache, ignoring collect request.", "Failed to collect database!"},
      &DatabaseFetcher::CollectDatabase);
}

void* ProcessCollectLiveLogsReq(void* arg) {
  return RunDatabaseCollection(
      arg, {"Live logs not found in cache, ignoring collect request.", "Failed to collect live logs!"},
      &DatabaseFetcher::CollectLiveLogs);
}

void* ProcessCollectRFCReq(void* arg) {
  return RunDatabaseCollection(
      arg, {"RFC not found in cache, ignoring collect request.", "Failed to collect RFC!"},
      &DatabaseFetcher::CollectRFC);
}

}  // namespace I2
