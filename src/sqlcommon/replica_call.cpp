/*
 * Sends one request to a library function on another machine and waits for the reply while the
 * peer is still working. An unconnected session is attached first, the request goes out once, and
 * the loop then peeks in slices, so a quiet but live peer merely costs another round. The reply is
 * read into the caller's buffer once a peek succeeds. A failed send, peek or receive, or a used-up
 * limit, ends the session through Abort, while success disconnects it.
 */
#include "sqlcommon/replica_call.h"

#include <cstring>
#include <exception>

#include "network/tx_network.h"
#include "runtime/ev_debug.h"

namespace {

constexpr int kAttachTimeout = 240;
constexpr int kSendTimeout = 360;
constexpr int kSliceTimeout = 600;

void Abort(CTxNetwork* session, int timeout) {
  txsStatus status{2, session->GetLastErrorCode(), 2};
  session->AbortConnection(status, timeout);
}

}  // namespace

bool SendMessageToReplicaAndKeepAlive(int, const std::string& hostName, CTxNetwork* session,
                                      txsDatabuf_v2* request, txsDatabuf_v2* reply,
                                      unsigned long requestType, unsigned long replyType,
                                      unsigned int waitMinutes) {
  EvDebug log;
  if (session == nullptr || request == nullptr || reply == nullptr) {
    log.error("MacroUtils(563): -Error-: Invalid parameter passed.");
    return false;
  }
  try {
    // Widened before multiplying, because 71582789 minutes times 60 would already overflow 32
    // bits.
    const uint64_t limitSeconds = static_cast<uint64_t>(waitMinutes) * 60;
    if (!session->IsConnected()) {
      txsExecuteRemoteDllType dll;
      std::memset(&dll, 0, sizeof dll);
      std::strcpy(dll.libraryName, "sLNSQLClient61");
      std::strcpy(dll.functionName, "sLPSQLMSG");
      CZuError attached = session->Attach_RemoteDLL(hostName, dll, nullptr, kAttachTimeout);
      if (attached.IsError()) {
        log.error("MacroUtils(580): -Error-: Attach failed. Error:[%s]",
                  attached.AsString().c_str());
        return false;
      }
    }
    CZuError sent = session->SendXDRMessage(requestType, request, 0, kSendTimeout);
    if (sent.IsError()) {
      Abort(session, kSendTimeout);
      log.error("MacroUtils(601): -Error-: Send failed. Error:[%s]", sent.AsString().c_str());
      return false;
    }
    uint64_t waited = 0;
    for (;;) {
      bool timedOut = false;
      CZuError peeked = session->PeekDataFormat(kSliceTimeout, timedOut);
      // A peek that ran out of time may also come back as an error; timedOut separates that normal
      // case from a real failure.
      if (peeked.IsError() && !timedOut) {
        log.error("MacroUtils(617): -Error-: Error peeking into message. Error:[%s]",
                  peeked.AsString().c_str());
        Abort(session, kSliceTimeout);
        return false;
      }
      if (timedOut) {
        log.debug("MacroUtils(629): -Info--: Timed out but message is still processing");
        if (limitSeconds == 0) continue;
        // Waiting is counted in whole slices, which rounds the limit up: 15 minutes give 900, the
        // first slice makes 600 and goes on, the second makes 1200 and ends the call.
        waited += kSliceTimeout;
        if (waited >= limitSeconds) {
          log.error("MacroUtils(637): -Info--: Waited for [%u] seconds before timing out",
                    static_cast<unsigned>(waited));
          Abort(session, kSliceTimeout);
          return false;
        }
        continue;
      }
      unsigned long receivedType = replyType;
      CZuError received =
          session->ReceiveXDRMessage(&receivedType, reply, nullptr, 0, kSliceTimeout, timedOut);
      if (!received.IsError()) {
        (void)session->Disconnect();
        return true;
      }
      if (timedOut) {
        log.error("MacroUtils(656): -Info--: ReceiveXDRMessage timed out");
      } else {
        log.error("MacroUtils(660): -Error-: Receive message failed. Error:[%s]",
                  received.AsString().c_str());
      }
      Abort(session, kSliceTimeout);
      return false;
    }
  } catch (...) {
    log.debug("MacroUtils(679): -Error-: Unexpected exception happened when remote machine "
              "communication [].");
    return false;
  }
}
