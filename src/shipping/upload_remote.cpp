// Delivery of a queue's oldest file to the log manager of another machine:
// the file is announced with Indexing::TransferFileReq, sent with the
// session's file put when the answer asks for it, and taken off the queue;
// the delivery that empties a complete queue ends it, after an
// Indexing::TransferComplete when the queue asks for one.
#include <chrono>
#include <cstring>
#include <memory>

#include "common/logging.h"
#include "network/filexfer_request.h"
#include "network/tx_network.h"
#include "shipping/upload_messages.h"
#include "shipping/uploads_handler.h"

namespace I2 {

// A session taken from the connection pool for one delivery. Every way out
// gives it back; a session in the middle of an exchange is aborted first, so
// the pool drops it instead of handing it to the next delivery.
class UploadsHandler::PooledSession {
 public:
  // Keeps its own copies of host and service, so the session is released under the same names it
  // was taken with. Nothing is held until the pool fills Slot().
  PooledSession(NetworkUtils::OdsNetPoP& pool, const ConnectionParam& connection)
      : pool_(pool), host_(connection.targetHost), service_(connection.serviceName) {}
  ~PooledSession() { GiveBack(); }
  PooledSession(const PooledSession&) = delete;
  PooledSession& operator=(const PooledSession&) = delete;

  CTxNetwork*& Slot() { return session_; }
  // May be called repeatedly: the pointer is cleared after the first release, so the destructor
  // does nothing after an explicit call. A session given by the requester is never put in the slot
  // and so never reaches the pool from here.
  void GiveBack() {
    if (session_ == nullptr) return;
    CZuError err = pool_.ReleaseSession(session_, host_, service_);
    session_ = nullptr;
    if (err.IsError()) {
      Utils::DbgLogger log;
      LM_LOG(log, 1, "%s", err.AsString().c_str());
    }
  }
  void AbortAndGiveBack() {
    if (session_ != nullptr) session_->AbortConnection();
    GiveBack();
  }

 private:
  NetworkUtils::OdsNetPoP& pool_;
  std::string host_;
  std::string service_;
  CTxNetwork* session_ = nullptr;  // null: nothing taken from the pool
};

namespace {

unsigned long long RemoteHandleUll(UploadHandle_t handle) { return static_cast<unsigned long long>(handle); }

// Copies text into a NUL-terminated field of the transfer record; false when
// it does not fit.
template <size_t N>
bool CopyField(char (&field)[N], const std::string& text) {
  // Needs one byte for the terminator: a field of 8 takes at most 7 characters. A longer text
  // leaves the field untouched rather than cut short.
  if (text.size() >= N) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Ends a delivery whose send, receive or file put failed. A requester's session that is dead takes
// its queue with it; otherwise the pooled session goes back and the queue waits for the retry
// loop, its file still at the front. It takes the entry lock itself, so the caller must not rely
// on holding it.
CZuError UploadsHandler::OnExchangeFailure(UploadEntry* entry, CTxNetwork* session,
                                           PooledSession& pooled, const CZuError& stepError) {
  Utils::DbgLogger log;
  std::string streamName;
  uint64_t jobId = 0;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    streamName = UploadMessages::StreamName(entry->streamInfo);
    jobId = UploadMessages::JobId(entry->streamInfo);
  }
  CZuError err = stepError;
  // Asked before the session is given back, because after that it belongs to the pool and must not
  // be touched.
  const bool good = session->IsConnectionGood();
  if (!good && entry->connection.useGivenSession) {
    // The requester's own session has ended: nothing more can reach it.
    static_cast<void>(DestroyQueue(entry, true));
    return err.Push(FX_HERE);
  }
  if (good) {
    // The connection still works but the exchange stopped halfway; reused as it is, it could hand
    // a late answer to the next delivery.
    pooled.AbortAndGiveBack();
    // Replaces the step's own error, which the caller has already logged.
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Resubmitted");
  } else {
    pooled.GiveBack();  // the pool drops a session that is no longer good
    err.Push(FX_HERE);
  }
  LM_LOG_JOB(log, 0, jobId, "Pushing Stream [%s] to Retry Queue ", streamName.c_str());
  static_cast<void>(SubmitForRetry(entry));
  return err;
}

// Delivers at most one file per call. The file is copied from the front of the list and removed
// only after the exchange succeeds, so a failure leaves it first in line. The lock is dropped
// during network calls, so nothing else may take files off the front meanwhile.
CZuError UploadsHandler::UploadToRemoteLM(UploadEntry* entry) {
  if (entry == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Null Entry");
  Utils::DbgLogger log;
  const ConnectionParam& connection = entry->connection;
  const int timeout = settings_.connTimeoutSecs;

  Indexing::TransferFileReq request;
  UploadFileInfo file(Indexing::LOG_FILE_TYPE_INDEX_LOG, std::string());
  std::string streamName;
  uint64_t jobId = 0;
  bool completionOnly = false;  // an empty complete queue: only its completion is sent
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    streamName = UploadMessages::StreamName(entry->streamInfo);
    // A queue that is complete but holds no file skips the whole file exchange below and goes
    // straight to the closing step.
    completionOnly = entry->files.empty() && entry->complete && CompletionOnly(*entry);
    if (entry->files.empty() && !completionOnly) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Empty queue for stream [%s], handle [ %llu ]",
                                     streamName.c_str(), RemoteHandleUll(entry->ownHandle));
    }
    jobId = UploadMessages::JobId(entry->streamInfo);
    if (!completionOnly) {
      file = entry->files.front();
      // Filled under the lock because the stream information and engine types are guarded by it;
      // the request is then sent without the lock.
      UploadMessages::FillTransferFileReq(request, file.type, file.name, entry->streamInfo,
                                          entry->engineTypes);
    }
  }
  LM_LOG_JOB(log, 3, jobId, "Transferring file [%s] from Directory [%s]", file.name.c_str(),
             entry->sourceDir.c_str());

  PooledSession pooled(connectionPool_, connection);
  CTxNetwork* session = connection.network;
  if (!connection.useGivenSession) {
    NetworkUtils::NET_POOL_STATUS status = NetworkUtils::NET_POOL_STATUS_USABLE;
    static_cast<void>(connectionPool_.GetStatus(connection.targetHost, connection.serviceName,
                                                status));
    {
      TxCriticalSectionLock entryGuard(&entry->lock);
      entry->connectionStatus = status;
    }
    // A target known to be down is not tried. The caller gets the result of queueing for retry,
    // not an error about the target.
    if (status == NetworkUtils::NET_POOL_STATUS_UNAVAILABLE) return SubmitForRetry(entry);
    CZuError err = connectionPool_.GetSession(pooled.Slot(), connection.targetHost,
                                              connection.serviceName, connection.clientName);
    if (err.IsError()) {
      LM_LOG_JOB(log, -1, jobId, "Failed to get session,err [%s] , connection [%s]",
                 err.AsString().c_str(), connection.ToString().c_str());
      return SubmitForRetry(entry);
    }
    session = pooled.Slot();
  } else if (session == nullptr) {
    // A queue bound to the requester's session has no other way to its target, so retrying could
    // not help.
    static_cast<void>(DestroyQueue(entry, true));
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No session given for stream [%s]",
                                   streamName.c_str());
  }

  if (!completionOnly) {
    bool timedOut = false;
    CZuError err = session->SendXMLMessage(&request, 0, timeout, timedOut);
    if (err.IsError() || timedOut) {
      // A timeout can come with a successful error object; without this the failure would be
      // returned as success.
      if (!err.IsError()) err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Timed out");
      LM_LOG_JOB(log, -1, jobId, "Failed to send transfer request,err [%s]",
                 err.AsString().c_str());
      return OnExchangeFailure(entry, session, pooled, err);
    }

    WQMessageBase* received = nullptr;
    err = session->ReceiveXMLMessage(nullptr, received, nullptr, 0, timeout, timedOut);
    // Takes ownership at once, so the message is freed on every way out, including a failed
    // receive.
    std::unique_ptr<WQMessageBase> answer(received);
    // Checked only when something arrived in time, so an earlier error is not overwritten.
    // ReadTransferFileResp relies on the class being right.
    if (!err.IsError() && !timedOut &&
        (answer == nullptr || answer->getTagID() != Indexing::TransferFileResp::kTag)) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unexpected answer [%s] to a transfer request",
                                    answer == nullptr ? "none" : answer->getTagName().c_str());
    }
    if (err.IsError() || timedOut) {
      if (!err.IsError()) err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Timed out");
      LM_LOG_JOB(log, -1, jobId, "Failed to receive transfer ack,err [%s]", err.AsString().c_str());
      return OnExchangeFailure(entry, session, pooled, err);
    }

    const UploadMessages::TransferAnswer said = UploadMessages::ReadTransferFileResp(*answer);
    answer.reset();
    if (said.refused) {
      // A refusal is a failure: the queue keeps the file and tries again later.
      LM_LOG_JOB(log, -1, jobId, "Received error in transfer file ack,err [%s]",
                 said.errorText.c_str());
      // The refusal completed the exchange, so the session is in step and goes back without an
      // abort, unlike in OnExchangeFailure.
      pooled.GiveBack();
      LM_LOG_JOB(log, 0, jobId, "Pushing Stream [%s] to Retry Queue ", streamName.c_str());
      static_cast<void>(SubmitForRetry(entry));
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Received error in transfer file ack,err [%s]",
                                     said.errorText.c_str());
    }

    // When the receiver does not ask for the file, the put is skipped and the file still counts as
    // delivered below.
    if (said.fileNeeded) {
      if (Stopping()) {
        LM_LOG_JOB(log, 0, jobId, "Service Shut down detected, Destroying the queue and exiting");
        pooled.AbortAndGiveBack();  // the receiver waits for a file that will not come
        static_cast<void>(DestroyQueue(entry, true));
        return CZuError::Success();
      }
      txsFilexferRequest record;
      // The record's fields have a fixed size. A name that does not fit takes the same failure
      // path as a failed put, since the receiver is already waiting for the file.
      if (!CopyField(record.fileName, file.name) || !CopyField(record.destPath, entry->destinationDir)) {
        err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "File name or destination too long for a transfer");
      } else {
        record.option1 = 1;
        record.transferOption = 16;
        const runtime::TimePoint start = runtime::GetClock().Now();
        err = session->PutFileRequest(entry->sourceDir, record, timeout, timedOut);
        if (!err.IsError()) {
          // The duration is in seconds as a double, so 0.25 is logged as 250 ms.
          const std::chrono::duration<double> taken = runtime::GetClock().Now() - start;
          LM_LOG_JOB(log, 5, jobId, "Uploaded file [%s], Directory [%s] Time taken [%f] ms",
                     file.name.c_str(), entry->sourceDir.c_str(), taken.count() * 1000.0);
        }
      }
      if (err.IsError()) {
        LM_LOG_JOB(log, -1, jobId, "Failed to send file [%s] from dir [%s] ,err [%s]",
                   file.name.c_str(), entry->sourceDir.c_str(), err.AsString().c_str());
        return OnExchangeFailure(entry, session, pooled, err);
      }
    }
    LM_LOG_JOB(log, 2, jobId, "Successfully uploaded file [%s] from Directory [%s]",
               file.name.c_str(), entry->sourceDir.c_str());
  }

  bool ended = false;
  Indexing::TransferComplete completion;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    // Looked at again because the lock was free during the exchange: a queue removed meanwhile is
    // left alone, and a completion-only pass sent no file to take off.
    if (!entry->removed && !entry->files.empty() && !completionOnly) {
      entry->files.pop_front();
      entry->Delivered();
    }
    // Judged after the removal, with the current state. The last file of a complete queue ends it;
    // if the producer has not finished, or more files are listed, the queue stays for a later
    // delivery.
    ended = !entry->removed && entry->files.empty() && entry->complete;
    if (ended && entry->sendCompletion) {
      // Only built here; the send may block for up to 120 seconds and so happens after the lock is
      // released.
      UploadMessages::FillTransferComplete(completion, entry->streamInfo);
    }
  }
  if (ended) {
    if (entry->sendCompletion) {
      bool completionTimedOut = false;
      CZuError sent = session->SendXMLMessage(&completion, 0, 120, completionTimedOut);
      // A lost completion is only logged: the files are already delivered, and the queue ends all
      // the same.
      if (sent.IsError() || completionTimedOut) {
        LM_LOG_JOB(log, 0, jobId, "Failed to send Transfer Completed Message");
      }
    }
    // The completion was the last use of the session. When the queue goes on, the destructor gives
    // the session back instead.
    pooled.GiveBack();
    static_cast<void>(DestroyQueue(entry, false));
  }
  return CZuError::Success();
}

}  // namespace I2
