/*
 * Adds a checkpoint status for one database to the properties file in its folder and returns a
 * summary of it. ResetCheckPointFlags takes the backup set from the path, carries the applications
 * of earlier statuses into the new one and replaces the file as a whole. The summary and the time
 * are handed out after the file has been replaced, so on an error the caller finds an empty list
 * and 0.
 */
#include "indexutils/checkpoint_flags.h"

#include <algorithm>
#include <chrono>

#include "foundation/file.h"
#include "messages/catalogue.h"
#include "indexutils/db_props.h"
#include "replace_file.h"
#include "runtime/clock.h"

namespace I2 {

namespace {

constexpr uint32_t kPropsTag = Indexing::DbProps::kTag;
constexpr uint32_t kStatusTag = Indexing::CheckpointStatus::kTag;
constexpr uint32_t kAppTag = Indexing::appInfo::kTag;
constexpr uint32_t kStatusesHash = 0xe5994a;
constexpr uint32_t kAppsHash = 0x2dca72;
constexpr uint32_t kGuidHash = 0xa7102a;

// Application GUIDs of the earlier statuses, in the order first met.
std::vector<std::string> KnownApps(Indexing::DbProps& props) {
  std::vector<std::string> apps;
  for (WQMessageBase& status : props.getlistobject(29, 38, kPropsTag, kStatusesHash, true)) {
    for (const WQMessageBase& app : status.getlistobject(2, 5, kStatusTag, kAppsHash, true)) {
      const std::string guid = app.getstring(1, 1, kAppTag, kGuidHash);
      // The linear search keeps the order of first appearance, which a sorted set would lose.
      // Entries without a GUID are dropped.
      if (!guid.empty() && std::find(apps.begin(), apps.end(), guid) == apps.end())
        apps.push_back(guid);
    }
  }
  return apps;
}

}  // namespace

CZuError ResetCheckPointFlags(const std::string& dbPath, bool checkpointed,
                              const std::string& dbName, int64_t jobId, uint32_t pseudoAppId,
                              std::vector<cp_summary_t>& summaries, int, int,
                              int64_t& lastTime) {
  summaries.clear();
  lastTime = 0;
  // Without a checkpoint the call succeeds with its outputs cleared and the properties file
  // untouched.
  if (!checkpointed) return CZuError::Success();
  const size_t slash = dbPath.rfind('/');
  // For "/c/IdxDb/A/db1" slash is the one before "db1" and setSlash the one before "A", so the
  // backup set is "A".
  const size_t setSlash = slash == std::string::npos ? slash : dbPath.rfind('/', slash - 1);
  if (slash == std::string::npos || setSlash == std::string::npos || dbName.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a database folder [%s]", dbPath.c_str());
  const std::string backupSet = dbPath.substr(setSlash + 1, slash - setSlash - 1);

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          runtime::GetClock().WallNow().time_since_epoch())
                          .count();
  Indexing::DbProps props;
  CZuError err = Utils::ReadDbPropsFromDisk(dbPath, props);
  // Error number 2 means there is no properties file yet, and a new one is begun with the current
  // time in its first field. Other errors end the call, so a file that exists but can't be read is
  // not replaced by a nearly empty one.
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != 2) return err.Push(FX_HERE);
  if (err.IsError()) props.setint64(1, 1, now, kPropsTag, 0x64d587);

  std::vector<std::string> apps = KnownApps(props);
  const std::string pseudo = std::to_string(pseudoAppId);
  // An id of 0 adds no application. An id such as 42 is stored as the text "42" in the GUID field,
  // so the next call finds it among the known applications and does not add it twice.
  if (pseudoAppId != 0 && std::find(apps.begin(), apps.end(), pseudo) == apps.end())
    apps.push_back(pseudo);
  std::vector<WQMessageBase> appInfos;
  for (const std::string& guid : apps) {
    Indexing::appInfo app;
    app.setstring(1, 1, guid, kAppTag, kGuidHash);
    // Applications carried over from earlier statuses get the current time as well, not the time
    // of the status they came from.
    app.setint64(2, 10, now, kAppTag, 0x3aeaa0);
    appInfos.push_back(app);
  }
  cp_summary_t summary;
  // RecordCheckpointStatuses refuses a checkpoint name without a colon, so this form must be kept.
  summary.dbKey = backupSet + ":" + dbName;
  summary.jobText = std::to_string(jobId);
  summary.dbPath = dbPath;
  summary.checkpointTime = static_cast<int32_t>(now);
  summary.status.setstring(1, 1, summary.dbKey, kStatusTag, WQFieldNameHash("checkpointName"));
  summary.status.setlistobject(2, 5, &appInfos, kStatusTag, kAppsHash);
  summary.status.setint64(3, 11, now, kStatusTag, 0xe588b);
  summary.status.setstring(4, 12, summary.jobText, kStatusTag, WQFieldNameHash("checkpointDetail"));

  std::vector<WQMessageBase> statuses = props.getlistobject(29, 38, kPropsTag, kStatusesHash, true);
  // The new status goes behind the existing ones, which stay in the file.
  statuses.push_back(summary.status);
  props.setlistobject(29, 38, &statuses, kPropsTag, kStatusesHash);
  std::string text;
  // Serialised in full before the file is touched, so a failure here leaves the old properties in
  // place.
  const int written = props.serialize(text, false);
  if (written != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Properties of [%s] do not serialise [%d]",
                                   dbPath.c_str(), written);
  err = Utils::ReplaceFileContent(dbPath + "/" + Utils::DB_PROPS_FILE, text, 0640);
  if (err.IsError()) return err.Push(FX_HERE);
  lastTime = now;
  summaries.push_back(std::move(summary));
  return CZuError::Success();
}

}  // namespace I2
