// TXClient: a machine of the site by its client name; its id is recorded in
// site.db (SiteStore::SetClientId). One object per use; any thread.
#pragma once

#include <string>

class TXClient {
 public:
  // flags and options are not used here (false, 0).
  TXClient(const std::string& clientName, bool flags, int options);

  // 0 and the id when the machine has one; else a status (2: unknown
  // machine, other values the store's error) and id left unchanged.
  // reserved: null.
  int getClientId(unsigned long& id, void* reserved) const;

 private:
  std::string name_;
};
