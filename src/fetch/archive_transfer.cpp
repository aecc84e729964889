/*
 * Announces a finished archive on the caller's session and then asks that session to transfer the
 * file, as two separate calls that PackAndSend makes in that order. Nothing is kept between calls.
 * Text is measured before it is copied into the fixed-size transfer record, so an oversized name
 * ends in an error before the session is used.
 */
#include "archive_transfer.h"

#include <cerrno>
#include <cstring>

#include "network/filexfer_request.h"
#include "network/tx_network.h"

namespace I2::fetch {

namespace {

// One byte of the field stays free for the terminator. The same limit guards destPath, so that
// field must not be smaller than fileName.
constexpr size_t kRecordTextMax = sizeof(txsFilexferRequest::fileName) - 1;

}  // namespace

CZuError CheckRecordText(const char* what, const std::string& text) {
  if (text.size() <= kRecordTextMax) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s of %zu bytes is longer than %zu bytes", what,
                                 text.size(), kRecordTextMax);
}

CZuError SendResponse(CTxNetwork* session, WQMessageBase* message) {
  bool timedOut = false;
  CZuError err = session->SendXMLMessage(message, 0, kReplySecs, timedOut);
  // The session reports a timeout apart from its error, so a send without an error can still have
  // failed; an error already present is kept.
  if (!err.IsError() && timedOut)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "The response was not sent in time");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SendArchive(CTxNetwork* session, const std::string& directory, const std::string& name,
                     const std::string& destination) {
  CZuError err = CheckRecordText("Archive name", name);
  if (!err.IsError()) err = CheckRecordText("Destination", destination);
  if (err.IsError()) return err.Push(FX_HERE);
  txsFilexferRequest record;
  std::memcpy(record.fileName, name.data(), name.size());
  std::memcpy(record.destPath, destination.data(), destination.size());
  record.option1 = 1;
  record.transferOption = 1;
  bool timedOut = false;
  err = session->PutFileRequest(directory, record, kTransferStepSecs, timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2::fetch
