// CTxNetwork: raw buffers to an agent library on another machine.
#include <cerrno>
#include <cstring>

#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "tx_network_impl.h"

using netimpl::Frame;
using netimpl::FrameType;
using netimpl::SessionCore;
using netimpl::Want;

namespace {

// A fixed-size field may be filled to its end without a NUL, so the length is bounded by the
// field: 8 characters in an 8-byte field give all 8.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// The library name doubles as the service name to connect to; the function name travels in the
// message sent afterwards. Each step runs only if the ones before it succeeded, so that every
// failure reaches the one block that records the last error. Connect and the send are each given
// the full timeoutSec.
CZuError CTxNetwork::Attach_RemoteDLL(const std::string& host, const txsExecuteRemoteDllType& dll,
                                      const char*, int timeoutSec) {
  const std::string library = Field(dll.libraryName, sizeof dll.libraryName);
  const std::string function = Field(dll.functionName, sizeof dll.functionName);
  CZuError err;
  if (host.empty() || library.empty() || function.empty()) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Host, library and entry are required");
  }
  if (!err.IsError()) err = Connect(host, library, timeoutSec);
  if (!err.IsError()) {
    SQLWex::RemoteDllAttach attach;
    const uint32_t tag = SQLWex::RemoteDllAttach::kTag;
    attach.setstring(1, 1, library, tag, WQFieldNameHash("dllLibrary"));
    attach.setstring(2, 2, function, tag, WQFieldNameHash("dllFunction"));
    bool timedOut = false;
    err = SendXMLMessage(&attach, 0, timeoutSec, timedOut);
  }
  if (err.IsError()) {
    std::lock_guard<std::mutex> guard(impl_->rawMu);
    impl_->lastErrorCode = FXErrorUtil::GetErrNo(err);
    impl_->lastErrorText = err.AsString(kErrorFormatShort);
    return err.Push(FX_HERE, "Attach to [%s] on [%s]", library.c_str(), host.c_str());
  }
  return err;
}

CZuError CTxNetwork::SendXDRMessage(unsigned long messageType, const txsDatabuf_v2* buffer, int,
                                    int timeoutSec) {
  std::shared_ptr<SessionCore> core = impl_->Core();
  CZuError err;
  if (buffer == nullptr) err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No buffer to send");
  if (!err.IsError() && !core) err = netimpl::NotConnected(FX_HERE);
  // The 5 bytes are the frame's type byte and the 4-byte message type, which the frame length also
  // counts. With a limit of 65536 the largest buffer is 65531 bytes. The earlier checks must come
  // first, as this one uses both buffer and core.
  if (!err.IsError() && buffer->bytes.size() + 5 > core->MaxFrameBytes()) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Buffer of %zu bytes is over the frame limit",
                                  buffer->bytes.size());
  }
  if (!err.IsError()) {
    std::string payload;
    // Writes the high byte first, with shifts of 24, 16, 8 and 0, so 0x0102 goes out as 00 00 01
    // 02. Only the low 32 bits of messageType travel.
    for (int shift = 24; shift >= 0; shift -= 8) {
      payload += static_cast<char>((static_cast<uint32_t>(messageType) >> shift) & 0xFF);
    }
    payload.append(reinterpret_cast<const char*>(buffer->bytes.data()), buffer->bytes.size());
    bool timedOut = false;
    err = core->Send(netimpl::MakeFrame(FrameType::kRawBuffer, payload),
                     netimpl::DeadlineFor(timeoutSec), timedOut);
  }
  if (err.IsError()) {
    std::lock_guard<std::mutex> guard(impl_->rawMu);
    impl_->lastErrorCode = FXErrorUtil::GetErrNo(err);
    impl_->lastErrorText = err.AsString(kErrorFormatShort);
  }
  return err;
}

// Receives one raw frame and holds it in peekedRaw until ReceiveXDRMessage takes it, so peeking
// again returns at once. The mutex is not held during the receive, which may last until the
// deadline, so the last error can be read meanwhile.
CZuError CTxNetwork::PeekDataFormat(int timeoutSec, bool& timedOut) {
  timedOut = false;
  {
    std::lock_guard<std::mutex> guard(impl_->rawMu);
    if (impl_->peekedRaw) return CZuError::Success();
  }
  std::shared_ptr<SessionCore> core = impl_->Core();
  CZuError err;
  Frame frame;
  if (!core) {
    err = netimpl::NotConnected(FX_HERE);
  } else {
    err = core->Receive(Want{Want::kRaw}, netimpl::DeadlineFor(timeoutSec), frame, timedOut);
  }
  std::lock_guard<std::mutex> guard(impl_->rawMu);
  if (err.IsError()) {
    // A timeout is recorded as ETIMEDOUT whatever number the error itself has.
    impl_->lastErrorCode = timedOut ? ETIMEDOUT : FXErrorUtil::GetErrNo(err);
    impl_->lastErrorText = err.AsString(kErrorFormatShort);
    return err;
  }
  impl_->peekedRaw = std::make_unique<Frame>(std::move(frame));
  return err;
}

CZuError CTxNetwork::ReceiveXDRMessage(unsigned long* messageType, txsDatabuf_v2* buffer, void*,
                                       int, int timeoutSec, bool& timedOut) {
  timedOut = false;
  if (buffer == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No buffer to receive into");
  // Returns at once if a frame was peeked earlier; otherwise this is where the waiting happens.
  CZuError err = PeekDataFormat(timeoutSec, timedOut);
  if (err.IsError()) return err;
  std::unique_ptr<Frame> frame;
  {
    std::lock_guard<std::mutex> guard(impl_->rawMu);
    frame = std::move(impl_->peekedRaw);
  }
  // Reading bytes 0 to 3 needs a payload of at least 4 bytes, the minimum that FrameReader::Check
  // sets for kRawBuffer. Unsigned bytes keep values of 0x80 and above from being sign-extended in
  // the shifts.
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame->payload.data());
  uint32_t type = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                  (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  if (messageType != nullptr) *messageType = type;
  // A payload of 7 bytes leaves 3 for the buffer; one of exactly 4 leaves it empty. Earlier
  // contents are replaced.
  buffer->bytes.assign(bytes + 4, bytes + frame->payload.size());
  return CZuError::Success();
}

void CTxNetwork::AbortConnection(const txsStatus& status, int) {
  {
    std::lock_guard<std::mutex> guard(impl_->rawMu);
    impl_->lastErrorCode = status.code;
  }
  // Called after the block above has released rawMu, which is not recursive, so the overload is
  // free to take it.
  AbortConnection();
}

// Reads under the mutex that the writers hold. A successful send or receive in the methods above
// does not reset the code, so check a call's own result first.
int CTxNetwork::GetLastErrorCode() const {
  std::lock_guard<std::mutex> guard(impl_->rawMu);
  return impl_->lastErrorCode;
}

std::string CTxNetwork::GetLastErrorGenericText() const {
  std::lock_guard<std::mutex> guard(impl_->rawMu);
  return impl_->lastErrorText;
}
