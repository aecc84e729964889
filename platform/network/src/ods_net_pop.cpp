/*
 * Keeps network sessions for reuse, grouped by host and service, and limits how many are in use
 * per target. GetSession hands out an idle session that still works, or connects a new one, or
 * waits for a free place; ReleaseSession takes the session back and wakes the waiters. One mutex
 * guards the targets and settings, but connecting, closing and testing sessions happen outside it,
 * so a slow peer does not hold up other callers.
 */
#include "network/ods_net_pop.h"

#include <utility>
#include <vector>

#include "network/host_names.h"
#include "network/tx_network.h"
#include "runtime/ev_debug.h"

namespace I2::NetworkUtils {

OdsNetPoP* OdsNetPoP::Instance() {
  // Never destroyed: sessions are not closed while the process exits.
  static OdsNetPoP* pool = new OdsNetPoP();
  return pool;
}

OdsNetPoP::OdsNetPoP() = default;

OdsNetPoP::~OdsNetPoP() {
  // Outlives the inner block, so the sessions are destroyed after the lock is released.
  std::vector<std::unique_ptr<CTxNetwork>> closing;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto& entry : targets_) {
      for (IdleSession& idle : entry.second.idle) closing.push_back(std::move(idle.session));
      entry.second.idle.clear();
    }
  }
}

void OdsNetPoP::SetConnectionParams(int maxConns, int, int, int idleSecs, int connTimeoutSecs,
                                    int) {
  std::lock_guard<std::mutex> guard(mu_);
  // Zero or negative values leave a setting as it is. Waiters are woken because a higher maximum
  // may let them proceed; their deadlines stay as computed.
  if (maxConns > 0) maxConns_ = maxConns;
  if (idleSecs > 0) idleSecs_ = idleSecs;
  if (connTimeoutSecs > 0) connTimeoutSecs_ = connTimeoutSecs;
  freed_.notify_all();
}

CZuError OdsNetPoP::GetStatus(const std::string& host, const std::string& service,
                              NET_POOL_STATUS& status) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = targets_.find(NetPoolId(host, service));
  // Looks up without creating an entry: a target nobody has tried counts as usable.
  status = it != targets_.end() && it->second.unavailable ? NET_POOL_STATUS_UNAVAILABLE
                                                          : NET_POOL_STATUS_USABLE;
  return CZuError::Success();
}

CZuError OdsNetPoP::GetSession(CTxNetwork*& session, const std::string& host,
                               const std::string& service, const std::string& clientName) {
  session = nullptr;
  std::string hostPart;
  std::string targetClient;
  int first = 0;
  int second = 0;
  // Only the client part is used, for the connect. The pool key is the host text as given, so two
  // mangled forms of one client are pooled apart.
  CZuError err = DemangleHostName(host, hostPart, targetClient, first, second);
  if (err.IsError()) return err.Push(FX_HERE);

  // Declared before the lock so that on an early return the lock is released first and the
  // sessions are closed after it.
  std::vector<std::unique_ptr<CTxNetwork>> closing;  // closed without the lock
  std::unique_lock<std::mutex> lock(mu_);
  // This reference is used across several unlocks, so entries of targets_ must not be erased while
  // a call runs.
  Target& target = targets_[NetPoolId(host, service)];
  const runtime::TimePoint deadline =
      runtime::DeadlineAfter(std::chrono::seconds(connTimeoutSecs_));
  for (;;) {
    const runtime::TimePoint now = runtime::GetClock().Now();
    while (!target.idle.empty()) {
      IdleSession idle = std::move(target.idle.back());
      target.idle.pop_back();
      if (now - idle.since > std::chrono::seconds(idleSecs_)) {
        closing.push_back(std::move(idle.session));
        continue;
      }
      // Counted before unlocking, so that the place stays taken while the connection is tested; a
      // failed test gives it back below.
      ++target.handedOut;
      lock.unlock();
      if (idle.session->IsConnectionGood()) {
        // A kept session still good shows the target reachable as a connect
        // would: a connect that failed meanwhile (one that read an endpoint
        // gone stale, say) no longer marks it unavailable.
        lock.lock();
        target.unavailable = false;
        session = idle.session.release();
        return CZuError::Success();
      }
      closing.push_back(std::move(idle.session));
      lock.lock();
      --target.handedOut;
    }
    // The idle list is empty here, so handed-out and connecting sessions are all that count
    // against the maximum.
    if (target.handedOut + target.connecting < maxConns_) break;
    bool free = runtime::WaitUntil(lock, freed_, deadline, [&] {
      return !target.idle.empty() || target.handedOut + target.connecting < maxConns_;
    });
    if (!free) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "All %d sessions to [%s/%s] are in use", maxConns_,
                                     host.c_str(), service.c_str());
    }
  }
  ++target.connecting;
  // Copied under the lock, since SetConnectionParams may change it. The connect gets the full
  // timeout on top of any time spent waiting above.
  const int connTimeout = connTimeoutSecs_;
  lock.unlock();
  closing.clear();

  auto fresh = std::make_unique<CTxNetwork>();
  err = fresh->Connect(targetClient, service, connTimeout);
  lock.lock();
  --target.connecting;
  freed_.notify_all();
  if (err.IsError()) {
    target.unavailable = true;
    EvDebug log;
    log.DebugLvl("", 1, "Target [%s/%s] unavailable (for client [%s])", host.c_str(),
                 service.c_str(), clientName.c_str());
    return err.Push(FX_HERE, "No session to [%s/%s]", host.c_str(), service.c_str());
  }
  target.unavailable = false;
  ++target.handedOut;
  session = fresh.release();
  return CZuError::Success();
}

// Takes ownership of the session only on success; after an error it still belongs to the caller. A
// session that is no longer good frees its place but is destroyed instead of kept, once the lock
// is gone, because owned is declared outside the locked block.
CZuError OdsNetPoP::ReleaseSession(CTxNetwork* session, const std::string& host,
                                   const std::string& service) {
  if (session == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No session to release");
  std::unique_ptr<CTxNetwork> owned;
  const bool good = session->IsConnectionGood();
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = targets_.find(NetPoolId(host, service));
    if (it == targets_.end() || it->second.handedOut <= 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No session of [%s/%s] is handed out",
                                     host.c_str(), service.c_str());
    }
    --it->second.handedOut;
    owned.reset(session);
    if (good) {
      it->second.idle.push_back(IdleSession{std::move(owned), runtime::GetClock().Now()});
    }
    freed_.notify_all();
  }
  return CZuError::Success();
}

}  // namespace I2::NetworkUtils
