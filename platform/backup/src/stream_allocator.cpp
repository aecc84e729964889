/*
 * Reserves data streams for backup jobs in the shared site store and gives them back.
 * IdxBackupStreamAllocator keeps what it reserved in held_, along with reservations handed to it
 * through setRCID, until DeinitializeStreams settles them. ReleaseAbandonedStreamReservations
 * cleans up after processes that ended without doing so: pipeline takes first, then the
 * reservations themselves. A release asked for while a pipeline still holds the stream is
 * deferred, and the end of the last pipeline completes it.
 */
#include "backup/stream_allocator.h"

#include <unistd.h>

#include <map>
#include <memory>

#include "appmgr/platform_info.h"
#include "foundation/site.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_client.h"
#include "runtime/logging.h"
#include "runtime/md_process.h"
#include "sitestore/site_store.h"

namespace {

constexpr int kDefaultSiteStreams = 4;

// Read anew on each call, so a changed setting applies from the next reservation on. A negative
// setting counts as 0.
int SiteStreams() {
  TXPlatformInfo info;
  int streams = kDefaultSiteStreams;
  // The default is assigned again, so the result does not depend on what a failed read left in
  // streams.
  if (info.getRegInt("Media", "Streams", &streams) == 0) streams = kDefaultSiteStreams;
  return streams < 0 ? 0 : streams;
}

// The job manager's reservations (held by none) that a pipeline of an
// earlier release held: it recorded no pipeline with its process, so no
// pipeline's end and no start ends that hold. Once the job manager records
// the job ended, the hold is dropped and the reservation released (asked
// while a recorded pipeline still holds it). A job not ended keeps its
// hold: a pipeline of that release may still write for it, and a later
// start releases it once the job has ended. recorded counts the pipelines
// still recorded on each reservation.
CZuError ReleaseUnrecordedHoldsOfEndedJobs(SiteStore& store,
                                           const std::map<uint32_t, uint32_t>& recorded,
                                           I2::Utils::DbgLogger& logger) {
  std::vector<SiteStreamReservation> rows;
  CZuError err = store.ListStreamReservations(0, rows);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const SiteStreamReservation& r : rows) {
    const auto pipelines = recorded.find(r.rcid);
    const uint32_t known = pipelines == recorded.end() ? 0 : pipelines->second;
    // An empty client and process id 0 mark a reservation of the job manager. Holding 2 with 1
    // recorded means one hold has no process on record and is looked at; holding 1 with 1 recorded
    // is skipped.
    if (r.released || !r.holder.client.empty() || r.holder.pid != 0 || r.holding <= known)
      continue;
    bool ended = false;
    err = TXJobClient::ReadJobEnded(static_cast<long long>(r.jobId), ended);
    // Not knowing is not taken as ended: the error stops the pass and this hold stays as it is.
    if (err.IsError()) return err.Push(FX_HERE, "Cannot tell whether job %u has ended", r.jobId);
    if (!ended) continue;
    bool released = false;
    bool deferred = false;
    err = store.ReleaseStreamReservationOf(r.rcid, r.holder, released, &deferred);
    if (err.IsError()) return err.Push(FX_HERE);
    if (released)
      LM_LOG_JOB(logger, 0, static_cast<long long>(r.jobId),
                 "Streams: reservation %u of the job manager, held by a pipeline no process "
                 "was recorded for, released: its job has ended",
                 r.rcid);
    else if (deferred)
      LM_LOG_JOB(logger, 0, static_cast<long long>(r.jobId),
                 "Streams: reservation %u of the job manager, held by a pipeline no process "
                 "was recorded for, is still held by a pipeline; its job has ended, the last "
                 "to end releases it",
                 r.rcid);
  }
  return CZuError::Success();
}

}  // namespace

// A process id identifies a process only together with its machine, so the holder carries both.
SiteStreamHolder ThisStreamHolder() {
  SiteStreamHolder holder;
  holder.client = PlatformSite::ClientName();
  holder.pid = static_cast<int64_t>(::getpid());
  return holder;
}

// Ends the takes of dead processes before it looks at reservations, because a reservation can be
// released only when no pipeline holds it. The first store error ends the pass; what was released
// by then stays released.
CZuError ReleaseAbandonedStreamReservations(const std::string& client) {
  std::shared_ptr<SiteStore> store;
  std::vector<SiteStreamTake> takes;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListStreamTakes(takes);
  if (err.IsError()) return err.Push(FX_HERE);
  I2::Utils::DbgLogger logger;
  // A process id can be judged only on its own machine, so holders of other clients do not count
  // as gone, and neither does process id 0.
  auto gone = [&client](const SiteStreamHolder& holder) {
    return holder.client == client && holder.pid > 0 && !MDProcess(holder.pid).isAlive();
  };
  // The pipelines of a process gone hold their streams no more; a stream
  // whose release was asked goes with the last of its pipelines.
  std::map<uint32_t, uint32_t> recorded;
  for (const SiteStreamTake& take : takes) {
    if (!gone(take.holder)) {
      // Counts the takes that remain, those of other machines included. With one live and one dead
      // pipeline on reservation 7, recorded[7] is 1, to be compared later with the holding count
      // of that reservation.
      ++recorded[take.rcid];
      continue;
    }
    bool released = false;
    err = store->EndStreamReservationTake(take.rcid, take.holder, released);
    if (err.IsError()) return err.Push(FX_HERE);
    LM_LOG(logger, 0, "Streams: a pipeline of a process gone (%lld) no longer holds reservation %u%s",
           static_cast<long long>(take.holder.pid), take.rcid,
           released ? "; released as its last pipeline" : "");
  }
  // Then the reservations such a process held: one a pipeline of a live
  // process still writes on is released when that pipeline ends.
  std::vector<SiteStreamReservation> rows;
  // Listed after the takes were ended, so that the rows show the releases and lower holding counts
  // this caused.
  err = store->ListStreamReservations(0, rows);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const SiteStreamReservation& r : rows) {
    if (r.released || !gone(r.holder)) continue;
    bool released = false;
    bool deferred = false;
    err = store->ReleaseStreamReservationOf(r.rcid, r.holder, released, &deferred);
    if (err.IsError()) return err.Push(FX_HERE);
    if (released)
      LM_LOG_JOB(logger, 0, static_cast<long long>(r.jobId),
                 "Streams: reservation %u of a holder gone (process %lld) released", r.rcid,
                 static_cast<long long>(r.holder.pid));
    else if (deferred)
      LM_LOG_JOB(logger, 0, static_cast<long long>(r.jobId),
                 "Streams: reservation %u of a holder gone (process %lld) is still held by a "
                 "pipeline; the last to end releases it",
                 r.rcid, static_cast<long long>(r.holder.pid));
  }
  err = ReleaseUnrecordedHoldsOfEndedJobs(*store, recorded, logger);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// A null client is accepted here; ReserveStreams then refuses.
IdxBackupStreamAllocator::IdxBackupStreamAllocator(TXBkpJobClient* client, Holder holder)
    : block_(std::make_unique<ClientBlock>()), holder_(holder), logger_(nullptr) {
  block_->client = client;
}

// All or nothing: if 4 are asked for and 3 can be had, those 3 are given back, granted is 3 and
// the result is false. granted therefore tells what was available, not what is held, unless the
// result is true. A count of 0 succeeds and reserves nothing.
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
  // A reservation in this process's name can be recognised as abandoned once the process is gone.
  // The other kind carries an empty holder and is not tied to this process.
  const SiteStreamHolder holder =
      holder_ == Holder::kThisProcess ? ThisStreamHolder() : SiteStreamHolder();
  std::vector<uint32_t> got;
  for (uint32_t i = 0; !err.IsError() && i < count; ++i) {
    bool one = false;
    uint32_t rcid = 0;
    err = store->ReserveStream(streamJobId, SiteStreams(), holder, one, rcid);
    if (err.IsError() || !one) break;
    got.push_back(rcid);
  }
  granted = static_cast<int>(got.size());
  if (err.IsError() || got.size() < count) {
    if (err.IsError())
      LM_LOG_JOB(logger_, -1, jobId, "Streams: failed to reserve: %s",
                 err.AsString(kErrorFormatMessages).c_str());
    // A reservation that cannot be given back is logged and the loop goes on, so one failure does
    // not keep the others reserved.
    for (uint32_t rcid : got) {
      bool released = false;
      if (store->ReleaseStreamReservation(rcid, released).IsError())
        LM_LOG_JOB(logger_, -1, jobId, "Streams: failed to give reservation %u back", rcid);
    }
    return false;
  }
  // Added to held_ only when the full count was reached; repeated calls add up and are released
  // together.
  for (uint32_t rcid : got) {
    Reservation reserved;
    reserved.rcid = rcid;
    held_.push_back(reserved);
  }
  LM_LOG_JOB(logger_, 1, jobId, "Streams: reserved %u (snapshot %d), first %u", count,
             snapshot ? 1 : 0, got.empty() ? 0u : got.front());
  return true;
}

void IdxBackupStreamAllocator::setRCID(uint32_t rcid) {
  // 0 stands for no reservation.
  if (rcid == 0) return;
  // The resource consumer id of a pipeline set up on a stream reserved here
  // hands nothing new: the reservation is released as this allocator's own.
  for (const Reservation& r : held_)
    if (r.rcid == rcid) return;
  Reservation handed;
  handed.rcid = rcid;
  handed.handed = true;
  std::shared_ptr<SiteStore> store;
  bool found = false;
  SiteStreamReservation row;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetStreamReservation(rcid, found, row);
  if (err.IsError())
    LM_LOG(logger_, -1, "Streams: failed to read handed reservation %u: %s", rcid,
           err.AsString(kErrorFormatMessages).c_str());
  // takeCount is the baseline that DeinitializeStreams compares with. If it could not be read, the
  // handed reservation is still listed but will not be released from here.
  handed.takeKnown = !err.IsError();
  handed.takeCount = row.takeCount;
  held_.push_back(handed);
}

// Leaves out handed reservations, which this allocator did not reserve.
std::vector<uint32_t> IdxBackupStreamAllocator::Held() const {
  std::vector<uint32_t> reserved;
  for (const Reservation& r : held_)
    if (!r.handed) reserved.push_back(r.rcid);
  return reserved;
}

// Releases its own reservations without condition, and a handed one only if a pipeline took it
// after the handover. Entries that could not be settled stay in held_ for another call.
void IdxBackupStreamAllocator::DeinitializeStreams() {
  if (held_.empty()) return;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  std::vector<Reservation> left;
  // Once err is set, the remaining entries skip the store calls and go to left untouched.
  for (const Reservation& r : held_) {
    bool release = !r.handed;
    if (!err.IsError() && r.handed) {
      bool found = false;
      SiteStreamReservation row;
      err = store->GetStreamReservation(r.rcid, found, row);
      // Handed over at take count 2 and now at 3, the reservation was taken since and is released;
      // still at 2, it is left to its owner and dropped from the list.
      release = !err.IsError() && found && r.takeKnown && row.takeCount > r.takeCount;
      if (!err.IsError() && !release)
        LM_LOG(logger_, 0, "Streams: handed reservation %u was not taken by a pipeline; left to "
               "its owner", r.rcid);
    }
    bool released = false;
    bool deferred = false;
    if (!err.IsError() && release)
      err = store->ReleaseStreamReservation(r.rcid, released, &deferred);
    if (err.IsError()) {
      left.push_back(r);
      continue;
    }
    if (release)
      LM_LOG(logger_, 1, "Streams: reservation %u %s", r.rcid,
             deferred   ? "is still held by a pipeline; the last to end releases it"
             : released ? "released"
                        : "was not live");
  }
  if (err.IsError())
    LM_LOG(logger_, -1, "Streams: failed to release: %s",
           err.AsString(kErrorFormatMessages).c_str());
  // Empty after full success, so a second call returns at once and releases nothing twice.
  held_ = left;
}
