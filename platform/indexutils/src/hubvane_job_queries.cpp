// HubvaneCallHelper: the central server's answers about jobs.
#include <algorithm>
#include <memory>
#include <vector>

#include "indexutils/hubvane_call_helper.h"
#include "sitestore/site_store.h"

namespace I2::Utils {

CZuError HubvaneCallHelper::IsJobDataMover(uint64_t jobId, const std::string& clientName,
                                           bool& answer) {
  std::shared_ptr<SiteStore> store;
  std::vector<std::string> clients;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListJobClients(jobId, clients);
  if (err.IsError()) return err.Push(FX_HERE);
  // The client name must match an entry of the job's client list exactly, including case. A job
  // with no listed clients gives false rather than an error, and a failed lookup leaves answer
  // unchanged.
  answer = std::find(clients.begin(), clients.end(), clientName) != clients.end();
  return CZuError::Success();
}

}  // namespace I2::Utils
