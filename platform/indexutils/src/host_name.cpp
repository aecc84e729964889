/*
 * Resolves a client name to a host name by checking that the site has a machine directory for it.
 * A null or empty name falls back to the site's own client name, and hostName is written only on
 * success.
 */
#include "indexutils/host_name.h"

#include "foundation/path.h"
#include "foundation/site.h"
#include "indexutils/safe_names.h"

namespace I2::Utils {

CZuError getMyHostName(const char* clientName, bool, bool, std::string& hostName) {
  std::string client = clientName != nullptr ? clientName : "";
  if (client.empty()) client = PlatformSite::ClientName();
  // Checked before the name becomes part of a directory path.
  if (!IsSafePathName(client)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No valid client name [%s] to resolve",
                                   client.c_str());
  }
  if (PlatformSite::Root().empty() || !CZuPath::IsDirectory(PlatformSite::MachineDir(client))) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "The site has no machine [%s]", client.c_str());
  }
  hostName = std::move(client);
  return CZuError::Success();
}

}  // namespace I2::Utils
