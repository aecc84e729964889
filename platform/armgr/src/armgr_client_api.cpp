#include "armgr/armgr_client_api.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime/clock.h"
#include "sitestore/site_store.h"

int ArMgrClientAPI::getHubvaneTime(unsigned long& time) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  bool isSet = false;
  int64_t seconds = 0;
  if (!err.IsError()) err = store->GetServerTimeOverride(isSet, seconds);
  if (err.IsError()) {
    int code = FXErrorUtil::GetErrNo(err);
    return code != 0 ? code : 1;
  }
  if (!isSet) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(
                  runtime::GetClock().WallNow().time_since_epoch())
                  .count();
  }
  time = static_cast<unsigned long>(seconds);
  return 0;
}
