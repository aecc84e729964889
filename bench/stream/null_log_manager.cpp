/*
 * Answers session requests inside the server's callback: a close notice with a disconnect reply,
 * everything else with an acknowledgement. On the stream road OnMessage also runs Begin or Hold
 * before the answer and PlayBack or End after it. Streams are keyed by session handle and grouped
 * by job id, and a session without a successful Begin is acknowledged but otherwise ignored.
 * PlayBack marks a stream unconfirmed, Hold writes the job's record while that mark stands, and
 * End clears it through Confirm before the record may go.
 */
#include "null_log_manager.h"

#include <utility>

#include "bench_site.h"
#include "foundation/file.h"
#include "shipping/held_records.h"
#include "shipping/stream_info_fields.h"

namespace benchstream {

namespace {

constexpr char kWho[] = "null log manager";
constexpr uint32_t kStreamInfoHash = 0xc4684e;
// Seconds the index server has to answer a close notice, as the real one
// gives it.
constexpr int kCloseAnswerSecs = 120;
// The real log manager's record form, in a folder of the null's own.
constexpr I2::HeldRecordKind kHeldJobs{"NullLmHeldJobLogs", "held-job-logs 1",
                                       "null held job-logs record"};

// The stream description a begin-stream or log-file request carries.
WQMessageBase* StreamInfoOf(WQMessageBase& request, uint32_t tag) {
  return request.getObjectAccessor(true, false, 1, 1, tag, kStreamInfoHash,
                                   Indexing::StreamInfo::kModule, Indexing::StreamInfo::kNumber);
}

}  // namespace

NullServer::NullServer(bool streamRoad, std::string indexClient)
    : streamRoad_(streamRoad),
      indexClient_(std::move(indexClient)),
      server_([this](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
        // The callback captures this and uses the stream maps, so server_ is the last member
        // declared: it is built after them and destroyed before them.
        OnMessage(server, handle, message);
        // Must follow OnMessage, because PlayBack still reads the request after it has been
        // answered.
        server->CleanXmlBuffer(message);
      }) {}

CZuError NullServer::Start(const std::string& client, const std::string& service) {
  return server_.Start(client, service);
}

void NullServer::Stop() {
  server_.Stop();
  // The callbacks use indexServer_ without a lock, so the server is stopped before the playback
  // session is taken down. Records still held stay on disk.
  if (indexServer_ && indexServer_->IsConnected()) static_cast<void>(indexServer_->Disconnect());
  indexServer_.reset();
}

void NullServer::OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
  const uint32_t tag = message->getTagID();
  if (!streamRoad_) {
    Answer(server, handle, message);
    return;
  }
  // As the real log manager: the hold is durable before the commit is
  // answered; the playback and the confirmation come after the answer.
  if (tag == Indexing::BeginStreamReq::kTag) Begin(handle, *message);
  if (tag == Indexing::CommitItemsReq::kTag) Hold(handle);
  Answer(server, handle, message);
  if (tag == Indexing::HandleLogFileReq::kTag) PlayBack(handle, *message);
  if (tag == Indexing::EndStreamReq::kTag) End(handle);
}

void NullServer::Answer(CTxNetworkServer* server, int64_t handle, const WQMessageBase* message) {
  CTxNetwork* session = nullptr;
  // Without an acquired session there is nothing to answer on and nothing to release; past this
  // point both branches must reach ReleaseSession.
  if (server->AcquireSession(handle, &session).IsError()) return;
  bool timedOut = false;
  const uint32_t tag = message->getTagID();
  if (tag == WQSession::CloseNotice::kTag) {
    static_cast<void>(session->ReplyDisconnect(30, timedOut));
  } else {
    std::unique_ptr<WQMessageBase> answer = AnswerTo(tag);
    static_cast<void>(session->SendXMLMessage(answer.get(), 0, 60, timedOut));
  }
  static_cast<void>(server->ReleaseSession(handle));
}

std::unique_ptr<WQMessageBase> NullServer::AnswerTo(uint32_t tag) const {
  if (streamRoad_) {
    if (tag == Indexing::BeginStreamReq::kTag) return std::make_unique<Indexing::BeginStreamAck>();
    if (tag == Indexing::HandleLogFileReq::kTag)
      return std::make_unique<Indexing::HandleLogFileAck>();
    if (tag == Indexing::CommitItemsReq::kTag) return std::make_unique<Indexing::CommitItemsAck>();
    if (tag == Indexing::EndStreamReq::kTag) return std::make_unique<Indexing::EndStreamAck>();
  }
  // Reached by every tag of the echo, and on the stream road by tags other than the four above.
  return std::make_unique<Common::Ack>();
}

void NullServer::Begin(int64_t handle, WQMessageBase& request) {
  WQMessageBase* info = StreamInfoOf(request, Indexing::BeginStreamReq::kTag);
  // No entry is made without a description, so later PlayBack, Hold and End calls for this handle
  // find no stream and return.
  if (info == nullptr) return;
  Stream& stream = streams_[handle];
  stream.jobId = I2::StreamFields::JobId(*info);
  // Collected now, while the request is at hand; Hold gets only the handle and publishes these
  // lines as they stand.
  stream.jobLines = {indexClient_,
                     I2::StreamFields::BackupSet(*info),
                     std::to_string(stream.jobId),
                     std::to_string(I2::StreamFields::AppType(*info)),
                     std::to_string(I2::StreamFields::JobAttribute(*info)),
                     I2::StreamFields::AltDbName(*info)};
  jobs_[stream.jobId].streams.insert(handle);
}

bool NullServer::Admit(Stream& stream, const std::string& path, std::string& name) {
  const size_t slash = path.rfind('/');
  // The path "/a/b/log1" gives the folder "/a/b", and a bare "log1" gives ".".
  const std::string folderPath = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  auto folder = stream.folders.find(folderPath);
  if (folder == stream.folders.end()) {
    Folder fresh;
    CZuError err = I2::ResolveLogFolder(folderPath, fresh.resolved);
    if (err.IsError()) {
      benchsupport::Fail(kWho, "log folder refused", err);
      return false;
    }
    // Only a folder that resolved is kept. A refused one is not remembered, so the next log in it
    // is resolved again. The key is the path as the request spells it, so two spellings of one
    // folder make two entries.
    fresh.held = I2::HeldFolder::Open(fresh.resolved);
    folder = stream.folders.emplace(folderPath, std::move(fresh)).first;
  }
  CZuError err = I2::AdmitLogFile(path, folder->second.resolved, folder->second.held, name);
  if (err.IsError()) {
    benchsupport::Fail(kWho, "log file refused", err);
    return false;
  }
  return true;
}

void NullServer::PlayBack(int64_t handle, WQMessageBase& logFileRequest) {
  constexpr uint32_t kRequestTag = Indexing::HandleLogFileReq::kTag;
  constexpr uint32_t kPlayTag = Indexing::PlayBackReq::kTag;
  auto stream = streams_.find(handle);
  WQMessageBase* info = StreamInfoOf(logFileRequest, kRequestTag);
  if (stream == streams_.end() || info == nullptr) return;
  const std::string path = logFileRequest.getstring(2, 2, kRequestTag, 0x57cae0);
  std::string name;
  if (!Admit(stream->second, path, name)) return;
  Indexing::PlayBackReq request;
  request.setstring(2, 2, path, kPlayTag, 0xdd3325);
  request.setObjectAccessor(*info, 3, 6, kPlayTag, kStreamInfoHash);
  request.setint64(1, 1, 0, kPlayTag, 0x28dad6);  // an action log of a backup stream
  CZuError err;
  // The session is opened by the first log that needs it, and again after Confirm or a failed send
  // has dropped it. With a session already open, err keeps its initial value and the send goes
  // ahead.
  if (!indexServer_) {
    indexServer_ = std::make_unique<CTxNetwork>();
    err = indexServer_->Connect(indexClient_, "IndexServer-1", 60);
  }
  bool timedOut = false;
  if (!err.IsError()) err = indexServer_->SendXMLMessage(&request, 0, 120, timedOut);
  // A timeout counts as a failure even when err holds none. Dropping the session makes the next
  // log connect afresh, and the stream's mark stays as earlier logs left it.
  if (err.IsError() || timedOut) {
    benchsupport::Fail(kWho, "playback send", err);
    indexServer_.reset();
    return;
  }
  stream->second.unconfirmed = true;
}

void NullServer::Hold(int64_t handle) {
  auto stream = streams_.find(handle);
  if (stream == streams_.end() || !stream->second.unconfirmed) return;
  Job& job = jobs_[stream->second.jobId];
  // The record belongs to the job, not the stream. If two streams of job 7 have both sent logs,
  // the first commit publishes it and the second returns here.
  if (!job.record.empty()) return;
  CZuError err = I2::HeldRecords::Publish(kHeldJobs, stream->second.jobLines, "", job.record);
  if (err.IsError()) benchsupport::Fail(kWho, "held job record", err);
}

void NullServer::End(int64_t handle) {
  auto stream = streams_.find(handle);
  if (stream == streams_.end()) return;
  // Confirm reports success only by clearing the mark in streams_, which is why it is read again
  // below, before the entry is erased.
  if (stream->second.unconfirmed) Confirm();
  const uint64_t jobId = stream->second.jobId;
  const bool confirmed = !stream->second.unconfirmed;
  streams_.erase(stream);
  auto job = jobs_.find(jobId);
  if (job == jobs_.end()) return;
  job->second.streams.erase(handle);
  // With streams 4 and 9 in a job, a confirmed end of 4 leaves {9} and returns here; a confirmed
  // end of 9 goes on to the record. An unconfirmed end leaves the record in place.
  if (!confirmed || !job->second.streams.empty()) return;
  // Empty when no commit came while logs were unconfirmed, so there is no file to delete.
  if (!job->second.record.empty()) {
    CZuError err = CZuFile::Delete(job->second.record, true);
    if (err.IsError()) benchsupport::Fail(kWho, "held job record", err);
  }
  jobs_.erase(job);
}

void NullServer::Confirm() {
  if (!indexServer_) return;
  CZuError err = indexServer_->DisconnectAnswered(kCloseAnswerSecs);
  // Dropped whether or not the close was answered, so the next PlayBack opens a new session.
  indexServer_.reset();
  if (err.IsError()) {
    benchsupport::Fail(kWho, "confirmation", err);
    return;
  }
  // One session carries every stream's logs, so one answered close covers them all. If streams 4
  // and 9 both sent logs, ending 4 clears both marks, and 9 needs no further confirmation unless
  // it sends more.
  for (auto& [handle, stream] : streams_) stream.unconfirmed = false;
}

}  // namespace benchstream
