// The dispatch table: every accepted tag, sent by a peer over loopback to
// the service in this process. For each: where the request is queued (pool,
// key, processor) or that it is handled on the callback thread, what is
// acknowledged from the callback thread, what the processor answers while
// the request's owner is not built, and that the host's stop-idle function
// runs once per message. Records and messages are freed exactly once (the
// address sanitizer build checks it).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "request_messages.h"
#include "service/request_processors.h"
#include "service_fixture.h"

namespace svctest {
namespace {

using I2::SvcPool;
using Make = std::function<std::unique_ptr<WQMessageBase>()>;

// The table fills these fields by position, so a new or moved field must be matched in each row. A
// row that stops after replyTag leaves answer null.
struct Row {
  const char* name;
  Make make;
  // Compared by address with the queued item's body, so it must be the very function the
  // dispatcher queues. When it is null, Check skips the whole queue branch, and the row's pool,
  // key and ackTag are not compared.
  TxThreadPool::WorkBody processor;  // null: handled on the callback thread
  SvcPool pool;
  // nullopt expects an item queued without a key. The five stream rows share the key of
  // "stream-A", and the two recon rows that of "db-1".
  std::optional<uint64_t> key;
  uint32_t ackTag;    // acknowledged from the callback thread; 0: not
  uint32_t replyTag;  // what reaches the peer afterwards; 0: nothing
  // Text the reply of a built owner carries; null: refused as not supported.
  const char* answer = nullptr;
};

// The factory builds a default message with no field set. That is why some expected answers quote
// an empty name, such as "Invalid backup set []".
template <class Message>
Make Plain() {
  return [] { return std::make_unique<Message>(); };
}
// Both values come back in the table: 77 in the commit row's "Unable to find handler for JobId
// 77", and "stream-A" in the queue key built by KeyOf.
Make Stream(uint32_t tag) {
  return [tag] { return StreamRequest(tag, 77, "stream-A"); };
}

class DispatchTableTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // With true the work is recorded in queue_ instead of being run by a pool, which lets Check
    // look at an item before it runs. The wrapper is needed because an ASSERT inside a helper only
    // leaves that helper.
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  void Check(const Row& row) {
    SCOPED_TRACE(row.name);
    // The service and its counter live on through all rows, so only the difference over this row
    // means anything.
    const int stopsBefore = StopIdleCalls();
    std::unique_ptr<WQMessageBase> request = row.make();
    const uint32_t requestTag = request->getTagID();
    Send(*request);
    if (row.processor != nullptr) {
      // The request arrives on another thread, so the item may not be there yet when Send returns.
      // Taking it without this wait would race with the dispatch.
      ASSERT_TRUE(queue_.WaitForItems(1));
      QueuedItem item = queue_.Take();
      EXPECT_EQ(item.pool, row.pool);
      EXPECT_EQ(item.key, row.key);
      EXPECT_EQ(item.body, row.processor);
      if (row.ackTag != 0) {
        // Read before the body runs: at this point the processor has done nothing, so the message
        // can only come from the callback thread. It also keeps the acknowledgement out of the
        // replies counted below.
        std::unique_ptr<WQMessageBase> ack = Receive();
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->getTagID(), row.ackTag) << ack->getTagName();
      }
      // Runs the processor here, on the test's thread. The argument is left to the processor;
      // freeing it here as well would be a double free.
      item.body(item.arg);
    }
    std::vector<std::unique_ptr<WQMessageBase>> replies = Drain();
    // The one expected item was taken above. For a row without a processor this also shows that
    // nothing was queued at all.
    EXPECT_EQ(queue_.Size(), 0u) << "queued more than one item";
    if (row.replyTag == 0) {
      // The streamed text is evaluated only when the expectation fails, so front() is not reached
      // on an empty vector.
      EXPECT_TRUE(replies.empty()) << replies.front()->getTagName();
    } else {
      // Has to be fatal, since front() on an empty vector is undefined.
      ASSERT_EQ(replies.size(), 1u);
      const WQMessageBase& reply = *replies.front();
      EXPECT_EQ(reply.getTagID(), row.replyTag) << reply.getTagName();
      // Covers the rows whose reply has the request's own tag, "log in cache" and "rollover". The
      // whole text must match, and answer is not consulted.
      if (reply.getTagID() == requestTag) {
        EXPECT_EQ(reply.AsString(), request->AsString()) << "sent back changed";
      } else if (row.answer != nullptr) {
        EXPECT_NE(reply.AsString().find(row.answer), std::string::npos) << reply.AsString();
      } else if (row.replyTag != Indexing::TransferStatusResp::kTag &&
                 row.replyTag != Indexing::IdxLiveTransacationInfoForDbResp::kTag) {
        // Reached by the two archive rows and "send logs". The two tags excluded above answer with
        // a response of their own kind, so only their tag is checked.
        EXPECT_TRUE(IsRefusal(reply));
      }
    }
    // Two, not one, because the probe is a message of its own and passes through the same callback
    // as the request.
    EXPECT_EQ(StopIdleCalls() - stopsBefore, 2) << "the request and the probe re-arm once each";
  }
};

// One service and one peer connection serve all rows in table order, so whatever a row leaves
// behind is met by the next one.
TEST_F(DispatchTableTest, EveryAcceptedTagIsRoutedAcknowledgedAndAnswered) {
  using namespace Indexing;
  const uint64_t streamKey = KeyOf("stream-A");
  const uint64_t dbKey = KeyOf("db-1");
  const Row rows[] = {
      {"begin stream", Stream(BeginStreamReq::kTag), I2::ProcessBeginStreamReq, SvcPool::kGeneral,
       streamKey, BeginStreamAck::kTag, 0},
      {"log file", Stream(HandleLogFileReq::kTag), I2::ProcessHandleLogFileReq, SvcPool::kGeneral,
       streamKey, HandleLogFileAck::kTag, 0},
      {"log items", Stream(HandleLogItemsReq::kTag), I2::ProcessHandleLogItemsReq,
       SvcPool::kGeneral, streamKey, Common::Ack::kTag, 0},
      {"end stream", Stream(EndStreamReq::kTag), I2::ProcessEndStreamReq, SvcPool::kGeneral,
       streamKey, EndStreamAck::kTag, 0},
      {"commit items", Stream(CommitItemsReq::kTag), I2::ProcessCommitItemsReq, SvcPool::kGeneral,
       streamKey, 0, CommitItemsAck::kTag, "Unable to find handler for JobId 77"},
      {"archive request", [] { return ArchiveRequest(501, true); }, I2::ProcessSilentArchiving,
       SvcPool::kGeneral, std::nullopt, 0, Common::Ack::kTag},
      {"batch archive", Plain<JobManager::ArchiveIndexParamList>(),
       I2::ProcessSilentBatchArchivingReq, SvcPool::kGeneral, std::nullopt, 0, Common::Ack::kTag},
      {"valid streams", Plain<FetchValidStreamsReq>(), I2::ProcessFetchstreamsReq,
       SvcPool::kGeneral, std::nullopt, 0, FetchValidStreamsResp::kTag, "Invalid backup set []"},
      {"files for streams", Plain<FetchFilesforStreamsReq>(), I2::ProcessFetchFilesReq,
       SvcPool::kGeneral, std::nullopt, 0, 0},
      {"transfer file", Plain<TransferFileReq>(), I2::ProcessTransferFileReq, SvcPool::kGeneral,
       std::nullopt, 0, 0},
      {"transfer status", Plain<TransferStatusReq>(), I2::ProcessTransferStatusReq,
       SvcPool::kGeneral, std::nullopt, 0, TransferStatusResp::kTag},
      {"fetch and push", [] { return FetchAndPush("db-1", "group-1", -1); },
       I2::ProcessFetchLogsAndPushReq, SvcPool::kRecon, dbKey, 0, 0},
      {"send logs", [] { return SendLogs("db-1", "group-1"); }, I2::ProcessSendIdxLogsReq,
       SvcPool::kRecon, dbKey, 0, IdxLogsStatus::kTag},
      {"playback done", Plain<JobPlaybackDone>(), I2::ProcessJobPlaybackDoneReq,
       SvcPool::kGeneral, std::nullopt, 0, 0},
      {"cache cleanup", Plain<IndexCacheCleanupReq>(), I2::ProcessCleanupReq, SvcPool::kGeneral,
       std::nullopt, 0, 0},
      // A job without a log directory in this cache gets no answer.
      {"job commit", Plain<DoJobCommitReq>(), I2::ProcessDoJobCommitReq, SvcPool::kGeneral,
       std::nullopt, 0, 0},
      {"log in cache", Plain<CheckLogInCacheReq>(), I2::CheckLogInCache, SvcPool::kGeneral,
       std::nullopt, 0, CheckLogInCacheReq::kTag},
      {"clear session", Plain<ClearIndexServerSessionReq>(), I2::ClearIndexServerSession,
       SvcPool::kGeneral, std::nullopt, 0, 0},
      // A request without names is refused before anything is read.
      {"collect reports", [] { return Collect(true, 0); }, I2::ProcessCollectReportsReq,
       SvcPool::kGeneral, std::nullopt, 0, CollectIdxLegacyResp::kTag, "Invalid client name []"},
      {"collect maintenance", [] { return Collect(true, 1); }, I2::ProcessCollectMaintenanceReq,
       SvcPool::kGeneral, std::nullopt, 0, CollectIdxLegacyResp::kTag, "Invalid client name []"},
      {"collect database", [] { return Collect(false, 0); }, I2::ProcessCollectDatabaseReq,
       SvcPool::kGeneral, std::nullopt, 0, CollectIdxDatabaseResp::kTag, "Invalid client name []"},
      {"collect live logs", [] { return Collect(false, 1); }, I2::ProcessCollectLiveLogsReq,
       SvcPool::kGeneral, std::nullopt, 0, CollectIdxDatabaseResp::kTag, "Invalid client name []"},
      {"collect file cache", [] { return Collect(false, 2); }, I2::ProcessCollectRFCReq,
       SvcPool::kGeneral, std::nullopt, 0, CollectIdxDatabaseResp::kTag, "Invalid client name []"},
      {"anomaly check", Plain<AnomalyCheckReq>(), I2::ProcessAnomalyCheckReq, SvcPool::kGeneral,
       std::nullopt, 0, 0},
      {"load metrics", Plain<CalculateLoadMetricsReq>(), I2::ProcessCalculateLoadMetricsReq,
       SvcPool::kGeneral, std::nullopt, 0, CalculateLoadMetricsResp::kTag, ""},
      {"statistics", Plain<GetIdxDbStatisticsReq>(), I2::ProcessGetIdxDbStatistics,
       SvcPool::kGeneral, std::nullopt, 0, GetIdxDbStatisticsResp::kTag, "Unknown client []"},
      // Unsigned: refused as tampered with.
      {"secured browse", Plain<databrowse::SecuredBrowseRequest>(), nullptr, SvcPool::kGeneral,
       std::nullopt, 0, databrowse::BrowseResponse::kTag, "errorCode=\"30\""},
      // Neither names a database: the transaction manager refuses them.
      {"browse erase", [] { return Browse(13); }, nullptr, SvcPool::kGeneral, std::nullopt, 0,
       databrowse::BrowseResponse::kTag, "There were error in applying the erase operation"},
      {"browse other", [] { return Browse(5); }, nullptr, SvcPool::kGeneral, std::nullopt, 0, 0},
      {"live update", Plain<IdxLiveUpdateReq>(), nullptr, SvcPool::kGeneral, std::nullopt, 0,
       databrowse::BrowseResponse::kTag, "There were error in applying live update operation"},
      {"transaction complete", Plain<TransactionComplete>(), nullptr, SvcPool::kGeneral,
       std::nullopt, 0, 0},
      {"latest transaction", Plain<IdxLiveTransacationInfoForDbReq>(), nullptr,
       SvcPool::kGeneral, std::nullopt, 0, IdxLiveTransacationInfoForDbResp::kTag},
      {"rollover", Plain<RolloverLiveLogs>(), nullptr, SvcPool::kGeneral, std::nullopt, 0,
       RolloverLiveLogs::kTag},
  };
  // Stops at the first fatal failure, because an item or reply left over from a broken row would
  // be taken for the next row's.
  for (const Row& row : rows) ASSERT_NO_FATAL_FAILURE(Check(row));
  EXPECT_EQ(service_->GetArchiversRunning(), 0u) << "the archive run leaves the set";
}

}  // namespace
}  // namespace svctest
