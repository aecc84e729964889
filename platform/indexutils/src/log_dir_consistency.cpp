/*
 * Checks that a job's log folders on disk hold what their job-commit files list. One overload goes
 * through every database folder of a job, the other looks at a single named database and also
 * reports through a flag. Both rely on CheckDatabaseFolder, which reads the commit file and looks
 * for each numbered log of each component. The first problem found ends the check with an error.
 * Logs are tested for presence only; their content is not read.
 */
#include "indexutils/log_dir_consistency.h"

#include <cerrno>
#include <vector>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"

namespace I2::Utils {

namespace {

constexpr uint32_t kCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;

// Uses ENOENT for things that are not there, while a commit file that exists but cannot be used
// gets EINVAL.
CZuError Missing(const char* what, const std::string& path, const std::string& backupSet) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "%s [%s] of backup set [%s] is missing", what,
                                 path.c_str(), backupSet.c_str());
}

// Collects the names of the subfolders and ignores plain files. Each subfolder counts as a
// database, so a stray one without a job-commit file makes the whole job fail the check.
CZuError ListDatabaseFolders(const std::string& jobLogDir, std::vector<std::string>& folders) {
  CZuDirectory listing;
  CZuError err = listing.Open(jobLogDir, "*", false);
  bool done = false;
  while (!err.IsError()) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    // The end of the listing is reported through done, so the entry must not be used before this
    // test.
    if (err.IsError() || done) break;
    if (entry.isDirectory) folders.push_back(entry.name.str());
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError ReadJobCommit(const std::string& path, Indexing::JobCommit& commit) {
  CZuFile file;
  CZuError err = file.Open(path, 0, 0707);
  if (err.IsError()) return err.Push(FX_HERE);
  // The XML reader returns its own result code, which is turned into a CZuError here so that
  // callers have one kind of error to handle.
  if (commit.readXmlFromFile(&file) != kWQXmlOk)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Job-commit file [%s] does not read",
                                   path.c_str());
  return CZuError::Success();
}

// Every log of every component that dbDir's job-commit file lists.
CZuError CheckDatabaseFolder(const std::string& dbDir, const std::string& backupSet) {
  const std::string commitPath = CZuPath::Append(dbDir, JOB_COMMIT_FILE).str();
  if (!CZuPath::Exists(commitPath)) return Missing("Job-commit file", commitPath, backupSet);
  Indexing::JobCommit commit;
  CZuError err = ReadJobCommit(commitPath, commit);
  if (err.IsError()) return err.Push(FX_HERE);
  // A reference into commit, which therefore has to live until the loop below is over.
  std::vector<WQMessageBase>& counts = commit.getlistobject(1, 1, kCommitTag, 0x236ce4, true);
  // Without this test an empty list would skip the loop and pass as consistent.
  if (counts.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Job-commit file [%s] lists no component",
                                   commitPath.c_str());
  for (const WQMessageBase& count : counts) {
    // These three names are the nested folders of one component below dbDir, in this order.
    const std::string parts[] = {count.getstring(1, 1, kCountTag, 0xbf78bb),
                                 count.getstring(2, 5, kCountTag, 0x532ea0),
                                 count.getstring(3, 9, kCountTag, 0x3bdaf8)};
    std::string componentDir = dbDir;
    for (const std::string& part : parts) {
      // The names are read from a file and joined to a path, so one such as .. would lead the
      // check out of dbDir, and an empty one would drop a level.
      if (!IsSafePathName(part))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Job-commit file [%s] names a bad folder [%s]",
                                       commitPath.c_str(), part.c_str());
      componentDir = CZuPath::Append(componentDir, part).str();
    }
    const uint64_t logs = static_cast<uint64_t>(count.getint64(13, kCountTag, 0x66291));
    // Log numbers start at 1: a count of 3 looks for logs 1, 2 and 3. A count of 0 looks for
    // nothing, not even the component's folder.
    for (uint64_t n = 1; n <= logs; ++n) {
      const std::string log = CZuPath::Append(componentDir, makeLogfileName(n)).str();
      // A directory that bears the log's name does not count as the log.
      if (!CZuPath::Exists(log) || CZuPath::IsDirectory(log))
        return Missing("Log", log, backupSet);
    }
  }
  return CZuError::Success();
}

}  // namespace

CZuError isLogDirConsistent(const std::string& jobLogDir, const std::string& backupSet, int64_t) {
  if (jobLogDir.empty() || !CZuPath::IsDirectory(jobLogDir))
    return Missing("Job log directory", jobLogDir, backupSet);
  std::vector<std::string> folders;
  CZuError err = ListDatabaseFolders(jobLogDir, folders);
  if (err.IsError()) return err.Push(FX_HERE);
  // A job folder without any database folder is an error, since the loop below would otherwise
  // have nothing to object to.
  if (folders.empty()) return Missing("Database folder of", jobLogDir, backupSet);
  for (const std::string& folder : folders) {
    err = CheckDatabaseFolder(CZuPath::Append(jobLogDir, folder).str(), backupSet);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

CZuError isLogDirConsistent(const std::string& jobLogDir, const std::string& dbName, int64_t,
                            bool& consistent) {
  // Stays false on every early return, so the flag is true only together with a success result.
  consistent = false;
  // Tested before the name is joined, so the folder checked lies directly in jobLogDir.
  if (!IsSafePathName(dbName))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid database name [%s]", dbName.c_str());
  const std::string dbDir = CZuPath::Append(jobLogDir, dbName).str();
  if (jobLogDir.empty() || !CZuPath::IsDirectory(dbDir))
    return Missing("Database folder", dbDir, dbName);
  CZuError err = CheckDatabaseFolder(dbDir, dbName);
  if (err.IsError()) return err.Push(FX_HERE);
  consistent = true;
  return CZuError::Success();
}

}  // namespace I2::Utils
