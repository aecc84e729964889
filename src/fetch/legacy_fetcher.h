// LegacyFetcher: collects a backup set's reports or maintenance data
// (<reports or maintenance directory>/<installation id>/<backup set>) into
// the 7z archive <installation id>-<backup set>.7z beside the installation's
// folder, announces it with an Indexing::CollectIdxLegacyResp carrying the
// collect type, transfers it on the requester's session and deletes it.
//
// Client and backup set must be safe path names and the destination must fit
// the transfer record: error 22 before anything is read or written.
// Collections of one archive path run one after the other: each waits for
// the path's lock (DatabaseFetcher's archive-path locks, shared with every
// collection of this process) from packing until the archive is deleted, so
// no collection sends or deletes another's archive.
//
// Flags: the calling thread's word (a collection runs on one thread):
// GetFlags and ClearFlags read and clear it; 2 means nothing was found.
// Ownership and threads: one process-wide object (Instance), any number of
// collections at once; the session is the caller's and never released here.
// Lock order: the archive path's lock is the only lock taken.
#pragma once

#include <cstdint>

#include "common/logging.h"
#include "foundation/error.h"

class C7zip;
class CTxNetwork;

namespace Indexing {
class CollectIdxLegacyReq;
}

namespace I2 {

class LegacyFetcher {
 public:
  static LegacyFetcher& Instance();

  [[nodiscard]] CZuError CollectReports(Indexing::CollectIdxLegacyReq& request,
                                        CTxNetwork* session);
  [[nodiscard]] CZuError CollectMaintenance(Indexing::CollectIdxLegacyReq& request,
                                            CTxNetwork* session);

  uint64_t GetFlags() const;
  void ClearFlags();

 private:
  struct Kind;
  LegacyFetcher() = default;
  CZuError Collect(const Kind& kind, Indexing::CollectIdxLegacyReq& request, CTxNetwork* session);
  // Packs source into archivePath; error 2 (after logging) when it failed.
  CZuError Pack(const Kind& kind, C7zip& zip, const std::string& source,
                const std::string& archivePath, const std::string& backupSet);

  Utils::DbgLogger m_log;
};

}  // namespace I2
