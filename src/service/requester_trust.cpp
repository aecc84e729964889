/*
 * Decides whether a request's sender may have what it asks for, by comparing the client name in
 * the record with local names and the site store. Both public checks refuse an empty name before
 * any lookup, and log each refusal. An error from the store counts as a refusal, never as a match.
 */
#include "service/requester_trust.h"

#include <memory>
#include <vector>

#include "appmgr/data_mover.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"

namespace I2 {

namespace {

bool IsIndexServerOf(const std::string& client, const std::string& dbGroup,
                     const std::string& dbName, int engineType) {
  std::shared_ptr<SiteStore> store;
  std::vector<SiteIndexServer> rows;
  // The store is opened first; on failure the short circuit keeps the null pointer from being
  // used.
  if (SiteStore::Shared(store).IsError() || store->FindIndexServers(dbGroup, dbName, rows).IsError())
    return false;
  for (const SiteIndexServer& row : rows) {
    // With engineType -1 a matching client name is enough; with 4, a row of the same client with
    // type 5 is passed over.
    if (row.serverClient == client && (engineType < 0 || row.engineType == engineType)) return true;
  }
  return false;
}

bool IsSiteServer(const std::string& client) {
  // The two name comparisons come before the store, so this machine and the central server are
  // accepted even when the store cannot be read.
  if (client == PlatformSite::ClientName()) return true;
  TXPI_PlatformBase platform;
  const char* centralServer = platform.getHubvanerHostName();
  if (centralServer != nullptr && client == centralServer) return true;
  std::shared_ptr<SiteStore> store;
  bool serves = false;
  // The flag counts only after both calls succeed.
  return !SiteStore::Shared(store).IsError() &&
         !store->IsIndexServerMachine(client, serves).IsError() && serves;
}

}  // namespace

bool FromIndexServerOf(Utils::DbgLogger& log, const ProcessReqParam& record,
                       const std::string& dbGroup, const std::string& dbName, int engineType) {
  const std::string& client = record.sender;
  if (!client.empty() && IsIndexServerOf(client, dbGroup, dbName, engineType)) return true;
  LM_LOG(log, -1, "Refused [%s] for DB [%s:%s] from [%s]: not an index server of the database",
         record.message->getTagName().c_str(), dbGroup.c_str(), dbName.c_str(), client.c_str());
  return false;
}

bool FromSiteServer(Utils::DbgLogger& log, const ProcessReqParam& record) {
  const std::string& client = record.sender;
  if (!client.empty() && IsSiteServer(client)) return true;
  LM_LOG(log, -1,
         "Refused [%s] from [%s]: not this machine, the central server or an index server of the site",
         record.message->getTagName().c_str(), client.c_str());
  return false;
}

}  // namespace I2
