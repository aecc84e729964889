// OdsNetPoP: a pool of client sessions keyed by target (mangled host name,
// service). GetSession hands out an idle good session of the target or
// connects a new one; ReleaseSession takes it back, dropping it when it is
// no longer good. A target whose last connect failed reads as unavailable
// until GetSession (a probe) next hands out a session of it: a new connect
// or a kept session still good, which shows the target reachable as well.
//
// Ownership: a session handed out belongs to the caller until it is
// released; idle sessions belong to the pool, which closes them on
// destruction. Threads: every member is safe from any thread.
// Lock order: the pool's lock is a leaf; connects, closes and waits on a
// session run without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/error.h"
#include "network/net_pool_id.h"
#include "runtime/clock.h"

class CTxNetwork;

namespace I2::NetworkUtils {

enum NET_POOL_STATUS : int32_t {
  NET_POOL_STATUS_USABLE = 0,
  NET_POOL_STATUS_UNAVAILABLE = 1,
};

class OdsNetPoP {
 public:
  // The process-wide pool; never destroyed.
  static OdsNetPoP* Instance();

  OdsNetPoP();
  ~OdsNetPoP();
  OdsNetPoP(const OdsNetPoP&) = delete;
  OdsNetPoP& operator=(const OdsNetPoP&) = delete;

  // maxConns: sessions per target, idle and handed out together (default 8);
  // idleSecs: an idle session older than this is closed instead of reused
  // (default 300); connTimeoutSecs: limit of a connect and of the wait for a
  // free slot (default 60). Values of 0 or less keep the default. The two
  // unnamed numbers and recvTimeoutSecs are taken for the callers' form:
  // every session call passes its own limit.
  void SetConnectionParams(int maxConns, int, int, int idleSecs, int connTimeoutSecs,
                           int recvTimeoutSecs);

  // status: NET_POOL_STATUS_UNAVAILABLE when the target's last connect
  // failed, else NET_POOL_STATUS_USABLE.
  CZuError GetStatus(const std::string& host, const std::string& service,
                     NET_POOL_STATUS& status);
  // host is a mangled host name (network/host_names.h); its client part
  // names the endpoint. clientName: the client the session serves (logs).
  CZuError GetSession(CTxNetwork*& session, const std::string& host, const std::string& service,
                      const std::string& clientName);
  // Takes back a session GetSession handed out for (host, service).
  CZuError ReleaseSession(CTxNetwork* session, const std::string& host,
                          const std::string& service);

 private:
  struct IdleSession {
    std::unique_ptr<CTxNetwork> session;
    runtime::TimePoint since;
  };
  struct Target {
    std::deque<IdleSession> idle;
    int handedOut = 0;
    int connecting = 0;
    bool unavailable = false;
  };
  struct KeyLess {
    bool operator()(const NetPoolId& a, const NetPoolId& b) const {
      return a.host != b.host ? a.host < b.host : a.service < b.service;
    }
  };

  std::mutex mu_;  // guards targets_, the settings below and nothing else
  std::condition_variable freed_;  // a slot of some target was freed
  std::map<NetPoolId, Target, KeyLess> targets_;
  int maxConns_ = 8;
  int idleSecs_ = 300;
  int connTimeoutSecs_ = 60;
};

}  // namespace I2::NetworkUtils
