/*
 * Runs a backup through a remote file cache service on another host. Initialize launches the
 * service, attaches a session to it and asks it to open the cache; PerformBackup then sends an
 * order and waits for the outcome. Both go through Exchange, which sends a request, waits for the
 * answer in short slices and checks its tag. A non-zero code in an answer comes back as an error
 * carrying the service's own text.
 */
#include "indexclient/remote_file_cache_client.h"

#include <cerrno>
#include <chrono>

#include "indexclient/rfc_messages.h"
#include "messages/message_classes.h"
#include "network/answer_limit.h"
#include "network/ondemand_client.h"
#include "network/tx_network.h"
#include "runtime/clock.h"

namespace {

constexpr uint32_t kLaunch = WQSession::LaunchOnDemandServiceReq::kTag;
// These two equal kErrorCodeHash and kErrorMessageHash in rfc_messages.cpp: an Ack and an open
// answer carry code and text under the same hashes.
constexpr uint32_t kAckCodeHash = 0x9cb015;
constexpr uint32_t kAckTextHash = 0x9044d4;

}  // namespace

TxRemoteFileCacheClient::TxRemoteFileCacheClient() = default;

TxRemoteFileCacheClient::~TxRemoteFileCacheClient() {
  if (session_ != nullptr) (void)session_->Disconnect();
}

CZuError TxRemoteFileCacheClient::Initialize(const std::string& hostName,
                                             const std::string& database,
                                             uint32_t installationId, uint64_t jobId,
                                             int serverType, Indexing::RFCOpenMode openMode,
                                             Indexing::RFCInitParams& params) {
  if (session_ != nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The remote file cache client is open already");
  WQSession::LaunchOnDemandServiceReq launch;
  launch.setstring(1, 1, hostName, kLaunch, 0x681ef1);
  launch.setstring(2, 5, kServiceName, kLaunch, 0xaa704c);
  WQSession::LaunchOnDemandServiceDetails details;
  TXOnDemandSvcClient launcher;
  CZuError err = launcher.SubmitTask(launch, details);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to start [%s] on [%s]", kServiceName, hostName.c_str());
  auto session = std::make_unique<CTxNetwork>();
  err = launcher.Attach(details, *session);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to attach to [%s] on [%s]", kServiceName, hostName.c_str());
  // Exchange works on session_, so the member has to be set before the open request goes out.
  session_ = std::move(session);

  RfcFields::OpenRequest fields;
  fields.installationId = installationId;
  fields.database = database;
  fields.jobId = jobId;
  fields.serverType = serverType;
  fields.openMode = openMode;
  Indexing::RFCOpenCacheReq request;
  RfcFields::FillOpenRequest(request, fields, params);
  std::unique_ptr<WQMessageBase> answer;
  err = Exchange(request, Indexing::RFCOpenCacheResp::kTag, kSendSecs, answer);
  if (err.IsError()) return err.Push(FX_HERE);
  // The cast relies on Exchange having compared the answer's tag with that of RFCOpenCacheResp.
  auto& opened = static_cast<Indexing::RFCOpenCacheResp&>(*answer);
  const int64_t code = RfcFields::OpenAnswerCode(opened);
  if (code != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, static_cast<int>(code),
                                   "The remote file cache of [%s] was not opened: %s",
                                   database.c_str(), RfcFields::OpenAnswerText(opened).c_str());
  }
  // Only the previous archive file's id is taken from the answer; the caller's other parameters
  // are not overwritten with the service's.
  Indexing::RFCInitParams filled = RfcFields::OpenAnswerParams(opened);
  RfcFields::SetPreviousAfile(params, RfcFields::PreviousAfile(filled));
  return CZuError::Success();
}

CZuError TxRemoteFileCacheClient::PerformBackup(const std::string& commandLine,
                                                Indexing::RFCBackupReq& order) {
  if (session_ == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The remote file cache client is not open");
  Indexing::RFCPerformBackupReq request;
  RfcFields::FillBackupRequest(request, commandLine, order);
  std::unique_ptr<WQMessageBase> answer;
  CZuError err = Exchange(request, Common::Ack::kTag, kOutcomeSecs, answer);
  if (err.IsError()) return err.Push(FX_HERE, "The remote file cache backup has no outcome");
  const int64_t code = answer->getint64(1, Common::Ack::kTag, kAckCodeHash);
  // Zero is success. The text goes through "%s", so a percent sign in it is not read as a format.
  if (code != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, static_cast<int>(code), "%s",
                                   answer->getstring(2, 2, Common::Ack::kTag, kAckTextHash).c_str());
  }
  return CZuError::Success();
}

// Needs session_ to be set, which both callers in this file see to. On success answer is not null
// and has the tag answerTag.
CZuError TxRemoteFileCacheClient::Exchange(WQMessageBase& request, uint32_t answerTag,
                                           int answerSecs, std::unique_ptr<WQMessageBase>& answer) {
  bool timedOut = false;
  CZuError err =
      session_->SendXMLMessage(&request, 0, netlimits::AnswerLimitSecs(kSendSecs), timedOut);
  // A send can report a timeout without an error; that becomes ETIMEDOUT here, since waiting for
  // an answer would be pointless.
  if (!err.IsError() && timedOut)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "The send of [%s] timed out",
                                  request.getTagName().c_str());
  if (err.IsError()) return err.Push(FX_HERE);
  // The answer in one-second slices, so that a quit is seen within one.
  const runtime::TimePoint end = netlimits::AnswerDeadlineAfter(answerSecs);
  for (;;) {
    // Looked at before the time left, so a quit gives EINTR even when the deadline has passed as
    // well.
    if (quit_.ShouldQuit())
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINTR, "Quit while waiting for the answer to [%s]",
                                     request.getTagName().c_str());
    const runtime::Duration left = end - runtime::GetClock().Now();
    if (left <= runtime::Duration::zero())
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "No answer to [%s] within %d seconds",
                                     request.getTagName().c_str(), answerSecs);
    // Rounding up keeps the last fraction from becoming a wait of zero seconds: 0.3 seconds left
    // gives 1, and so does 5 seconds left. The wait can therefore run up to a second past the
    // deadline.
    const int slice = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(
        std::min<runtime::Duration>(left, std::chrono::seconds(1))).count());
    WQMessageBase* got = nullptr;
    bool sliceTimedOut = false;
    err = session_->ReceiveXMLMessage(nullptr, got, nullptr, 0, slice, sliceTimedOut);
    answer.reset(got);
    if (!err.IsError() && answer != nullptr) break;
    // Only a slice that timed out goes round again, with or without an error from the receive.
    // Another error, or a receive that ends early with no message, ends the exchange at once.
    if (!sliceTimedOut) {
      if (err.IsError()) return err.Push(FX_HERE, "The session to the server ended");
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "The session gave no message");
    }
  }
  if (answer->getTagID() != answerTag)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unexpected answer [%s] to [%s]",
                                   answer->getTagName().c_str(), request.getTagName().c_str());
  return CZuError::Success();
}
