/*
 * Answers two lookups: the central server's host name from the registry, and the index log cache
 * folder of the machine this process plays.
 */
#include "appmgr/data_mover.h"

#include "appmgr/platform_info.h"
#include "foundation/path.h"
#include "foundation/site.h"

const char* TXPI_PlatformBase::getHubvanerHostName() {
  TXPlatformInfo info;
  std::string name;
  if (info.getString("CentralServer", "HostName", &name) == 0 || name.empty()) return nullptr;
  // hostName_ holds the text behind the returned pointer, so a later call can invalidate it.
  hostName_ = name;
  return hostName_.c_str();
}

bool TXPI_DataMover::getIndexLogsCacheDirectory(const std::string& clientName,
                                                std::string& directory) {
  const bool plain = !clientName.empty() && clientName != "." && clientName != ".." &&
                     clientName.find('/') == std::string::npos &&
                     clientName.find('\0') == std::string::npos;
  if (!plain || PlatformSite::Root().empty() || PlatformSite::ClientName().empty() ||
      !CZuPath::IsDirectory(PlatformSite::MachineDir(clientName)))
    return false;
  // clientName only has to name an existing machine; the folder lies under this process's own
  // client.
  directory = PlatformSite::MachineDir(PlatformSite::ClientName()) + "/IndexCache";
  return true;
}
