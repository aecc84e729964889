// The database pass: index databases this machine no longer serves, and
// folders of the index directory that are no backup set.
#include <cerrno>

#include "cleanup/cleanup_common.h"
#include "cleanup/idx_cleanup.h"
#include "cleanup/retention.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/cache_names.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/db_props.h"
#include "indexutils/file_utils.h"
#include "indexutils/hubvane_call_helper.h"

namespace I2 {

namespace {

// Works in two loops: the first sorts the listed folders into backup sets and unknown folders and
// removes expired unknown ones, the second judges the databases of each set. doDbCleanup does the
// listing, removal and logging, while DecideDatabase only gives a verdict with its reason. The
// server names are loaded into dbInfo_ between the loops, because the verdict depends on them.
// Properties read on the way stay in dbProps_ and examined keys in examinedDbs_, where the
// action-log pass picks them up.
constexpr uint32_t kPropsTag = Indexing::DbProps::kTag;
constexpr uint32_t kDbTimeHash = 0x64d587;

// Returns whatever the walk found even when it fails, so a caller that must tell an empty folder
// from an unreadable one has to pass error and test it.
std::vector<std::string> ListFolders(const std::string& dir, CZuError* error = nullptr) {
  std::vector<std::string> found;
  CZuError err = CZuDirectory::Walk(dir, &found, 0, true, Utils::IdxDbDirWalker);
  if (error != nullptr) *error = err;
  return found;
}

}  // namespace

// Sets d.remove only on a definite ground: a forced target, a missing properties file or an
// expired temporary database. State that cannot be read leaves it alone and puts the error in the
// reason, so d must arrive with remove false.
void IdxCleanup::DecideDatabase(const std::string& backupSet, const std::string& dbPath,
                                const ForcedTarget& target, int64_t cutoff, bool alt,
                                Decision& d) {
  const std::string dbName = CZuPath::GetBaseName(dbPath);
  d.reason = "Active Database.";
  // No name is compared here, since the caller lets through only the database the target names.
  // With force 0 the target still narrows the pass, but the rules below decide.
  if (target.present && target.force != 0) {
    d.remove = true;
    d.reason = "forced.";
    return;
  }
  std::string server;
  const CZuError lookup = LookupServer(backupSet, dbName, server);
  // "No index server known" is an answer about the database and goes on to the age test; any other
  // lookup failure says nothing about it, so the database is kept.
  if (lookup.IsError() && !Utils::IsNoIndexServerKnown(lookup)) {
    d.reason = CleanupDetail::ReasonOf(lookup);
    return;
  }
  Indexing::DbProps props;
  CZuError read;
  if (!lookup.IsError()) {
    read = Utils::ReadDbPropsFromDisk(dbPath, props);
    // IsJobCheckpointed looks these up under the same "set:database" key; emplace leaves an entry
    // already stored there unchanged.
    dbProps_.emplace(backupSet + ":" + dbName, props);
  }
  // Any one of the four grounds is enough. A database served by this host under an ordinary name
  // meets none and stays active however old it is.
  const bool temporary = lookup.IsError() || server != hostName_ ||
                         Utils::IsPrunedDbGUID(dbName) || (alt && dbName == backupSet);
  if (!temporary) return;
  int64_t time = 0;
  // Without a known server the properties were not read, so the file's access time gives the age;
  // otherwise the time recorded in the properties does.
  if (lookup.IsError()) {
    const std::string propsPath = dbPath + "/" + Utils::DB_PROPS_FILE;
    int64_t ctime = 0, mtime = 0, atime = 0;
    const CZuError times = CZuFile::GetTimes(propsPath, ctime, mtime, atime);
    if (CleanupDetail::IsMissing(times)) {
      d.remove = true;
      d.reason = "dbinfo file missing.";
      return;
    }
    if (times.IsError()) {
      d.reason = CleanupDetail::ReasonOf(times);
      return;
    }
    log_.Line(3, "File [%s], ctime[%d] mtime[%d] atime[%d]", propsPath.c_str(),
              static_cast<int32_t>(ctime), static_cast<int32_t>(mtime),
              static_cast<int32_t>(atime));
    time = atime;
  } else {
    if (CleanupDetail::IsMissing(read)) {
      d.remove = true;
      d.reason = "dbinfo file missing.";
      return;
    }
    if (read.IsError()) {
      d.reason = CleanupDetail::ReasonOf(read);
      return;
    }
    time = props.getint64(1, kPropsTag, kDbTimeHash);
  }
  // The comparison is strict: with a cutoff of 1000, a time of 999 has expired and 1000 is kept.
  if (time < cutoff) {
    d.remove = true;
    d.reason = "Temporary Database and Retention time for this Database expired.";
  } else {
    d.reason = "Temporary Database but Retention time is not expired.";
  }
}

CZuError IdxCleanup::doDbCleanup(const std::string& indexDirectory) {
  CleanupLog::Route route(log_);
  if (CleanupDetail::ReadSetting("CLEANUP_DB_DISABLE").value_or(0) != 0) {
    log_.Line(-1, "Database cleanup from Index cache is disabled by default or via Registry.");
    return CZuError::Success();
  }
  const int days = CleanupDetail::ReadSetting("CLEANUP_TEMP_DB_DAYS").value_or(0);
  const int64_t cutoff = CleanupNow() - RetentionSeconds(days);
  CZuError err = init();
  if (err.IsError()) return err.Push(FX_HERE);
  // Checked before the walk, because a relative path would be resolved against the process's
  // working directory and the loops below delete what they find.
  if (indexDirectory.empty() || indexDirectory[0] != '/')
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Index directory [%s] is not an absolute path",
                                   indexDirectory.c_str());
  std::vector<std::string> listed;
  // A missing index directory counts as an empty cache: listed stays empty and the pass ends with
  // success.
  if (!CleanupDetail::DirectoryMissing(indexDirectory)) {
    err = CZuDirectory::Walk(indexDirectory, &listed, 0, true, Utils::IdxDbDirWalker);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  const ForcedTarget target = Target();
  if (target.present)
    log_.Line(3, "Forcing DB clean-up for [%s:%s]", target.backupSet.c_str(),
              target.dbName.c_str());
  log_.Line(0, "Starting Index DB Cleanup");

  std::vector<std::string> names, paths;
  for (const std::string& path : listed) {
    log_.Line(3, "path %s", path.c_str());
    const std::string name = CZuPath::GetBaseName(path);
    if (Utils::IsActiveDB(name)) {
      log_.Line(3, "Found backupset :: [%s]", name.c_str());
      if (!target.present || target.backupSet == name) {
        // Both lists are filled together, so each set judged in the second loop is also in the
        // server queries.
        names.push_back(name);
        paths.push_back(path);
      }
      continue;
    }
    if (name == "Temp") continue;
    // A recent copy of a backup set (its identifier and more) stays while
    // its first database's properties are younger than the cutoff.
    std::string keepReason;
    // substr stops at the end of a shorter name, which is then simply tested whole. A 40-character
    // name whose first 36 characters pass goes on to the age test.
    if (Utils::IsActiveDB(name.substr(0, 36))) {
      CZuError listing;
      const std::vector<std::string> inside = ListFolders(path, &listing);
      int64_t ctime = 0, mtime = 0, atime = 0;
      // front() is undefined on an empty vector, so the file times are asked only when a database
      // folder was found.
      const CZuError times =
          inside.empty() ? CZuError::Success()
                         : CZuFile::GetTimes(inside.front() + "/" + Utils::DB_PROPS_FILE, ctime,
                                             mtime, atime);
      // The listing error comes first: a failed walk can leave inside empty, which would otherwise
      // pass for an empty folder and be removed.
      if (listing.IsError())
        keepReason = CleanupDetail::ReasonOf(listing);
      else if (!inside.empty() && times.IsError())
        keepReason = CleanupDetail::ReasonOf(times);
      else if (!inside.empty() && !times.IsError() && atime >= cutoff)
        keepReason = "Recent backup set copy.";
    }
    if (!keepReason.empty()) {
      log_.Line(3, "Unknown folder [%s] is kept for reason [%s].", path.c_str(),
                keepReason.c_str());
      continue;
    }
    log_.Line(-1, "Unknown folder , deleting it :: [%s]", path.c_str());
    err = Utils::safeRmDir(path, true, false);
    if (err.IsError())
      log_.Line(-1, "Can't clean folder [%s] with error [%s]", path.c_str(),
                CleanupDetail::ReasonOf(err).c_str());
  }

  if (paths.empty()) {
    log_.Line(0, "No Dbs found in TxIdxDB");
    return CZuError::Success();
  }
  log_.Line(0, "[%zu] Dbs found in TxIdxDB", paths.size());
  // Asked once for all sets. A failure ends the pass here, before any database is judged on absent
  // server names.
  err = Utils::HubvaneCallHelper::Instance(false)->PreloadBackupSets(names);
  if (!err.IsError()) err = dbInfo_.PopulateIdxSrvFromTS(names);
  if (err.IsError()) return err.Push(FX_HERE);

  for (const std::string& setPath : paths) {
    if (QuitRequested()) {
      log_.Line(0, "Quit flag received for service. Exiting the db cleanup routine");
      return CZuError::Success();
    }
    const std::string backupSet = CZuPath::GetBaseName(setPath);
    // A folder that cannot be listed is kept whole: its databases are unknown.
    CZuError listing;
    const std::vector<std::string> dbPaths = ListFolders(setPath, &listing);
    if (listing.IsError()) {
      log_.Line(-1, "Backup set folder [%s] is kept for reason [%s].", setPath.c_str(),
                CleanupDetail::ReasonOf(listing).c_str());
      continue;
    }
    size_t examined = 0, removed = 0;
    for (const std::string& dbPath : dbPaths) {
      const std::string dbName = CZuPath::GetBaseName(dbPath);
      bool alt = false;
      err = Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(backupSet, alt, true);
      if (err.IsError()) return err.Push(FX_HERE);
      if (!Utils::IsPrunedDbGUID(dbName) && !Utils::IsActiveDB(dbName)) continue;
      if (target.present && target.dbName != dbName) {
        // Counted though not judged, so a set that holds databases other than the target keeps its
        // folder.
        ++examined;
        continue;
      }
      const std::string dbKey = backupSet + ":" + dbName;
      // Recorded before the verdict, so even a database removed below is among the keys of the
      // action-log pass's checkpoint query.
      examinedDbs_.push_back(dbKey);
      ++examined;
      log_.Line(3, "Checking Database [%s:%s]", backupSet.c_str(), dbName.c_str());
      // examined is already raised, so a database skipped here also keeps its set folder.
      if (request_.reconTaskExists && request_.reconTaskExists(dbKey)) continue;
      Decision d;
      DecideDatabase(backupSet, dbPath, target, cutoff, alt, d);
      if (d.remove) {
        err = Utils::safeRmDir(dbPath, true, false);
        if (err.IsError()) {
          log_.Line(-1, "Can't clean Database [%s:%s] with error [%s]", backupSet.c_str(),
                    dbName.c_str(), CleanupDetail::ReasonOf(err).c_str());
          // Turns the verdict back, so the decision line reports the database as active and
          // removed stays below examined.
          d.remove = false;
          d.reason = CleanupDetail::ReasonOf(err);
        } else {
          ++removed;
        }
      }
      log_.Line(d.remove ? -1 : 3, "Database [%s:%s] is [%s] for reason [%s].", backupSet.c_str(),
                dbName.c_str(), d.remove ? "Cleaned" : "Active", d.reason.c_str());
    }
    // With 3 examined and 2 removed the set folder stays; with 3 and 3 it goes. A set in which no
    // database was found gives 0 and 0 and goes too.
    if (examined == removed) {
      err = Utils::safeRmDir(setPath, true, false);
      if (err.IsError())
        log_.Line(-1, "Can't clean folder [%s] with error [%s]", setPath.c_str(),
                  CleanupDetail::ReasonOf(err).c_str());
    }
  }
  return CZuError::Success();
}

}  // namespace I2
