/*
 * Turns a job's commit file into the list of streams to push. ReadPushStreams opens and parses the
 * file, and StreamsOfJobCommit then makes one PushStream per entry: it checks the three level
 * names, brings the entry's count into the range of last, and has PresentLogs list the stream's
 * folder for the log numbers in first..last. The streams vector is appended to and not cleared,
 * and after an error it can hold the streams made before it, so callers must look at the result
 * first.
 */
#include "fetch/push_streams.h"

#include <algorithm>
#include <cerrno>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"

namespace I2 {

namespace {

using ull = unsigned long long;
constexpr uint32_t kPushCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kPushCountTag = Indexing::StreamFilesCount::kTag;

// The logs numbered first..last in dir, ascending. A folder that is not
// there holds none; one that cannot be read is an error.
CZuError PresentLogs(const std::string& dir, PushStream& s) {
  CZuDirectory listing;
  CZuError err = listing.Open(dir, "*", false);
  if (err.IsError()) {
    // The present list stays empty here, so the caller's shortage line then reports the whole
    // count as missing.
    if (FXErrorUtil::GetErrNo(err) == ENOENT) return CZuError::Success();
    return err.Push(FX_HERE, "Cannot list the logs of [%s]", dir.c_str());
  }
  for (;;) {
    SZuDirEntry entry;
    bool done = false;
    err = listing.GetEntry(&entry, done);
    if (err.IsError()) return err.Push(FX_HERE, "Cannot list the logs of [%s]", dir.c_str());
    if (done) break;
    uint64_t n = 0;
    // The range test runs on the 64-bit number, before the cast below: last is at most UINT32_MAX,
    // so the cast loses nothing. With first 1 and last 3, logs 0 and 4 are left out.
    if (!entry.isDirectory && Utils::LogfileNumber(entry.name.c_str(), n) && n >= s.first &&
        n <= s.last)
      s.present.push_back(static_cast<uint32_t>(n));
  }
  std::sort(s.present.begin(), s.present.end());
  return CZuError::Success();
}

CZuError StreamsOfJobCommit(Indexing::JobCommit& commit, const std::string& dbDir, uint64_t jobId,
                            std::vector<PushStream>& streams) {
  for (WQMessageBase& entry : commit.getlistobject(1, 1, kPushCommitTag, 0x236ce4, true)) {
    PushStream s;
    s.stream = entry.getstring(1, 1, kPushCountTag, 0xbf78bb);
    s.second = entry.getstring(2, 5, kPushCountTag, 0x532ea0);
    s.third = entry.getstring(3, 9, kPushCountTag, 0x3bdaf8);
    // The levels become folder names in StreamDir, so they are checked before a folder is listed.
    // One bad level fails the whole job, not just its stream.
    for (const std::string* level : {&s.stream, &s.second, &s.third}) {
      if (!Utils::IsSafePathName(*level))
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid stream level [%s] in job commit file",
                                       level->c_str());
    }
    const int64_t count = entry.getint64(13, kPushCountTag, 0x66291);
    // A count of 0 or less gives last 0, an empty range since first is 1. A count of 5000000000 is
    // cut to 4294967295.
    s.last = count <= 0 ? 0 : count > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX
                                                                      : static_cast<uint32_t>(count);
    s.listed = true;
    if (count > 0) {
      const std::string dir = StreamDir(dbDir, s);
      CZuError err = PresentLogs(dir, s);
      if (err.IsError()) return err.Push(FX_HERE);
      // The file's own count is compared, not the cut one in last. A count of 5 with logs 1, 2, 4
      // and 7 in the folder keeps 1, 2 and 4 and reports 2 missing. The stream is still pushed.
      if (static_cast<uint64_t>(count) > s.present.size()) {
        Utils::DbgLogger log;
        LM_LOG(log, -1,
               "Job commit file of job [%llu] counts [%lld] logs of stream [%s], [%llu] of them are "
               "in [%s]: [%llu] missing",
               static_cast<ull>(jobId), static_cast<long long>(count), s.stream.c_str(),
               static_cast<ull>(s.present.size()), dir.c_str(),
               static_cast<ull>(count) - static_cast<ull>(s.present.size()));
      }
    }
    streams.push_back(std::move(s));
  }
  return CZuError::Success();
}

}  // namespace

std::string StreamDir(const std::string& dbDir, const PushStream& s) {
  return CZuPath::Append(CZuPath::Append(CZuPath::Append(dbDir, s.stream).str(), s.second).str(),
                         s.third)
      .str();
}

CZuError ReadPushStreams(const std::string& dbDir, const std::string& dbName, uint64_t jobId,
                         std::vector<PushStream>& streams) {
  CZuFile file;
  CZuError err = file.Open(CZuPath::Append(dbDir, JOB_COMMIT_FILE).str(), "r");
  if (err.IsError()) return err.Push(FX_HERE);
  Indexing::JobCommit commit;
  const int read = commit.readXmlFromFile(&file);
  (void)file.Close();
  if (read != 0) {
    CZuError bad = FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Failed to read job commit file during CommitJob [%llu] during reconstruction of DB [%s]",
        static_cast<ull>(jobId), dbName.c_str());
    Utils::DbgLogger log;
    LM_LOG(log, -1, "%s", bad.AsString().c_str());
    return bad;
  }
  err = StreamsOfJobCommit(commit, dbDir, jobId, streams);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
