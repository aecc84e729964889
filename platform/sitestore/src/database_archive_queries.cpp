// SiteStore: the archive files that hold a database's job logs, found by
// where their items lie in the index cache.
#include <algorithm>
#include <set>

#include "sitestore/site_store.h"
#include "sql_statement.h"

namespace {

// Whether path lies in a job's folder of the database:
// JobLogs/<hubgroup>/<backupSet>/<job dir>/<dbName>/...
bool InDatabaseJobFolder(const std::string& path, const std::string& backupSet,
                         const std::string& dbName) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 6) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts.size() >= 5 && parts[0] == "JobLogs" && parts[2] == backupSet && parts[4] == dbName;
}

}  // namespace

CZuError SiteStore::ListDatabaseArchiveFiles(const std::string& backupSet,
                                             const std::string& dbName,
                                             std::vector<SiteArchiveFile>& files) {
  files.clear();
  if (backupSet.empty() || dbName.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup set and database are required");
  std::set<uint64_t> ids;
  {
    std::lock_guard<std::mutex> guard(mu_);
    SqlStatement stmt(db_, statements_.get());
    // instr narrows the rows; the folder test below is the exact one.
    CZuError err = stmt.Prepare(
        "SELECT i.afile_id, i.path FROM archive_items i JOIN archive_files f"
        " ON f.afile_id = i.afile_id WHERE f.state = 'closed'"
        " AND instr(i.path, '/' || ?1 || '/') > 0 AND instr(i.path, '/' || ?2 || '/') > 0");
    if (!err.IsError()) err = stmt.Bind(1, backupSet);
    if (!err.IsError()) err = stmt.Bind(2, dbName);
    for (bool row = true; !err.IsError();) {
      err = stmt.Step(row);
      if (err.IsError() || !row) break;
      if (InDatabaseJobFolder(stmt.Text(1), backupSet, dbName))
        ids.insert(static_cast<uint64_t>(stmt.Int(0)));
    }
    if (err.IsError())
      return err.Push(FX_HERE, "Failed to list the archive files of [%s:%s]", backupSet.c_str(),
                      dbName.c_str());
  }
  CZuError err = ArchiveFilesOf(std::vector<uint64_t>(ids.begin(), ids.end()), files);
  if (err.IsError()) return err.Push(FX_HERE);
  std::stable_sort(files.begin(), files.end(), [](const SiteArchiveFile& a, const SiteArchiveFile& b) {
    return a.jobId < b.jobId;
  });
  return CZuError::Success();
}
