// RequestSession: the session a request came on, held for one exchange.
// Acquire takes it from the session server by handle; Release gives it
// back; the destructor gives back a session still held (its result is then
// dropped), so no path of a processor or of the dispatcher keeps one.
//
// Ownership: the session belongs to the server; this object only holds it.
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "common/logging.h"
#include "foundation/error.h"

class CTxNetwork;
class CTxNetworkServer;
class WQMessageBase;

namespace I2 {

// Time limit of every reply and acknowledgement, in seconds.
inline constexpr int kReplySendSecs = 120;

// Sends message on session with the reply limit. A send whose time-out flag
// comes back set is a failure too (error 110).
CZuError SendReply(CTxNetwork* session, WQMessageBase* message);

class RequestSession {
 public:
  RequestSession(CTxNetworkServer* server, int64_t handle) : server_(server), handle_(handle) {}
  ~RequestSession();
  RequestSession(const RequestSession&) = delete;
  RequestSession& operator=(const RequestSession&) = delete;

  CZuError Acquire();
  // Success when nothing is held.
  CZuError Release();
  // The processor frame's steps: Acquire, logging "Failed to Acquire Session
  // for handle [%llu], err [%s]" on failure; Release, logging "Failed to
  // Release Session for handle [%llu], err[%s]" on failure (level -1 both).
  CZuError AcquireLogged(Utils::DbgLogger& log);
  void ReleaseLogged(Utils::DbgLogger& log);
  // SendReply on the held session; error 22 when none is held.
  CZuError Send(WQMessageBase* message);

  // The held session now belongs to whoever gives it back (the upload
  // queues it was handed to); this object forgets it.
  void HandOver() { session_ = nullptr; }

  CTxNetwork* Get() const { return session_; }
  int64_t Handle() const { return handle_; }

  // The client name the session's peer proved, "" when the session is gone
  // or proved none. Read on arrival by requests whose processor checks it,
  // as a peer may close its session before the processor runs.
  std::string ProvenPeer();

 private:
  CTxNetworkServer* server_;
  int64_t handle_;
  CTxNetwork* session_ = nullptr;  // held between Acquire and Release
};

}  // namespace I2
