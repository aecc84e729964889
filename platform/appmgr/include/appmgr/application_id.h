// ApplicationId: a subclient named by installation (hubgroup) id and
// application id, and its SQL Server instance as site.db records it
// (SiteStore::SetSqlAppInstance); OracleBackpack: what the site answers for a
// database agent's subclient. The answer is the site registry's
// [Subclient_<installation>_<application>] EnableTableBrowse (absent: no).
// Value types; one owner thread per object.
#pragma once

#include <cstdint>
#include <string>

class MsSqlInstance;

class ApplicationId {
 public:
  ApplicationId(int32_t hubgroupId, int32_t appId) : hubgroupId_(hubgroupId), appId_(appId) {}
  // The subclient's registry section.
  std::string getSubclient(void* reserved) const;
  // A new instance object (the caller owns it) for the application's SQL
  // Server instance; null when the site names none or cannot be read.
  MsSqlInstance* getInstance(void* reserved) const;

 private:
  int32_t hubgroupId_;
  int32_t appId_;
};

class OracleBackpack {
 public:
  explicit OracleBackpack(const ApplicationId& app) : app_(app) {}
  // enabled: whether table browse is on for the subclient. 0 when the site
  // answered (an absent value answers no).
  int getEnableTableBrowse(bool& enabled, void* reserved) const;

 private:
  ApplicationId app_;
};
