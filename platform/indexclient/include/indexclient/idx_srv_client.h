// IdxSrvClient: exchanges with the index server of a database. Initialize
// finds the server that serves the database for the engine type (the
// site's assignment, through IdxDbInfoCache; kFirstEngineType: the first
// server on the first engine type it lists) and opens a session of its own
// to its "IndexServer-<engine type>" service; SendReceiveMsg sends one
// message and waits for the one answer; Send and Receive let a caller take
// several answers to one request, each receive bounded by its caller.
//
// Ownership: one owner; the session is the object's and ends with it. An
// answer handed out belongs to the caller. Threads: one thread at a time.
// Every wait is bounded: 30 s to connect, kExchangeSecs for the send and
// for the answer (clock seam; never less real time than a peer's answer is
// given, network/answer_limit.h). Failures: error 22 for a key not of the
// form "<backup set>:<database>" or a call before Initialize, error 2 when
// no server serves the database, else the network's error.
#pragma once

#include <memory>
#include <string>

#include "foundation/error.h"

class CTxNetwork;
class WQMessageBase;

namespace I2 {

class IdxSrvClient {
 public:
  static constexpr int kExchangeSecs = 120;
  // Initialize's engine type for "the first one the site lists".
  static constexpr int kFirstEngineType = 0;

  IdxSrvClient();
  ~IdxSrvClient();
  IdxSrvClient(const IdxSrvClient&) = delete;
  IdxSrvClient& operator=(const IdxSrvClient&) = delete;

  // hostName: the asking machine (selects nothing here); dbKey:
  // "<backup set>:<database>", split at its first ":".
  [[nodiscard]] CZuError Initialize(const std::string& hostName, const std::string& dbKey,
                                    int engineType);
  // reply: the answer, a new object, or null when the server ended the
  // session without one (then the result is an error too).
  [[nodiscard]] CZuError SendReceiveMsg(WQMessageBase* request, WQMessageBase*& reply);
  // Sends request within kExchangeSecs.
  [[nodiscard]] CZuError Send(WQMessageBase* request);
  // The next message within seconds (a new object for the caller). On
  // failure timedOut tells the limit passed from the session's end or error.
  [[nodiscard]] CZuError Receive(std::unique_ptr<WQMessageBase>& reply, int seconds,
                                 bool& timedOut);

  // After Initialize: the mangled host name of the server and the engine
  // type of its session.
  const std::string& ServerName() const { return serverName_; }
  int EngineType() const { return engineType_; }

 private:
  std::unique_ptr<CTxNetwork> session_;
  std::string serverName_;
  int engineType_ = 0;
};

}  // namespace I2
