/*
 * Answers archive manager queries from the shared site store. Each method fetches the store, runs
 * one query if that worked, and turns a failure into the error's errno, or into 1 when that is 0.
 * Outputs are filled after the query has succeeded, so a store error leaves the caller's data as
 * it was.
 */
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
  // Runs only when Shared succeeded, since store is not usable otherwise.
  if (!err.IsError()) err = store->GetServerTimeOverride(isSet, seconds);
  if (err.IsError()) {
    int code = FXErrorUtil::GetErrNo(err);
    return code != 0 ? code : 1;
  }
  // Without an override the calendar time is cut to whole seconds, so 10.9 s after the epoch gives
  // 10.
  if (!isSet) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(
                  runtime::GetClock().WallNow().time_since_epoch())
                  .count();
  }
  time = static_cast<unsigned long>(seconds);
  return 0;
}

int ArMgrClientAPI::getArchGroup(unsigned long appId, unsigned int installationId, int dataType,
                                 GetArchGroupRet_t& ret) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  bool found = false;
  SiteArchiveGroup group;
  if (!err.IsError())
    err = store->FindArchiveGroup(appId, installationId, dataType, found, group);
  if (err.IsError()) {
    int code = FXErrorUtil::GetErrNo(err);
    return code != 0 ? code : 1;
  }
  if (!found) {
    // Only the error text changes on a miss; the group number and copy id keep what they held.
    ret.errorText = "No archive group for application " + std::to_string(appId) +
                    " of installation " + std::to_string(installationId);
    return 2;
  }
  ret.archGroupNumber = group.groupNumber;
  ret.copyId = group.copyId;
  // A reused ret may still carry the text of an earlier miss.
  ret.errorText.clear();
  return 0;
}

int ArMgrClientAPI::getAfileInfo(GetAfileInfoArgsHG_t* args, GetAfileInfoRetHG_t* ret) {
  if (args == nullptr || ret == nullptr) return 22;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  bool found = false;
  SiteArchiveFile file;
  if (!err.IsError()) err = store->GetArchiveFile(args->afileId, found, file);
  if (err.IsError()) {
    int code = FXErrorUtil::GetErrNo(err);
    return code != 0 ? code : 1;
  }
  if (!found) return 2;
  ret->archGroupNumber = file.groupNumber;
  ret->name = file.name;
  ret->state = file.state;
  return 0;
}

int ArMgrClientAPI::getSubclientMountpathList(const GetSubclientMountpathListArgs_t* args,
                                              GetSubclientMountpathListRet_t* ret) {
  if (args == nullptr || ret == nullptr) return 22;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  std::vector<SiteMountPath> paths;
  if (!err.IsError()) err = store->ListMountPaths(args->appId, paths);
  if (err.IsError()) {
    int code = FXErrorUtil::GetErrNo(err);
    return code != 0 ? code : 1;
  }
  // Emptied so that a reused ret holds this answer alone, and only now, so that a failed query
  // keeps the previous list.
  ret->mountPaths.clear();
  for (const SiteMountPath& path : paths) {
    MountpathInfo_t info;
    info.pathId = path.pathId;
    // The directory /data/mp1 becomes "|#/data/mp1#|".
    info.mountPath = "|#" + path.directory + "#|";
    info.status = path.status;
    info.dataMoverClientId = static_cast<int64_t>(path.moverClientId);
    ret->mountPaths.push_back(info);
  }
  return 0;
}
