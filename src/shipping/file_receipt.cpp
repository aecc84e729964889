#include "shipping/file_receipt.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "common/logging.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "runtime/clock.h"
#include "shipping/directory_turns.h"
#include "shipping/log_file_type.h"
#include "shipping/pending_playback_retry.h"
#include "shipping/pending_playbacks.h"
#include "shipping/playback_handoff.h"
#include "shipping/receipt_target.h"

namespace I2 {

namespace {

constexpr int kTransferSecs = 1800;
constexpr int kSendSecs = 120;

CZuError Failed(const char* text) { return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", text); }

// Ends the receipt's hold on its pending-playback record when it goes.
class RecordHold {
 public:
  explicit RecordHold(std::string filePath) : filePath_(std::move(filePath)) {}
  ~RecordHold() { PendingPlaybacks::Instance().Release(filePath_); }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;
  // The transfer did not put the file in place: its record is of no use,
  // unless another transfer of the file did.
  void Forget() {
    bool inPlace = false;
    if (CZuPath::Exists(filePath_, inPlace).IsError() || inPlace) return;
    static_cast<void>(PendingPlaybacks::Instance().Forget(filePath_, filePath_));
  }

 private:
  std::string filePath_;
};

// Reads the sender's transfer record and receives the file into dir.
CZuError ReceiveFile(CTxNetwork* session, const ReceiptTarget& target, RecordHold& hold) {
  Utils::DbgLogger log;
  const std::string& fileName = target.fileName;
  const std::string& dir = target.dir;
  const std::string clientName =
      target.info.getstring(11, 20, Indexing::StreamInfo::kTag, 0xb304f6);
  LM_LOG(log, 5, "Receiving file [%s]", target.path.c_str());
  txsFilexferRequest record;
  CZuError err = Utils::ReceiveIndexUploadRequest(session, record, kTransferSecs);
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to receive complete upload request, err [%s]",
           err.AsString().c_str());
    hold.Forget();
    return err.Push(FX_HERE);
  }
  // The sender's destination must lie in this machine's cache; the file
  // itself goes to the directory derived from the stream, where it was
  // looked for.
  record.destPath[sizeof record.destPath - 1] = '\0';
  std::string translated;
  if (record.destPath[0] != '\0')
    err = Utils::TranslateIndexCacheNetworkMacro(record.destPath, clientName, translated);
  if (!err.IsError() && std::strcmp(record.fileName, fileName.c_str()) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The transfer names file [%.200s], not [%s]",
                                  record.fileName, fileName.c_str());
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to translate index macro cache path, err [%s]",
           err.AsString().c_str());
    bool refusalTimedOut = false;
    static_cast<void>(
        session->PutFileResponse(false, record, clientName, kTransferSecs, refusalTimedOut));
    hold.Forget();
    return err.Push(FX_HERE);
  }
  if (dir.size() >= sizeof record.destPath) {
    err = Failed("The log directory does not fit a transfer record");
    LM_LOG(log, -1, "Failed to receive File [%s] at Directory [%s], err [%s]", fileName.c_str(),
           dir.c_str(), err.AsString().c_str());
    hold.Forget();
    return err;
  }
  std::memcpy(record.destPath, dir.c_str(), dir.size() + 1);
  bool timedOut = false;
  err = session->PutFileResponse(true, record, clientName, kTransferSecs, timedOut);
  if (err.IsError() || timedOut) {
    if (!err.IsError()) err = Failed("The file transfer timed out");
    LM_LOG(log, -1, "Failed to receive File [%s] at Directory [%s], err [%s]", fileName.c_str(),
           dir.c_str(), err.AsString().c_str());
    hold.Forget();
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

// A sender announces a log only once the one before is in place, and that
// one's receipt may not have reached its hand-off yet: the receipt of an
// earlier log of the directory whose file is in place is let go first. One
// whose file is still arriving (a stalled sender) is not waited for.
CZuError AwaitEarlierLogs(const ReceiptTarget& target, runtime::TimePoint deadline,
                          const Utils::QuitFlagChecker_t& quit) {
  PendingPlaybacks& records = PendingPlaybacks::Instance();
  for (const std::string& earlier : records.EarlierHeld(target.dir, target.path)) {
    bool inPlace = false;
    if (CZuPath::Exists(earlier, inPlace).IsError() || !inPlace) continue;
    CZuError err = records.AwaitRelease(earlier, deadline, quit);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace

CZuError ReceiveTransferredFile(CTxNetwork* session, WQMessageBase& request) {
  Utils::DbgLogger log;
  ReceiptTarget target;
  CZuError err = ResolveTarget(request, target);
  if (err.IsError()) return err.Push(FX_HERE);

  bool exists = false;
  if (target.fileType != Indexing::LOG_FILE_TYPE_JOB_COMMIT) {
    err = CZuPath::Exists(target.path, exists);
    if (err.IsError()) {
      LM_LOG(log, -1, "Failed to check existence of file [%s] at dir [%s], err [%s]",
             target.fileName.c_str(), target.dir.c_str(), err.AsString().c_str());
      return err.Push(FX_HERE);
    }
  }
  // Once answered for, the file is the sender's no more: its playback is
  // recorded first, so that it survives this service.
  err = PendingPlaybacks::Instance().Record(request, target);
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to record the playback of [%s], err [%s]", target.path.c_str(),
           err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  RecordHold hold(target.path);
  Indexing::TransferFileResp answer;
  answer.setint64(2, 5, exists ? 0 : 1, Indexing::TransferFileResp::kTag, 0x32326c);
  bool timedOut = false;
  err = session->SendXMLMessage(&answer, 0, kSendSecs, timedOut);
  if (err.IsError() || timedOut) {
    if (!err.IsError()) err = Failed("The answer timed out");
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", err.AsString().c_str());
    if (!exists) hold.Forget();
    return err.Push(FX_HERE);
  }
  if (!exists) {
    err = ReceiveFile(session, target, hold);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // The file is in place: its hand-off waits for the directory's turn. A
  // log already here is checked like a received one before it is played.
  const Utils::QuitFlagChecker_t quit = PendingPlaybackRetry::Instance().Quit();
  const runtime::TimePoint deadline = runtime::DeadlineAfter(std::chrono::seconds(kTransferSecs));
  err = AwaitEarlierLogs(target, deadline, quit);
  DirectoryTurn turn;
  if (!err.IsError())
    err = turn.Take(target.dir, std::max(deadline - runtime::GetClock().Now(), runtime::Duration{}),
                    quit);
  if (!err.IsError()) err = PlayDueFiles(target.dir, target.path, quit);
  if (err.IsError()) {
    LM_LOG(log, 0, "Playback of [%s] is left to the retry of pending playbacks: %s",
           target.path.c_str(), err.AsString().c_str());
  }
  return CZuError::Success();
}

}  // namespace I2
