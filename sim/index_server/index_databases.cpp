/*
 * Creates the properties file of a database folder and adds checkpoints to it. Both public
 * functions split an assignment into its two names, find the folder for each engine and pass a
 * filled DbProps to WriteProps, which creates the folder and replaces the file whole. A CZuError
 * runs through the steps, and each later step tests it first, so the first failure is the one
 * returned. Files already written for earlier engines stay when a later engine fails.
 */
#include "index_databases.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <memory>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "indexutils/db_props.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "sitestore/site_store.h"

namespace simidx {

namespace {

constexpr uint32_t kPropsTag = Indexing::DbProps::kTag;
constexpr uint32_t kStatusTag = Indexing::CheckpointStatus::kTag;
constexpr uint32_t kAppTag = Indexing::appInfo::kTag;

// Cuts at the first colon: "BS:DB" gives "BS" and "DB". Without a colon both outputs stay as they
// were and error 22 is returned.
CZuError Split(const std::string& assignment, std::string& backupSet, std::string& dbName) {
  const size_t colon = assignment.find(':');
  if (colon != std::string::npos) {
    backupSet = assignment.substr(0, colon);
    dbName = assignment.substr(colon + 1);
  }
  // Both names become folder names under the index directory, so they are checked here, before a
  // path is built from them.
  if (colon == std::string::npos || !I2::Utils::IsSafePathName(backupSet) ||
      !I2::Utils::IsSafePathName(dbName))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a database [%s]", assignment.c_str());
  return CZuError::Success();
}

// Only builds the path; the folder need not exist yet. The names are joined unchecked, so they
// must have passed Split.
CZuError DatabaseFolder(int engine, const std::string& backupSet, const std::string& dbName,
                        std::string& folder) {
  std::string indexDir;
  CZuError err = I2::IndexDirManager::Instance()->GetIndexDir("", engine, indexDir);
  if (err.IsError()) return err.Push(FX_HERE);
  folder = indexDir + "/" + backupSet + "/" + dbName;
  return CZuError::Success();
}

CZuError WriteProps(const std::string& folder, const WQMessageBase& props) {
  std::string xml;
  if (props.serialize(xml, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Properties do not serialise");
  const std::string path = folder + "/" + I2::Utils::DB_PROPS_FILE;
  // The temporary file sits in the target's own folder, which keeps the rename within one file
  // system; the process id keeps two processes off the same name.
  const std::string temp = folder + "/.dbInfo." + std::to_string(::getpid()) + ".tmp";
  CZuError err = CZuDirectory::Create(folder, true);
  CZuFile file;
  if (!err.IsError()) err = file.Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.IsError()) err = file.Write(xml.data(), xml.size(), nullptr);
  // The close is checked before the rename, so a file whose writing failed does not replace the
  // previous one.
  if (!err.IsError()) err = file.Close();
  if (!err.IsError() && std::rename(temp.c_str(), path.c_str()) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to place [%s]", path.c_str());
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             runtime::GetClock().WallNow().time_since_epoch())
      .count();
}

}  // namespace

CZuError WriteDatabaseProperties(const std::vector<std::string>& assignments,
                                 const std::vector<int>& engines) {
  for (const std::string& assignment : assignments) {
    std::string backupSet, dbName, folder;
    // Skips wildcards such as "BS:*". The size test comes first because size() - 2 would wrap
    // round for a shorter string.
    if (assignment.size() > 1 && assignment.substr(assignment.size() - 2) == ":*") continue;
    CZuError err = Split(assignment, backupSet, dbName);
    for (int engine : engines) {
      if (!err.IsError()) err = DatabaseFolder(engine, backupSet, dbName, folder);
      if (err.IsError()) return err.Push(FX_HERE);
      // An existing file is left alone, so the time written when it was first made survives later
      // runs.
      if (FXFile::DoesFileExist(folder + "/" + I2::Utils::DB_PROPS_FILE)) continue;
      Indexing::DbProps props;
      props.setint64(1, 1, Now(), kPropsTag, 0x64d587);
      err = WriteProps(folder, props);
      if (err.IsError()) return err.Push(FX_HERE);
    }
  }
  return CZuError::Success();
}

CZuError RecordCheckpoint(const std::string& assignment, int64_t seconds,
                          const std::string& appGuid, const std::vector<int>& engines) {
  std::string backupSet, dbName, folder;
  CZuError err = Split(assignment, backupSet, dbName);
  for (int engine : engines) {
    if (!err.IsError()) err = DatabaseFolder(engine, backupSet, dbName, folder);
    Indexing::DbProps props;
    // Only a missing file starts from new properties; one that exists but cannot be read ends the
    // call, so its contents are not overwritten.
    if (!err.IsError() && FXFile::DoesFileExist(folder + "/" + I2::Utils::DB_PROPS_FILE))
      err = I2::Utils::ReadDbPropsFromDisk(folder, props);
    else if (!err.IsError())
      props.setint64(1, 1, Now(), kPropsTag, 0x64d587);
    if (err.IsError()) return err.Push(FX_HERE);
    Indexing::appInfo app;
    app.setstring(1, 1, appGuid, kAppTag, 0xa7102a);
    app.setint64(2, 10, seconds, kAppTag, 0x3aeaa0);
    Indexing::CheckpointStatus status;
    std::vector<WQMessageBase> apps{app};
    status.setlistobject(2, 5, &apps, kStatusTag, 0x2dca72);
    status.setint64(3, 11, seconds, kStatusTag, 0xe588b);
    // The new status is appended to those already there, without a check for duplicates: recording
    // the same seconds twice leaves two entries.
    std::vector<WQMessageBase> statuses = props.getlistobject(29, 38, kPropsTag, 0xe5994a, true);
    statuses.push_back(status);
    props.setlistobject(29, 38, &statuses, kPropsTag, 0xe5994a);
    err = WriteProps(folder, props);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // The store's key names no engine, so it is written once, after the files of all engines have
  // succeeded.
  std::shared_ptr<SiteStore> store;
  err = SiteStore::Shared(store);
  if (!err.IsError())
    err = store->SetCheckpointDetail("IdxCheckPoint_" + backupSet + ":" + dbName, seconds);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace simidx
