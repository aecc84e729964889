#include "indexutils/hubvane_call_helper.h"

#include <memory>

#include "sitestore/site_store.h"

namespace I2::Utils {

namespace {

CZuError ReadAnswers(const std::string& backupSet, SiteBackupSetAnswers& answers) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->GetBackupSetAnswers(backupSet, answers);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

HubvaneCallHelper* HubvaneCallHelper::Instance(bool) {
  static HubvaneCallHelper instance;
  return &instance;
}

CZuError HubvaneCallHelper::Initialize(const std::string& clientName) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) {
    return err.Push(FX_HERE, "Central server not reachable for client [%s]", clientName.c_str());
  }
  return CZuError::Success();
}

CZuError HubvaneCallHelper::UseAltDbName(const std::string& backupSet, bool& answer, bool) {
  SiteBackupSetAnswers answers;
  CZuError err = ReadAnswers(backupSet, answers);
  if (err.IsError()) return err.Push(FX_HERE);
  answer = answers.useAltDbName;
  return CZuError::Success();
}

CZuError HubvaneCallHelper::UseServerTimeStamp(const std::string& backupSet, bool& answer) {
  SiteBackupSetAnswers answers;
  CZuError err = ReadAnswers(backupSet, answers);
  if (err.IsError()) return err.Push(FX_HERE);
  answer = answers.useServerTime;
  return CZuError::Success();
}

}  // namespace I2::Utils
