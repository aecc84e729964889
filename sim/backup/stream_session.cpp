/*
 * Builds the requests of one backup stream, sends them to a log manager over a single connection
 * and checks the class of each answer. Connect has to succeed first: while session_ is null,
 * requests fail with error 22. One StreamInfo from MakeStreamInfo serves the requests that carry
 * the full description, while LogItems and CommitItems name the stream by job id and stream name.
 * Requests other than the commit go through Exchange, which takes a single message as the answer;
 * CommitItems has its own loop because progress messages can precede its acknowledgement.
 */
#include "stream_session.h"

#include "common/names.h"
#include "network/tx_network.h"

namespace simbackup {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
// Goes with the StreamInfo object in BeginStream, LogFile, EndStream and JobCommit alike.
constexpr uint32_t kStreamInfoHash = 0xc4684e;
// Limit of a connection and of an acknowledgement, in seconds.
constexpr int kConnectSecs = 60;
// Given to the send and to the receive separately, so one Exchange can take up to 240 seconds.
// CommitItems uses it for its send only.
constexpr int kAnswerSecs = 120;

}  // namespace

Indexing::StreamInfo MakeStreamInfo(const StreamIdentity& stream, const Database& db) {
  Indexing::StreamInfo info;
  // The setter takes a signed value, so a job id of 2^63 or more goes in as a negative number.
  info.setint64(1, 1, static_cast<int64_t>(stream.jobId), kStreamTag, 0x9a9b8);
  info.setint64(3, 3, stream.flags, kStreamTag, 0xb8521);
  info.setint64(4, 4, stream.appType, kStreamTag, 0xad84fb);
  info.setstring(5, 5, stream.altDbName, kStreamTag, 0xa7102a);
  info.setstring(6, 9, stream.backupSet, kStreamTag, 0xe8cdc9);
  IdxMetadata::IdxDbInfo database;
  constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;
  database.setstring(1, 1, db.name, kDbTag, 0x74597c);
  database.setstring(2, 5, db.secondId, kDbTag, 0xb81ac0);
  database.setstring(3, 9, db.thirdId, kDbTag, 0xa582d8);
  // The database is a nested object: its own fields are set under kDbTag, but it is attached under
  // the tag of the StreamInfo that holds it.
  info.setObjectAccessor(database, 7, 13, kStreamTag, 0x2c764c);
  info.setstring(8, 14, stream.streamName, kStreamTag, 0xbf78bb);
  info.setint64(10, 19, stream.hubgroupId, kStreamTag, 0xabf829);
  info.setstring(11, 20, stream.clientName, kStreamTag, 0xb304f6);
  return info;
}

// Constructor and destructor are defined here because the header only forward-declares CTxNetwork,
// and unique_ptr needs the complete type to delete it.
StreamSession::StreamSession() = default;
StreamSession::~StreamSession() {
  if (session_ != nullptr) (void)session_->Disconnect();
}

CZuError StreamSession::Connect(const std::string& lmClient) {
  session_ = std::make_unique<CTxNetwork>();
  CZuError err = session_->Connect(lmClient, I2::LM_SVC_NAME, kConnectSecs);
  if (err.IsError()) {
    // Dropping the session makes later requests report "Not connected" and keeps the destructor
    // from disconnecting a connection that was never made.
    session_.reset();
    return err.Push(FX_HERE, "Failed to reach the log manager of [%s]", lmClient.c_str());
  }
  return CZuError::Success();
}

CZuError StreamSession::Exchange(WQMessageBase& request, uint32_t answerTag) {
  if (session_ == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not connected");
  bool timedOut = false;
  CZuError err = session_->SendXMLMessage(&request, 0, kAnswerSecs, timedOut);
  WQMessageBase* received = nullptr;
  // Skipped when the send failed, so received stays null and the send's error is the one reported
  // below.
  if (!err.IsError()) err = session_->ReceiveXMLMessage(nullptr, received, nullptr, 0, kAnswerSecs, timedOut);
  // Takes ownership before the error check, so a received message is freed on every return path.
  std::unique_ptr<WQMessageBase> answer(received);
  if (err.IsError()) return err.Push(FX_HERE, "No answer to [%s]", request.getTagName().c_str());
  // Only the class is compared; the content of the answer is not read. The null test comes first
  // because getTagID needs an object.
  if (answer == nullptr || answer->getTagID() != answerTag) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unexpected answer [%s] to [%s]",
                                   answer == nullptr ? "none" : answer->getTagName().c_str(),
                                   request.getTagName().c_str());
  }
  return CZuError::Success();
}

CZuError StreamSession::BeginStream(const Indexing::StreamInfo& info, bool skipLoggingClient) {
  Indexing::BeginStreamReq request;
  constexpr uint32_t kTag = Indexing::BeginStreamReq::kTag;
  request.setObjectAccessor(info, 1, 1, kTag, kStreamInfoHash);
  request.setint64(2, 2, skipLoggingClient ? 1 : 0, kTag, 0xf5aefd);
  return Exchange(request, Indexing::BeginStreamAck::kTag);
}

CZuError StreamSession::LogFile(const Indexing::StreamInfo& info, const std::string& path) {
  Indexing::HandleLogFileReq request;
  constexpr uint32_t kTag = Indexing::HandleLogFileReq::kTag;
  request.setObjectAccessor(info, 1, 1, kTag, kStreamInfoHash);
  request.setstring(2, 2, path, kTag, 0x57cae0);
  return Exchange(request, Indexing::HandleLogFileAck::kTag);
}

CZuError StreamSession::LogItems(uint64_t jobId, const std::string& streamName,
                                 const std::vector<Indexing::IdxCommand>& commands) {
  Indexing::HandleLogItemsReq request;
  constexpr uint32_t kTag = Indexing::HandleLogItemsReq::kTag;
  request.setint64(1, 1, static_cast<int64_t>(jobId), kTag, 0x9a9b8);
  request.setstring(2, 2, streamName, kTag, 0xbf78bb);
  Indexing::IdxCommandList list;
  // setlistobject wants a vector of the base class, so the WQMessageBase part of each command is
  // copied, in order. An empty commands still sends a request, with an empty list.
  const std::vector<WQMessageBase> items(commands.begin(), commands.end());
  list.setlistobject(1, 1, &items, Indexing::IdxCommandList::kTag, 0x160a88);
  request.setObjectAccessor(list, 3, 6, kTag, 0xae78f8);
  return Exchange(request, Common::Ack::kTag);
}

CZuError StreamSession::CommitItems(uint64_t jobId, const std::string& streamName,
                                    int64_t progressInterval, int waitSecs,
                                    CommitAnswer& answer) {
  if (session_ == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not connected");
  Indexing::CommitItemsReq request;
  constexpr uint32_t kTag = Indexing::CommitItemsReq::kTag;
  request.setint64(1, 1, static_cast<int64_t>(jobId), kTag, 0x9a9b8);
  request.setstring(2, 2, streamName, kTag, 0xbf78bb);
  request.setint64(3, 6, progressInterval, kTag, 0x84e410);
  bool timedOut = false;
  CZuError err = session_->SendXMLMessage(&request, 0, kAnswerSecs, timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  // Each receive gets the full waitSecs again, so the limit is on the silence between messages,
  // not on the whole commit. With waitSecs 10, progress after 8 and 16 seconds and the
  // acknowledgement after 24 still succeeds.
  for (;;) {
    WQMessageBase* received = nullptr;
    err = session_->ReceiveXMLMessage(nullptr, received, nullptr, 0, waitSecs, timedOut);
    std::unique_ptr<WQMessageBase> message(received);
    if (err.IsError()) return err.Push(FX_HERE, "No answer to the commit of [%s]", streamName.c_str());
    if (message->getTagID() == Indexing::pendingItems::kTag) {
      // Adds to what answer already holds, so pass a fresh one for each commit. Progress of 500
      // and then 200 pending items leaves progressMessages at 2 and pendingCounts as 500, 200.
      ++answer.progressMessages;
      answer.pendingCounts.push_back(
          message->getint64(1, Indexing::pendingItems::kTag, 0x358fda));
      continue;
    }
    if (message->getTagID() != Indexing::CommitItemsAck::kTag) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unexpected answer [%s] to a commit",
                                     message->getTagName().c_str());
    }
    // Success here means only that the acknowledgement came; the caller must also look at
    // errorText to learn whether the items were committed.
    answer.errorText = message->getstring(1, 1, Indexing::CommitItemsAck::kTag, 0xc4d208);
    return CZuError::Success();
  }
}

CZuError StreamSession::EndStream(const Indexing::StreamInfo& info) {
  Indexing::EndStreamReq request;
  request.setObjectAccessor(info, 1, 1, Indexing::EndStreamReq::kTag, kStreamInfoHash);
  return Exchange(request, Indexing::EndStreamAck::kTag);
}

CZuError StreamSession::JobCommit(const Indexing::StreamInfo& info,
                                  const Indexing::JobCommit& commit) {
  Indexing::DoJobCommitReq request;
  constexpr uint32_t kTag = Indexing::DoJobCommitReq::kTag;
  request.setObjectAccessor(info, 1, 1, kTag, kStreamInfoHash);
  request.setObjectAccessor(commit, 2, 2, kTag, 0xbf2f54);
  // LogItems accepts this same acknowledgement class, so the tag does not tell which request was
  // answered; sending one request at a time does.
  return Exchange(request, Common::Ack::kTag);
}

}  // namespace simbackup
