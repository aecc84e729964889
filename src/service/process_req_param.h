// ProcessReqParam: one dispatched request: the service, the session server
// that delivered it, the session's handle and the request message.
//
// Ownership: the record owns the message from its construction (the
// destructor frees it) unless ReleaseXmlMsgObj hands it elsewhere. The
// record is freed exactly once: by the dispatcher when the request ends on
// the callback, else by the processor it was queued for.
// Threads: used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

class CTxNetworkServer;
class WQMessageBase;

namespace I2 {

class LogManagerSvcInterface;

class ProcessReqParam {
 public:
  ProcessReqParam(LogManagerSvcInterface* service, CTxNetworkServer* server,
                  const int64_t& sessionHandle, WQMessageBase* message);
  ~ProcessReqParam();
  ProcessReqParam(const ProcessReqParam&) = delete;
  ProcessReqParam& operator=(const ProcessReqParam&) = delete;

  // Forgets the message without freeing it: another owner took it.
  void ReleaseXmlMsgObj() { message = nullptr; }

  LogManagerSvcInterface* service;
  CTxNetworkServer* server;
  int64_t sessionHandle;
  WQMessageBase* message;  // owned
  // The peer's proven client name, read on arrival for requests whose
  // processor checks the sender ("" otherwise).
  std::string sender;
};

}  // namespace I2
