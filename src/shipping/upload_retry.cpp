// The retry loop of the upload queues and their shutdown. Each pass re-queues
// the waiting queues whose target is usable again (probing each unreachable
// target once, with no lock held), ends complete queues that failed too
// often in a row (never one that carries held work), asks the service whether it is idle when no queue exists,
// and then sleeps on the quit event.
#include <algorithm>
#include <chrono>
#include <vector>

#include "common/logging.h"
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

void UploadsHandler::RetryPass() {
  Utils::DbgLogger log;
  std::vector<std::shared_ptr<UploadEntry>> overLimit;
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
      if (entry->files.empty()) {
        ++it;
        continue;
      }
      const ConnectionParam& connection = entry->connection;
      // Held work stays until delivered.
      if (entry->retryCount > kRetryLimit && entry->complete && !entry->onEnd) {
        LM_LOG(log, 0,
               "Maximum retry limit reached for stream [%s] connection [%s], destroying queue",
               UploadMessages::StreamName(entry->streamInfo).c_str(),
               connection.ToString().c_str());
        overLimit.push_back(entry);
        ++it;
        continue;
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
    if (!reachable || entry->files.empty() || connection.useGivenSession || entry->localTarget) {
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
  const unsigned long waitMs = static_cast<unsigned long>(settings_.retryIntervalSecs) * 1000UL;
  for (;;) {
    if (Stopping()) {
      LM_LOG(log, 0, "Service Shut down detected, exiting");
      return CZuError::Success();
    }
    RetryPass();
    IdleCheck(idleInterval);
    retryPasses_.fetch_add(1, std::memory_order_acq_rel);
    quitEvent_.wait(waitMs);
  }
}

void* UploadsHandler::DoRetry(void* arg) {
  static_cast<void>(static_cast<UploadsHandler*>(arg)->Retry());
  return nullptr;
}

CZuError UploadsHandler::HandleSvcShutDown() {
  stopping_.store(true, std::memory_order_release);
  quitEvent_.set();
  if (!Pool().waitForAllThreads(true, true, true, kShutdownWaitSecs)) {
    Utils::DbgLogger log;
    LM_LOG(log, 0, "Upload workers still running after %d seconds", kShutdownWaitSecs);
  }
  return CZuError::Success();
}

}  // namespace I2
