// MsSqlInstance: one SQL Server instance known to the site by its id; its
// name is recorded in site.db (SiteStore::SetSqlInstance). One object per
// use; safe on any thread (site.db has its own lock).
#pragma once

#include <string>

class MsSqlInstance {
 public:
  explicit MsSqlInstance(unsigned long instanceId) : id_(instanceId) {}
  ~MsSqlInstance() = default;

  unsigned long getInstanceId() const { return id_; }

  // 0 and the name when the instance is recorded; else a status (2: not
  // recorded, other values the store's error) and name left unchanged.
  // reserved: null.
  int getInstanceName(std::string& name, void* reserved) const;

 private:
  unsigned long id_;
};
