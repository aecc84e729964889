#include "backup/stream_allocator.h"

#include <memory>

#include "appmgr/platform_info.h"
#include "jobclient/bkp_job_client.h"
#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace {

constexpr int kDefaultSiteStreams = 4;

int SiteStreams() {
  TXPlatformInfo info;
  int streams = kDefaultSiteStreams;
  if (info.getRegInt("Media", "Streams", &streams) == 0) streams = kDefaultSiteStreams;
  return streams < 0 ? 0 : streams;
}

}  // namespace

IdxBackupStreamAllocator::IdxBackupStreamAllocator(TXBkpJobClient* client)
    : block_(std::make_unique<ClientBlock>()), logger_(nullptr) {
  block_->client = client;
}

bool IdxBackupStreamAllocator::ReserveStreams(uint32_t count, int& granted, bool snapshot) {
  granted = 0;
  TXBkpJobClient* client = block_->client;
  const long long jobId = client != nullptr ? client->GetJobID() : 0;
  if (client == nullptr || !client->IsRegistered()) {
    LM_LOG_JOB(logger_, -1, jobId, "Streams: refused, the job client is not registered");
    return false;
  }
  const uint32_t streamJobId = static_cast<uint32_t>(jobId);
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  std::vector<uint32_t> got;
  for (uint32_t i = 0; !err.IsError() && i < count; ++i) {
    bool one = false;
    uint32_t rcid = 0;
    err = store->ReserveStream(streamJobId, SiteStreams(), one, rcid);
    if (err.IsError() || !one) break;
    got.push_back(rcid);
  }
  granted = static_cast<int>(got.size());
  if (err.IsError() || got.size() < count) {
    if (err.IsError())
      LM_LOG_JOB(logger_, -1, jobId, "Streams: failed to reserve: %s",
                 err.AsString(kErrorFormatMessages).c_str());
    for (uint32_t rcid : got) {
      bool released = false;
      if (store->ReleaseStreamReservation(rcid, released).IsError())
        LM_LOG_JOB(logger_, -1, jobId, "Streams: failed to give reservation %u back", rcid);
    }
    return false;
  }
  held_.insert(held_.end(), got.begin(), got.end());
  LM_LOG_JOB(logger_, 1, jobId, "Streams: reserved %u (snapshot %d), first %u", count,
             snapshot ? 1 : 0, got.empty() ? 0u : got.front());
  return true;
}

void IdxBackupStreamAllocator::setRCID(uint32_t rcid) {
  if (rcid != 0) held_.push_back(rcid);
}

void IdxBackupStreamAllocator::DeinitializeStreams() {
  if (held_.empty()) return;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  std::vector<uint32_t> left;
  for (uint32_t rcid : held_) {
    bool released = false;
    if (!err.IsError()) err = store->ReleaseStreamReservation(rcid, released);
    if (err.IsError()) {
      left.push_back(rcid);
      continue;
    }
    LM_LOG(logger_, 1, "Streams: reservation %u %s", rcid,
           released ? "released" : "was not live");
  }
  if (err.IsError())
    LM_LOG(logger_, -1, "Streams: failed to release: %s",
           err.AsString(kErrorFormatMessages).c_str());
  held_ = left;
}
