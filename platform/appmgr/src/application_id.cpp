/*
 * Builds a subclient's registry section name, such as Subclient_3_7, and reads its
 * EnableTableBrowse switch there; an unset or malformed value leaves it off.
 */
#include "appmgr/application_id.h"

#include "appmgr/platform_info.h"

std::string ApplicationId::getSubclient(void*) const {
  return "Subclient_" + std::to_string(hubgroupId_) + "_" + std::to_string(appId_);
}

int OracleBackpack::getEnableTableBrowse(bool& enabled, void*) const {
  enabled = false;
  TXPlatformInfo info;
  bool value = false;
  if (info.getBoolean(app_.getSubclient(nullptr), "EnableTableBrowse", &value) != 0)
    enabled = value;
  return 0;
}
