// IdxBackupStreamAllocator: reserves media streams of the site for one job
// (the site has [Media] Streams of them, 4 when unset; a reservation is a
// row of site.db whose id is the resource consumer id). It grants only to
// a job client registered at the job manager, and never more streams than
// the site has. DeinitializeStreams releases what it reserved or was handed
// (setRCID), also when the job has finished meanwhile; a second call
// releases nothing. A handed reservation is only vouched for by whoever
// handed it: it is released only when a data pipeline (which checks the
// reservation's job and token) took it after it was handed; otherwise it
// is left to its owner. Handing it a reservation it reserved itself (the
// id of a pipeline set up on it) adds nothing. A reservation a data
// pipeline still holds is released when the last pipeline on it ends
// (site_store.h ReleaseStreamReservation). Destroying the allocator
// releases nothing.
// Reservations it makes are held by this process (ThisStreamHolder), so
// that the next start of this machine's service releases those of a
// process killed before it released them
// (ReleaseAbandonedStreamReservations): the killed process's pipelines are
// taken off first, and one a pipeline of a live process still holds is
// released when that pipeline ends; the job manager's own are held by none
// and left to it, but for the hold of a pipeline an earlier release took
// without recording its process, which goes once the job has ended.
//
// Ownership: the job client is lent and outlives the allocator. Threads:
// one owner thread; no locks of its own (the site store's are leaves).
// Failures: logged; ReserveStreams answers false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_records.h"

class TXBkpJobClient;

// This process (this machine's name, its process id) as the holder of the
// stream reservations it reserves or takes into a data pipeline.
SiteStreamHolder ThisStreamHolder();

// At a service's start: the pipelines of processes of client that are gone
// no longer hold their reservations, and every live stream reservation held
// by such a process is released, or, while a pipeline of a live process
// still holds it, released when the last pipeline ends (one a process still
// running holds, the job manager's own and other machines' are left; holds
// taken before pipelines were recorded with their processes go with a holder
// gone). A job manager's reservation held by such a hold is released (with
// a level 0 line) once the job manager records its job ended (TXJobClient::
// ReadJobEnded), and kept while it does not: nothing else ends that hold. A
// store that cannot be read or changed is an error. Any thread.
CZuError ReleaseAbandonedStreamReservations(const std::string& client);

class IdxBackupStreamAllocator {
 public:
  // Who holds the reservations it makes: this process, or none (the job
  // manager reserving a stream it hands to a log manager).
  enum class Holder { kThisProcess, kJobManager };
  explicit IdxBackupStreamAllocator(TXBkpJobClient* client, Holder holder = Holder::kThisProcess);
  ~IdxBackupStreamAllocator() = default;
  IdxBackupStreamAllocator(const IdxBackupStreamAllocator&) = delete;
  IdxBackupStreamAllocator& operator=(const IdxBackupStreamAllocator&) = delete;

  // Reserves count streams for the client's job; granted says how many were
  // got. All or nothing: true when count were reserved, else none is kept.
  // snapshot is recorded in the log only.
  bool ReserveStreams(uint32_t count, int& granted, bool snapshot);
  // Hands the allocator an existing reservation to release at the end
  // (see above).
  void setRCID(uint32_t rcid);
  // Releases every reservation held; a reservation already released is
  // skipped.
  void DeinitializeStreams();
  // The reservations it reserved, oldest first.
  std::vector<uint32_t> Held() const;

 private:
  struct Reservation {
    uint32_t rcid = 0;
    bool handed = false;
    bool takeKnown = false;   // handed: takeCount was read at hand-over
    uint32_t takeCount = 0;   // handed: the pipelines that had taken it then
  };

  struct ClientBlock {
    TXBkpJobClient* client = nullptr;
    int32_t value = 0;
  };

  std::unique_ptr<ClientBlock> block_;
  Holder holder_;
  EvDebug logger_;
  std::vector<Reservation> held_;
};
