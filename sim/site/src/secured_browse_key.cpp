#include "secured_browse_key.h"

#include <string>

#include "appmgr/platform_info.h"
#include "appmgr/registry_files.h"
#include "indexclient/secured_message_handler.h"
#include "site_key.h"

namespace lmsite {

CZuError EnsureSecuredBrowseKey() {
  using Handler = I2::SecuredMessageHandler;
  TXPlatformInfo info;
  std::string key;
  if (info.getString(Handler::kKeySection, Handler::kKeyName, &key) != 0) return CZuError::Success();
  CZuError err = NewSiteKey(key);
  if (!err.IsError())
    err = PlatformRegistry::SetValue(PlatformRegistry::SiteFile(), Handler::kKeySection,
                                     Handler::kKeyName, key);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to make the secured browse key");
  return CZuError::Success();
}

}  // namespace lmsite
