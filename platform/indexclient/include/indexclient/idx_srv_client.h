// IdxSrvClient: one request-and-answer exchange with the index server of a
// database. Initialize finds the server that serves the database for the
// engine type (the site's assignment, through IdxDbInfoCache) and opens a
// session of its own to its "IndexServer-<engine type>" service;
// SendReceiveMsg sends one message and waits for the one answer.
//
// Ownership: one owner; the session is the object's and ends with it. An
// answer handed out belongs to the caller. Threads: one thread at a time.
// Every wait is bounded: 30 s to connect, kExchangeSecs for the send and
// for the answer (clock seam). Failures: error 22 for a key not of the form
// "<backup set>:<database>" or a call before Initialize, error 2 when no
// server serves the database, else the network's error.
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

 private:
  std::unique_ptr<CTxNetwork> session_;
};

}  // namespace I2
