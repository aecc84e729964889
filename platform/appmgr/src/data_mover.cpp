#include "appmgr/data_mover.h"

#include "appmgr/platform_info.h"

const char* TXPI_PlatformBase::getHubvanerHostName() {
  TXPlatformInfo info;
  std::string name;
  if (info.getString("CentralServer", "HostName", &name) == 0 || name.empty()) return nullptr;
  hostName_ = name;
  return hostName_.c_str();
}
