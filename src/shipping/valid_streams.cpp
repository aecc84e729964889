/*
 * Answers which streams and archive files of a job are valid by reading the job's log folder on
 * disk. FromRequest turns the request message into a plain query, and FindValidStreams resolves
 * the job folder and takes one of two paths. When the query names a database whose folder holds a
 * job commit file, that file alone gives the answer; otherwise the whole folder is walked, with
 * WalkDatabase reading the subfolders and AddTempList the temporary lists. Both add to one set of
 * ids, which goes into the reply at the end. The reply is written only just before a successful
 * return, so an error leaves it as it was.
 */
#include "shipping/valid_streams.h"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "indexutils/stream_file_lockers.h"
#include "indexutils/stream_ids.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr uint32_t kValidStreamsReqTag = Indexing::FetchValidStreamsReq::kTag;
constexpr uint32_t kRespTag = Indexing::FetchValidStreamsResp::kTag;
constexpr uint32_t kValidDbStreamsTag = Indexing::DbStreams::kTag;
constexpr uint32_t kValidCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kValidCountTag = Indexing::StreamFilesCount::kTag;
constexpr uint32_t kDirInfoTag = Indexing::StreamDirInfo::kTag;
constexpr uint32_t kTmpListTag = Indexing::IdxTmpAfileList::kTag;

std::string Join(const std::string& dir, const std::string& name) {
  return CZuPath::Append(dir, name).str();
}

// For a name that came with the request and must not become part of a path. With what as
// "database" the text reads "Refused database name [...]".
CZuError UnsafeName(const char* what, const std::string& name) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refused %s name [%s]", what, name.c_str());
}

// Reads one XML message from path, opened read-only.
CZuError ReadXml(const std::string& path, WQMessageBase& message, int& readResult) {
  CZuFile file;
  CZuError opened = file.Open(path, 0, 0707);
  if (opened.IsError()) return opened.Push(FX_HERE);
  // The outcome comes in two parts: the returned error covers only the open, and readResult the
  // parsing. Callers must test both, and after a failed open readResult has not been set here.
  readResult = message.readXmlFromFile(&file);
  return CZuError::Success();
}

// The temporary archive-file list at path adds its ids to found.
CZuError AddTempList(const std::string& path, std::set<uint32_t>& found) {
  Utils::DbgLogger log;
  LM_LOG(log, 3, "Found temp afile list file [%s]", path.c_str());
  Indexing::IdxTmpAfileList list;
  int readResult = 0;
  CZuError err = ReadXml(path, list, readResult);
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to open temp afile list file [%s], err [%s] ", path.c_str(),
           err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  // An unreadable list fails the whole query; skipping it would give a reply that lacks its ids
  // without saying so.
  if (readResult != 0) {
    LM_LOG(log, -1, "Failed to read temp afile list file [%s], retCode [%d] ", path.c_str(),
           readResult);
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to read temp afile list file [%s]",
                                   path.c_str());
  }
  // These ids are taken as they are, without the comparison with the requester's list that
  // WalkDatabase makes.
  for (unsigned int id : list.getlistuint(1, 1, kTmpListTag, 0x3ef62d, true)) {
    LM_LOG(log, 3, "Adding [%u] from temp afile list to valid afile list", id);
    found.insert(id);
  }
  return CZuError::Success();
}

// One database folder: its qualifying streams into entry, their ids of the
// requester's list into found.
CZuError WalkDatabase(const std::string& dbDir, const std::vector<uint32_t>& jobAfileIds,
                      Indexing::DbStreams& entry, std::set<uint32_t>& found) {
  Utils::DbgLogger log;
  CZuDirectory dir;
  CZuError err = dir.Open(dbDir, "*", false);
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to open database Directory [%s] ", dbDir.c_str());
    return err.Push(FX_HERE);
  }
  // A reference into entry's own list, so the names pushed below land in the message directly.
  std::vector<std::string>& streamIds = entry.getliststring(2, 5, kValidDbStreamsTag, 0x99f557, true);
  // first only picks the log text; a failed GetEntry ends the walk on any round. What entry and
  // found hold by then is dropped, since the caller gives up too.
  for (bool first = true;; first = false) {
    SZuDirEntry item;
    bool done = false;
    err = dir.GetEntry(&item, done);
    if (err.IsError()) {
      if (first)
        LM_LOG(log, -1, "Error [%s] while walking database Directory [%s] ", err.AsString().c_str(),
               dbDir.c_str());
      else
        LM_LOG(log, -1, "Error [%s] while walking  database Directory [%s] ",
               err.AsString().c_str(), dbDir.c_str());
      return err.Push(FX_HERE);
    }
    if (done) break;
    const std::string streamDir = Join(dbDir, item.name.str());
    // Only a folder with a stream info file counts as a stream; anything else is passed over
    // without an error.
    if (!item.isDirectory || !StreamDirInfoFileLocker::fileExists(streamDir)) continue;
    Indexing::StreamDirInfo info;
    err = StreamDirInfoFileLocker::read(streamDir, info);
    if (err.IsError()) {
      LM_LOG(log, -1, "Error [%s] while opening stream commit file at stream dir [%s] ",
             err.AsString().c_str(), streamDir.c_str());
      return err.Push(FX_HERE);
    }
    // A stream qualifies in either of two ways: by this value being set and not zero, or by
    // sharing an id with the requester's list below.
    bool qualifies =
        info.isSet(4, kDirInfoTag, 0xf0c0d2) && info.getint64(7, kDirInfoTag, 0xf0c0d2) != 0;
    // The loop goes on after the first match because found needs each shared id. With 5, 7, 9 in
    // the info and 7, 9, 12 requested, 7 and 9 are added and 5 is not.
    for (unsigned int id : info.getlistuint(3, 6, kDirInfoTag, 0x91de96, true)) {
      if (std::find(jobAfileIds.begin(), jobAfileIds.end(), id) == jobAfileIds.end()) continue;
      qualifies = true;
      found.insert(id);
    }
    if (!qualifies) continue;
    // One name per component: folder "S1" with components "a" and "b" gives "S1*a" and "S1*b". A
    // qualifying stream without components adds no name, yet its ids stay in found.
    for (const std::string& component : info.getliststring(2, 5, kDirInfoTag, 0x42c824, true))
      streamIds.push_back(item.name.str() + "*" + component);
  }
  return CZuError::Success();
}

}  // namespace

ValidStreamsQuery ValidStreamsQuery::FromRequest(WQMessageBase& request) {
  ValidStreamsQuery query;
  query.jobId = static_cast<uint64_t>(request.getint64(1, kValidStreamsReqTag, 0x9a9b8));
  // Narrowed from 64 to 32 bits, as is hubgroupId below: only the low half is kept.
  query.flags = static_cast<uint32_t>(request.getint64(2, kValidStreamsReqTag, 0x4b7897));
  const std::vector<unsigned int>& ids = request.getlistuint(3, 3, kValidStreamsReqTag, 0x215dd2, true);
  query.jobAfileIds.assign(ids.begin(), ids.end());
  query.clientName = request.getstring(4, 4, kValidStreamsReqTag, 0xb304f6);
  query.backupSet = request.getstring(5, 8, kValidStreamsReqTag, 0xbeb2c4);
  query.dbName = request.getstring(6, 12, kValidStreamsReqTag, 0x2e8c29);
  query.hubgroupId = static_cast<uint32_t>(request.getint64(16, kValidStreamsReqTag, 0xabf829));
  return query;
}

CZuError FillDbStreamsFromJobCmt(const std::string& path, const std::string& dbName,
                                 Indexing::DbStreams& out) {
  Indexing::JobCommit commit;
  int readResult = 0;
  CZuError err = ReadXml(path, commit, readResult);
  if (err.IsError()) return err.Push(FX_HERE);
  // out is still untouched here, so a failed read leaves the caller's entry unchanged.
  if (readResult != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to read job commit xml from file [%s]",
                                   path.c_str());
  std::vector<std::string> streamIds;
  for (const WQMessageBase& count : commit.getlistobject(1, 1, kValidCommitTag, 0x236ce4, true)) {
    streamIds.push_back(Utils::MangleStreamId(count.getstring(1, 1, kValidCountTag, 0xbf78bb),
                                              count.getstring(2, 5, kValidCountTag, 0x532ea0),
                                              count.getstring(3, 9, kValidCountTag, 0x3bdaf8)));
  }
  // The database name itself goes last in the list, so a commit with two streams gives three
  // entries and one with none still gives one.
  streamIds.push_back(dbName);
  out.setstring(1, 1, dbName, kValidDbStreamsTag, 0x7c8416);
  out.getliststring(2, 5, kValidDbStreamsTag, 0x99f557, true) = streamIds;
  return CZuError::Success();
}

CZuError FindValidStreams(const ValidStreamsQuery& query, Indexing::FetchValidStreamsResp& reply) {
  Utils::DbgLogger log;
  std::string jobDir;
  CZuError err = IndexDirManager::Instance()->GetJobLogDir(
      query.clientName, query.hubgroupId, query.backupSet, query.jobId, jobDir, query.flags);
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to get Log Directory for Client Name [%s] and Job Id [ %llu ]",
           query.clientName.c_str(), static_cast<ull>(query.jobId));
    return err.Push(FX_HERE);
  }
  // Must come before the name is joined to jobDir below. An empty name is allowed and leads
  // straight to the walk.
  if (!query.dbName.empty() && !Utils::IsSafePathName(query.dbName))
    return UnsafeName("database", query.dbName);

  CZuDirectory dir;
  err = dir.Open(jobDir, "*", false);
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to open job Directory [%s] for clientName [%s] , jobId [%llu]",
           jobDir.c_str(), query.clientName.c_str(), static_cast<ull>(query.jobId));
    // Looked at only after the open failed: a missing folder is a success with nothing added to
    // the reply, while one that exists but cannot be opened is an error.
    if (!CZuPath::Exists(jobDir)) return CZuError::Success();  // a job without logs here
    return err.Push(FX_HERE);
  }

  std::vector<WQMessageBase> databases;
  if (!query.dbName.empty()) {
    const std::string commitPath = Join(Join(jobDir, query.dbName), JOB_COMMIT_FILE);
    // Without a commit file the query falls through to the walk, which covers each database folder
    // of the job, not just the named one.
    if (CZuPath::Exists(commitPath)) {
      Indexing::DbStreams entry;
      err = FillDbStreamsFromJobCmt(commitPath, query.dbName, entry);
      if (err.IsError()) {
        LM_LOG(log, -1, "Error [%s] while filling streams for db [%s]", err.AsString().c_str(),
               query.dbName.c_str());
        return err.Push(FX_HERE);
      }
      databases.push_back(entry);
      // On this path the reply gets one database and no id list; the requester's ids are not
      // consulted.
      reply.setlistobject(3, 6, &databases, kRespTag, 0xbd8df9);
      return CZuError::Success();
    }
  }

  // A set, because the same id may turn up in several streams and temporary lists.
  std::set<uint32_t> found;
  for (bool first = true;; first = false) {
    SZuDirEntry item;
    bool done = false;
    err = dir.GetEntry(&item, done);
    if (err.IsError()) {
      if (first)
        LM_LOG(log, -1, "Error [%s] while walking job Directory [%s] ", err.AsString().c_str(),
               jobDir.c_str());
      else
        LM_LOG(log, -1, "Failed to walk job Directory [%s] ", jobDir.c_str());
      return err.Push(FX_HERE);
    }
    if (done) break;
    const std::string name = item.name.str();
    const std::string path = Join(jobDir, name);
    if (!item.isDirectory) {
      // The text may stand anywhere in the file name. Folders never reach this test and are walked
      // as databases.
      if (name.find(TEMP_AFILES_FOR_STREAM_PREFIX) != std::string::npos) {
        err = AddTempList(path, found);
        if (err.IsError()) return err.Push(FX_HERE);
      } else {
        LM_LOG(log, 3, "dbDirPath [%s] is not a directory, Skipping it ", path.c_str());
      }
      continue;
    }
    Indexing::DbStreams entry;
    entry.setstring(1, 1, name, kValidDbStreamsTag, 0x7c8416);
    err = WalkDatabase(path, query.jobAfileIds, entry, found);
    if (err.IsError()) return err.Push(FX_HERE);
    // A database without stream names is left out, but ids it added to found are still reported.
    if (!entry.getliststring(2, 5, kValidDbStreamsTag, 0x99f557, true).empty())
      databases.push_back(entry);
  }
  // Ascending and without repeats: 9, 4, 9 found on the way become 4, 9. The id list is set even
  // when empty, the databases only when there are some.
  std::vector<unsigned int> ids(found.begin(), found.end());
  reply.setlistuint(2, 5, &ids, kRespTag, 0x215dd2);
  if (!databases.empty()) reply.setlistobject(3, 6, &databases, kRespTag, 0xbd8df9);
  return CZuError::Success();
}

}  // namespace I2
