// The SQL agent's lookups of instances, instance names and client ids in
// site.db.
#include <memory>

#include "appmgr/application_id.h"
#include "appmgr/ms_sql_instance.h"
#include "appmgr/tx_client.h"
#include "sitestore/site_store.h"

namespace {

// The lookup itself worked but the store has no such record, as opposed to a code from StatusOf.
constexpr int kNotRecorded = 2;

// An error that carries no errno becomes 1, so that a failure is never returned as 0, the success
// status.
int StatusOf(const CZuError& err) {
  int code = FXErrorUtil::GetErrNo(err);
  return code != 0 ? code : 1;
}

}  // namespace

// The caller owns the returned object. Null stands both for a store failure and for an instance
// that is not recorded.
MsSqlInstance* ApplicationId::getInstance(void*) const {
  std::shared_ptr<SiteStore> store;
  bool found = false;
  uint64_t instanceId = 0;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError())
    err = store->GetSqlAppInstance(static_cast<uint32_t>(hubgroupId_),
                                   static_cast<uint32_t>(appId_), found, instanceId);
  if (err.IsError() || !found) return nullptr;
  return new MsSqlInstance(static_cast<unsigned long>(instanceId));
}

int MsSqlInstance::getInstanceName(std::string& name, void*) const {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return StatusOf(err);
  bool found = false;
  std::string value;
  err = store->GetSqlInstance(id_, found, value);
  if (err.IsError()) return StatusOf(err);
  if (!found) return kNotRecorded;
  // Written only on success; the earlier returns leave the caller's string as it was.
  name = value;
  return 0;
}

// Only the name is kept, and getClientId looks it up on each call.
TXClient::TXClient(const std::string& clientName, bool, int) : name_(clientName) {}

int TXClient::getClientId(unsigned long& id, void*) const {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return StatusOf(err);
  bool found = false;
  uint64_t value = 0;
  err = store->GetClientId(name_, found, value);
  if (err.IsError()) return StatusOf(err);
  if (!found) return kNotRecorded;
  id = static_cast<unsigned long>(value);
  return 0;
}
