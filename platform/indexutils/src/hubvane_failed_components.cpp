// HubvaneCallHelper: the failed-component record of extent validation.
#include <memory>

#include "indexutils/hubvane_call_helper.h"
#include "sitestore/site_store.h"

namespace I2::Utils {

// The write is tried only once the shared store was obtained, and a failure of either step returns
// through the same err. The component string is handed on without being parsed.
CZuError HubvaneCallHelper::SetFailedComponentList(const std::string& subclient,
                                                   const std::string& components) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->SetFailedComponents(subclient, components);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2::Utils
