// The retry loop of the upload queues and their shutdown. Each pass of the
// retry interval re-queues the waiting queues whose target is usable again
// (probing each unreachable target once, with no lock held), ends complete
// queues that failed too often in a row (one that carries held work backs
// off instead: sent again at growing intervals, or when its index server is
// seen again), asks the service whether it is idle when no queue exists,
// and then sleeps on the wake event; a wake before the interval is over runs
// a pass over the backing-off queues only.
#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "indexutils/idx_db_info_cache.h"
#include "network/endpoints.h"
#include "network/net_pool_id.h"
#include "shipping/upload_messages.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

// A complete queue with more retries than this since its last delivered file
// is given up.
constexpr uint32_t kRetryLimit = 10;
// Clock seconds HandleSvcShutDown waits for the upload workers.
constexpr int kShutdownWaitSecs = 20;

// What a look at a listener found when none is published (or it cannot be
// read): a listener found later is a new one.
constexpr char kNoListener[] = "absent";

std::string ListenerOf(const std::string& client, const std::string& service) {
  NetEndpoints::Endpoint endpoint;
  if (NetEndpoints::Lookup(client, service, endpoint).IsError()) return kNoListener;
  return std::to_string(endpoint.port) + " " + std::to_string(endpoint.pid);
}

}  // namespace

// One unreachable target of a pass: the first queue waiting for it is the one
// whose retry count the probe raises.
struct UploadsHandler::ProbeTarget {
  NetworkUtils::NetPoolId target;
  std::string clientName;
  std::shared_ptr<UploadEntry> first;
  bool reachable = false;
};

void UploadsHandler::RequeueWaiting(UploadEntry* entry) {
  Utils::DbgLogger log;
  LM_LOG_JOB(log, 5, UploadMessages::JobId(entry->streamInfo), "Resubmitting Upload Stream [%s]",
             UploadMessages::StreamName(entry->streamInfo).c_str());
  entry->connectionStatus = NetworkUtils::NET_POOL_STATUS_USABLE;
  RequeueLocked(entry);
  entry->onRetryList = false;
}

void UploadsHandler::Sighted(const std::string& client) {
  if (client.empty()) return;
  {
    std::lock_guard<std::mutex> guard(seenLock_);
    sighted_.insert(client);
  }
  wakeEvent_.set();
}

bool UploadsHandler::InPass(const UploadEntry& entry, bool full) {
  return full || entry.backOff.on;
}

bool UploadsHandler::BackOffDue(UploadEntry& entry, runtime::TimePoint now,
                                const std::set<std::string>& sighted) const {
  UploadEntry::BackOff& backOff = entry.backOff;
  const runtime::Duration interval = std::chrono::seconds(settings_.retryIntervalSecs);
  if (!backOff.on) {
    backOff.on = true;
    backOff.wait = std::min<runtime::Duration>(2 * interval, kBackOffCeiling);
    backOff.nextSend = now + backOff.wait;
    return false;
  }
  if (now >= backOff.nextSend) {
    backOff.wait = std::min<runtime::Duration>(2 * backOff.wait, kBackOffCeiling);
    backOff.nextSend = now + backOff.wait;
    backOff.restarted = false;
    backOff.sightUsed = false;
    return true;
  }
  if (backOff.restarted) {
    backOff.restarted = false;
    return true;
  }
  // A request sends once per wait: a server that keeps talking but never
  // confirms does not bring back the retry interval's cadence.
  if (backOff.sightUsed || backOff.server.empty() || sighted.count(backOff.server) == 0)
    return false;
  backOff.sightUsed = true;
  return true;
}

void UploadsHandler::LookAtServers(const std::vector<std::shared_ptr<UploadEntry>>& backingOff) {
  Utils::DbgLogger log;
  // One look per listener and pass, however many queues wait for it.
  std::map<std::pair<std::string, std::string>, std::string> listeners;
  bool wake = false;
  for (const auto& entry : backingOff) {
    if (Stopping()) return;
    std::string server, service;
    Indexing::StreamInfo info;
    {
      TxCriticalSectionLock entryGuard(&entry->lock);
      server = entry->backOff.server;
      info = entry->streamInfo;
      service = entry->localTarget
                    ? "IndexServer-" + std::to_string(entry->engineTypes.empty()
                                                           ? 1
                                                           : static_cast<int>(entry->engineTypes.front()))
                    : entry->connection.serviceName;
      if (server.empty() && !entry->localTarget) server = entry->connection.targetClient;
    }
    if (server.empty()) {
      CZuError err = Utils::IdxDbInfoCache::Instance()->GetIdxSrvrForDb(
          UploadMessages::BackupSetName(info), UploadMessages::DbName(info), server);
      if (err.IsError()) {
        LM_LOG(log, 2, "No index server known for stream [%s] yet: %s",
               UploadMessages::StreamName(info).c_str(), err.AsString().c_str());
      }
    }
    std::string listener;
    if (!server.empty()) {
      auto [known, added] = listeners.try_emplace({server, service});
      if (added) known->second = ListenerOf(server, service);
      listener = known->second;
    }
    bool say = false;
    {
      TxCriticalSectionLock entryGuard(&entry->lock);
      UploadEntry::BackOff& backOff = entry->backOff;
      if (!backOff.on) continue;  // delivered meanwhile
      backOff.server = server;
      if (!listener.empty() && listener != backOff.listener) {
        if (!backOff.listener.empty()) {
          backOff.restarted = true;
          wake = true;
        }
        backOff.listener = listener;
      }
      say = !backOff.said;
      backOff.said = true;
    }
    if (say) {
      LM_LOG_JOB(log, 0, UploadMessages::JobId(info),
                 "Maximum retry limit reached for stream [%s] connection [%s] of job [%llu], "
                 "index server [%s]: its logs stay held and are sent again at growing intervals",
                 UploadMessages::StreamName(info).c_str(), entry->connection.ToString().c_str(),
                 static_cast<unsigned long long>(UploadMessages::JobId(info)),
                 server.empty() ? "unknown" : server.c_str());
    }
  }
  if (wake) wakeEvent_.set();
}

void UploadsHandler::RetryPass(bool full) {
  Utils::DbgLogger log;
  const runtime::TimePoint now = runtime::GetClock().Now();
  std::set<std::string> sighted;
  {
    std::lock_guard<std::mutex> guard(seenLock_);
    sighted.swap(sighted_);
  }
  std::vector<std::shared_ptr<UploadEntry>> overLimit;
  std::vector<std::shared_ptr<UploadEntry>> backingOff;  // not sent in this pass
  std::vector<ProbeTarget> probes;
  {
    TxCriticalSectionLock retryGuard(&retryLock_);
    for (auto it = retryList_.begin(); it != retryList_.end();) {
      if (Stopping()) {
        LM_LOG(log, 0, "Service Shut down detected, exiting");
        break;
      }
      std::shared_ptr<UploadEntry> entry = *it;
      TxCriticalSectionLock entryGuard(&entry->lock);
      if (entry->files.empty() || !InPass(*entry, full)) {
        ++it;
        continue;
      }
      const ConnectionParam& connection = entry->connection;
      if (entry->retryCount > kRetryLimit && entry->complete) {
        // Held work stays until delivered: it backs off.
        if (entry->onEnd) {
          if (!BackOffDue(*entry, now, sighted)) {
            backingOff.push_back(entry);
            ++it;
            continue;
          }
        } else {
          LM_LOG(log, 0,
                 "Maximum retry limit reached for stream [%s] connection [%s], destroying queue",
                 UploadMessages::StreamName(entry->streamInfo).c_str(),
                 connection.ToString().c_str());
          overLimit.push_back(entry);
          ++it;
          continue;
        }
      }
      // A given session and the local index server are not the pool's to
      // judge: such a queue is simply tried again.
      NetworkUtils::NET_POOL_STATUS status = NetworkUtils::NET_POOL_STATUS_USABLE;
      if (!connection.useGivenSession && !entry->localTarget) {
        static_cast<void>(
            connectionPool_.GetStatus(connection.targetHost, connection.serviceName, status));
      }
      entry->connectionStatus = status;
      if (status == NetworkUtils::NET_POOL_STATUS_USABLE) {
        RequeueWaiting(entry.get());
        it = retryList_.erase(it);
        continue;
      }
      NetworkUtils::NetPoolId target(connection.targetHost, connection.serviceName);
      const bool known = std::any_of(probes.begin(), probes.end(),
                                     [&](const ProbeTarget& p) { return p.target == target; });
      if (!known) probes.push_back({std::move(target), connection.clientName, entry, false});
      ++it;
    }
  }

  for (const auto& entry : overLimit) static_cast<void>(DestroyQueue(entry.get(), true));
  if (full) {
    awaitingSight_.store(!backingOff.empty(), std::memory_order_release);
    LookAtServers(backingOff);
  }

  // Probes connect over the network: no lock is held while they run.
  bool anyReachable = false;
  for (ProbeTarget& probe : probes) {
    if (Stopping()) break;
    {
      TxCriticalSectionLock entryGuard(&probe.first->lock);
      ++probe.first->retryCount;
    }
    CTxNetwork* session = nullptr;
    if (!connectionPool_
             .GetSession(session, probe.target.host, probe.target.service, probe.clientName)
             .IsError()) {
      static_cast<void>(
          connectionPool_.ReleaseSession(session, probe.target.host, probe.target.service));
      probe.reachable = true;
      anyReachable = true;
    }
  }
  if (!anyReachable) return;

  TxCriticalSectionLock retryGuard(&retryLock_);
  for (auto it = retryList_.begin(); it != retryList_.end();) {
    std::shared_ptr<UploadEntry> entry = *it;
    TxCriticalSectionLock entryGuard(&entry->lock);
    const ConnectionParam& connection = entry->connection;
    const NetworkUtils::NetPoolId target(connection.targetHost, connection.serviceName);
    const bool reachable = std::any_of(probes.begin(), probes.end(), [&](const ProbeTarget& p) {
      return p.reachable && p.target == target;
    });
    const bool waits =
        std::find(backingOff.begin(), backingOff.end(), entry) != backingOff.end();
    if (!reachable || waits || entry->files.empty() || !InPass(*entry, full) ||
        connection.useGivenSession || entry->localTarget) {
      ++it;
      continue;
    }
    RequeueWaiting(entry.get());
    it = retryList_.erase(it);
  }
}

void UploadsHandler::IdleCheck(runtime::Duration interval) {
  const runtime::TimePoint now = runtime::GetClock().Now();
  if (now - lastIdleCheck_ <= interval) return;
  size_t pending = 0;
  {
    TxCriticalSectionLock mapGuard(&mapLock_);
    pending = queues_.size();
  }
  if (pending != 0 && pending != lastPendingQueues_) {
    Utils::DbgLogger log;
    LM_LOG(log, 1, "LogManager is not idle: %zu upload queues pending", pending);
  }
  lastPendingQueues_ = pending;
  if (pending == 0 && idleCheck_) idleCheck_();
  lastIdleCheck_ = now;
}

CZuError UploadsHandler::Retry() {
  Utils::DbgLogger log;
  const runtime::Duration idleInterval = std::chrono::seconds(UploadSettings::ReadIdleCheckSecs());
  const runtime::Duration interval = std::chrono::seconds(settings_.retryIntervalSecs);
  runtime::TimePoint nextFull = runtime::GetClock().Now();
  for (;;) {
    if (Stopping()) {
      LM_LOG(log, 0, "Service Shut down detected, exiting");
      return CZuError::Success();
    }
    const bool full = runtime::GetClock().Now() >= nextFull;
    RetryPass(full);
    if (full) {
      IdleCheck(idleInterval);
      nextFull = runtime::GetClock().Now() + interval;
    }
    retryPasses_.fetch_add(1, std::memory_order_acq_rel);
    // A wake (a sighting, a restart found) runs its pass early; the full
    // pass keeps its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max<runtime::Duration>(nextFull - runtime::GetClock().Now(), runtime::Duration{}));
    wakeEvent_.wait(static_cast<unsigned long>(left.count()));
  }
}

void* UploadsHandler::DoRetry(void* arg) {
  static_cast<void>(static_cast<UploadsHandler*>(arg)->Retry());
  return nullptr;
}

CZuError UploadsHandler::HandleSvcShutDown() {
  stopping_.store(true, std::memory_order_release);
  wakeEvent_.set();
  if (!Pool().waitForAllThreads(true, true, true, kShutdownWaitSecs)) {
    Utils::DbgLogger log;
    LM_LOG(log, 0, "Upload workers still running after %d seconds", kShutdownWaitSecs);
  }
  return CZuError::Success();
}

}  // namespace I2
