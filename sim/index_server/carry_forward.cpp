/*
 * Answers browse requests that ask for a job's index logs to be generated from those an earlier
 * job archived. OnBrowse reads the ids out of the nested request, handles the scripted failures at
 * once and otherwise starts a thread that runs Generate: choose the archive file, restore it under
 * the earlier job's directory, copy the logs to the current job's, then write the files that
 * describe them. A Generation carries the ids in and the result out, one copy per thread. Stop
 * joins the threads, so it has to run before anything they use goes away.
 */
#include "carry_forward.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "backup/restore_files.h"
#include "foundation/directory.h"
#include "indexclient/browse_resolve.h"
#include "indexutils/copy_missing_files.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "indexutils/stream_file_lockers.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ops_control.h"
#include "size_browse.h"
#include "sitestore/site_store.h"

namespace simidx {

namespace {

constexpr uint32_t kRequestTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kGenerateTag = databrowse::BrowseAdvConfigGenerateIdxLogs::kTag;
constexpr uint32_t kDirInfoTag = Indexing::StreamDirInfo::kTag;
constexpr int64_t kCarryForwardOperation = 11;
constexpr int64_t kNotFound = 4;
constexpr int64_t kEngineError = 3;
// Closes each browse that is answered: alone after a success, or behind the answer that tells of
// an error or of nothing found.
constexpr int64_t kBrowseComplete = 5;
constexpr char kFileView[] = "HVXFILEVIEW";
constexpr char kNothingToPull[] = "Nothing to pull forward";
// Looked for anywhere in an archive file's name, so a name with text before or after it matches
// too.
constexpr char kLogsArchive[] = "IdxLogs_V1";

// The nested object at (ordinal, index, hash) of parent, or null.
WQMessageBase* Child(WQMessageBase* parent, uint32_t ordinal, uint32_t index, uint32_t hash,
                     uint32_t module, uint32_t number) {
  // A null parent gives null, so lookups can be chained without a check at each level; a field
  // that is not set ends the chain in the same way.
  if (parent == nullptr || !parent->isSet(ordinal, parent->getTagID(), hash)) return nullptr;
  return parent->getObjectAccessor(true, false, ordinal, index, parent->getTagID(), hash, module,
                                   number);
}

// The generate-index-logs object of an operation-11 browse, or null.
WQMessageBase* GenerateOf(WQMessageBase& request) {
  // The tag is tested first because the operation field is read with the browse request's own tag.
  if (request.getTagID() != kRequestTag ||
      request.getint64(1, kRequestTag, 0xbc38bb) != kCarryForwardOperation)
    return nullptr;
  // The object sits four levels down: options, config, extended config, generate. A level that is
  // not set makes the later lookups return null, so the request then counts as an ordinary browse.
  WQMessageBase* options = Child(&request, 11, 11, 0x19066b, databrowse::BrowseAdvancedOptions::kModule,
                                 databrowse::BrowseAdvancedOptions::kNumber);
  WQMessageBase* config = Child(options, 3, 6, 0xa755d5, databrowse::BrowseAdvancedConfig::kModule,
                                databrowse::BrowseAdvancedConfig::kNumber);
  WQMessageBase* extended =
      Child(config, 5, 5, 0x594ddb, databrowse::BrowseAdvancedConfigExtendedConfig::kModule,
            databrowse::BrowseAdvancedConfigExtendedConfig::kNumber);
  return Child(extended, 2, 2, 0xd1f567, databrowse::BrowseAdvConfigGenerateIdxLogs::kModule,
               databrowse::BrowseAdvConfigGenerateIdxLogs::kNumber);
}

// The archive file id of the generate object's first map element (0: none).
uint32_t MappedAfile(WQMessageBase& generate) {
  // Only the first element is read; further elements have no effect on the generation.
  std::vector<WQMessageBase>& map = generate.getlistobject(8, 8, kGenerateTag, 0x66a797, true);
  if (map.empty()) return 0;
  WQMessageBase* ref = Child(&map[0], 2, 2, 0x80b3a2, databrowse::ArchiveFileRef::kModule,
                             databrowse::ArchiveFileRef::kNumber);
  return ref == nullptr
             ? 0
             : static_cast<uint32_t>(ref->getint64(2, databrowse::ArchiveFileRef::kTag, 0x78517d));
}

// The first four fields are input taken from the request, the last three are filled in by
// Generate. fromJob and fromAfile mean something only when found is true, and found says nothing
// about success, so the error has to be tested before it.
struct Generation {
  uint64_t jobId = 0;
  uint32_t appId = 0;
  uint32_t afileId = 0;     // the map element's: the current job's
  uint32_t hubgroupId = 0;  // of the current job's log directory
  bool found = false;       // a previous cycle was found
  int64_t fromJob = 0;
  uint64_t fromAfile = 0;
};

// Restores the logs of (backupSet, dbName) of file's job into this
// machine's cache; dir: that job's log directory.
CZuError RestorePrevious(const std::string& client, const SiteArchiveFile& file,
                         const std::string& dir, const std::string& dbName) {
  TXRestoreFiles restore;
  (void)restore.setFocusClientName(client);
  restore.setKeepExistingFiles(true);
  // The restore calls report success as 1, not as a CZuError, so each result is compared with 1
  // and turned into an error here.
  if (restore.init(client.c_str(), client.c_str(), "default", 0, 0, 0,
                   static_cast<unsigned long>(file.appId), 1, 2, 0) != 1)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "The previous cycle's restore did not start");
  // The folder to restore is the database's own one inside the earlier job's log directory: dir
  // "/c/J9" with dbName "sales" gives "/c/J9/sales".
  const std::string folder = dir + "/" + dbName;
  const char* paths[] = {folder.c_str()};
  const char* excludes[] = {"/nothing"};
  const int words[] = {5};
  ArchiveFileId_t afile;
  afile.hubgroupId = file.hubgroupId;
  afile.archiveGroup = file.groupNumber;
  afile.archiveFileId = static_cast<uint32_t>(file.afileId);
  // The chain stops at the first step that fails, so nothing is requested without parameters and
  // nothing is waited for unless the request was accepted.
  const bool restored = restore.setRestoreParameters(paths, 1, excludes, words, 1, 0) == 1 &&
                        restore.restoreAllFiles(afile) == 1 && restore.waitForCompletion() == 1;
  // finalize runs after a failed restore too, with 1 instead of 0 as its first argument, and its
  // own failure makes the whole restore fail.
  const bool finished = restore.finalize(restored ? 0 : 1, 0) == 1;
  if (!restored || !finished)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Failed to restore archive file [%llu]",
                                   static_cast<unsigned long long>(file.afileId));
  return CZuError::Success();
}

// The folders directly in dir.
CZuError Folders(const std::string& dir, std::vector<std::string>& names) {
  // Emptied first, so a vector that is used again holds only this directory's folders.
  names.clear();
  CZuError err = CZuDirectory::Walk(
      dir, names, 0, true, [](const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
        if (entry.isDirectory) found.push_back(entry.name);
      });
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The action logs ("ActionLog_*.al") directly in dir.
CZuError ActionLogs(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  CZuError err = CZuDirectory::Walk(
      dir, names, 0, true, [](const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
        // Prefix and ending must both match, on something that is not a folder: "ActionLog_3.al"
        // is counted, "ActionLog_3.al.tmp" is not.
        if (!entry.isDirectory && entry.name.rfind("ActionLog_", 0) == 0 &&
            entry.name.ends_with(".al"))
          found.push_back(entry.name);
      });
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The commit file of a component: the logs it holds.
CZuError CountLogs(const std::string& stream, const std::string& second, const std::string& third,
                   const std::string& componentDir) {
  constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
  // The number comes from the directory as it stands now, so the logs must all have been copied
  // before this runs. A component without logs is written with a count of 0.
  std::vector<std::string> logs;
  CZuError err = ActionLogs(componentDir, logs);
  if (err.IsError()) return err.Push(FX_HERE);
  Indexing::StreamFilesCount counted;
  counted.setstring(1, 1, stream, kCountTag, 0xbf78bb);
  counted.setstring(2, 5, second, kCountTag, 0x532ea0);
  counted.setstring(3, 9, third, kCountTag, 0x3bdaf8);
  counted.setint64(4, 13, static_cast<int64_t>(logs.size()), kCountTag, 0x66291);
  err = I2::StreamCommitFileLocker::write(componentDir, counted);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Writes the directory information of every stream folder of dbDir (its
// components, "<second id>*<third id>" of the folders two levels down, and
// afileId as its one archive file) and each component's commit file.
CZuError NameArchiveFile(const std::string& dbDir, uint32_t afileId) {
  // The folders are three levels deep: dbDir/S/A/B is component "A*B" of stream S, and the action
  // logs lie in B.
  std::vector<std::string> streams;
  CZuError err = Folders(dbDir, streams);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& stream : streams) {
    const std::string streamDir = dbDir + "/" + stream;
    Indexing::StreamDirInfo info;
    // A reference to the list inside info, so the names pushed below are part of what is written
    // at the end.
    std::vector<std::string>& components = info.getliststring(2, 5, kDirInfoTag, 0x42c824, true);
    std::vector<std::string> seconds;
    err = Folders(streamDir, seconds);
    // Both loops test err in their conditions and stop at the first failure. The single test after
    // them then returns before a partial component list can be written.
    for (size_t i = 0; !err.IsError() && i < seconds.size(); ++i) {
      std::vector<std::string> thirds;
      err = Folders(streamDir + "/" + seconds[i], thirds);
      for (size_t k = 0; !err.IsError() && k < thirds.size(); ++k) {
        components.push_back(seconds[i] + "*" + thirds[k]);
        // Each component gets its commit file before the stream's directory information that names
        // it is written.
        err = CountLogs(stream, seconds[i], thirds[k],
                        streamDir + "/" + seconds[i] + "/" + thirds[k]);
      }
    }
    if (err.IsError()) return err.Push(FX_HERE);
    // The logs came out of the earlier job's archive file but are listed under the current job's,
    // which is why the id is passed in and not read from the restored data.
    info.getlistuint(3, 6, kDirInfoTag, 0x91de96, true) = {afileId};
    err = I2::StreamDirInfoFileLocker::write(streamDir, info);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

// Generates the current job's logs from the previous cycle (found false:
// there is none).
CZuError Generate(const std::string& client, Generation& g) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  bool known = false;
  std::string backupSet, dbName;
  err = store->FindSubclientByAppId(g.appId, known, backupSet, dbName);
  if (err.IsError()) return err.Push(FX_HERE);
  // An unknown application id is an error, unlike a missing earlier cycle, which returns success
  // with found still false.
  if (!known)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No subclient has application id [%u]", g.appId);
  // Both names become parts of the paths built below, so they must pass the name check before the
  // cache is touched.
  if (!I2::Utils::IsSafePathName(backupSet) || !I2::Utils::IsSafePathName(dbName))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a database name [%s:%s]", backupSet.c_str(),
                                   dbName.c_str());
  std::vector<SiteArchiveFile> files;
  err = store->ListDatabaseArchiveFiles(backupSet, dbName, files);
  if (err.IsError()) return err.Push(FX_HERE);
  const SiteArchiveFile* previous = nullptr;
  // The last match wins, so the result depends on the order of the list. With g.jobId 12 and log
  // archives of jobs 5, 9, 12 and 15, the loop ends on job 9, and on the last one listed if job 9
  // has several. previous points into files, which must stay unchanged while it is used.
  for (const SiteArchiveFile& file : files) {  // by job, then oldest first
    if (file.name.find(kLogsArchive) == std::string::npos || file.jobId <= 0 ||
        static_cast<uint64_t>(file.jobId) >= g.jobId)
      continue;
    previous = &file;
  }
  if (previous == nullptr) return CZuError::Success();
  // Set before the restore, so a failure further down returns an error with found already true.
  g.found = true;
  g.fromJob = previous->jobId;
  g.fromAfile = previous->afileId;

  I2::IndexDirManager* dirs = I2::IndexDirManager::Instance();
  std::string fromDir, toDir;
  // From here each step runs only if the ones before it succeeded, and the first error is kept for
  // the one test at the end.
  err = dirs->GetJobLogDir(client, previous->hubgroupId, backupSet,
                           static_cast<uint64_t>(previous->jobId), fromDir, 0);
  if (!err.IsError())
    err = dirs->GetJobLogDir(client, g.hubgroupId, backupSet, g.jobId, toDir, 0);
  // The restore makes the database's folder, not the cache's folders above.
  if (!err.IsError()) err = CZuDirectory::Create(fromDir, true, 0700);
  if (!err.IsError()) err = RestorePrevious(client, *previous, fromDir, dbName);
  // No restore runs into the target directory, so here the database's folder has to be created as
  // well.
  if (!err.IsError()) err = CZuDirectory::Create(toDir + "/" + dbName, true, 0700);
  if (!err.IsError())
    err = I2::Utils::CopyMissingFiles(fromDir + "/" + dbName, toDir + "/" + dbName, true);
  // Has to follow the copy, because it finds streams and components by walking the copied folders.
  if (!err.IsError()) err = NameArchiveFile(toDir + "/" + dbName, g.afileId);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

bool IsCarryForward(WQMessageBase& request) { return GenerateOf(request) != nullptr; }

void CarryForward::OnResolve(CTxNetworkServer* server, int64_t handle, WQMessageBase& resolve) {
  WQMessageBase* asked =
      Child(&resolve, 1, 1, 0xd057f, databrowse::BrowseRequest::kModule,
            databrowse::BrowseRequest::kNumber);
  // Stays empty unless the resolve belongs to a carry-forward browse; only then is the control
  // file consulted.
  std::string view;
  if (asked != nullptr && IsCarryForward(*asked)) {
    const OpsControl control = OpsControl::Read(client_);
    view = control.view.empty() ? kFileView : control.view;
  }
  std::vector<std::unique_ptr<WQMessageBase>> answers;
  answers.push_back(I2::ResolveAnswer(resolve, view));
  (void)SendAnswers(server, handle, answers);
}

// The request must already have passed IsCarryForward, since the generate object is used here
// without a null test.
void CarryForward::OnBrowse(CTxNetworkServer* server, int64_t handle, WQMessageBase& request) {
  WQMessageBase* generate = GenerateOf(request);
  WQMessageBase* entity = Child(&request, 3, 3, 0x9de3e3, TxEntities::GenericEntity::kModule,
                                TxEntities::GenericEntity::kNumber);
  Generation g;
  g.jobId = static_cast<uint64_t>(generate->getint64(2, kGenerateTag, 0xd370b1));
  // A request without an entity goes on with application id 0, and the lookup in Generate decides
  // whether a subclient has it.
  g.appId = static_cast<uint32_t>(
      entity == nullptr ? 0 : entity->getint64(11, TxEntities::GenericEntity::kTag, 0xa4b486));
  g.afileId = MappedAfile(*generate);
  g.hubgroupId = static_cast<uint32_t>(generate->getint64(3, kGenerateTag, 0xabf829));
  const OpsControl control = OpsControl::Read(client_);
  if (control.carryForward == "fail") {
    // Recorded before the session is closed, so the line is already written when the client sees
    // the connection end.
    RecordOps(client_, {"carryforward", std::to_string(g.jobId), std::to_string(g.appId), "fail"});
    CTxNetwork* session = nullptr;
    // A session that cannot be acquired leaves nothing to disconnect. Once acquired, it must be
    // released again, even after the disconnect.
    if (server->AcquireSession(handle, &session).IsError()) return;
    (void)session->Disconnect();
    (void)server->ReleaseSession(handle);
    return;
  }
  if (control.carryForward == "error") {
    RecordOps(client_, {"carryforward", std::to_string(g.jobId), std::to_string(g.appId), "error"});
    std::vector<std::unique_ptr<WQMessageBase>> answers;
    answers.push_back(BrowseAnswer(kEngineError, 0, control.carryForwardText));
    answers.push_back(BrowseAnswer(kBrowseComplete, 0, ""));
    (void)SendAnswers(server, handle, answers);
    return;
  }
  // The stop flag is tested and the thread added under one lock. Either Stop finds the thread in
  // the list and joins it, or this browse starts none.
  std::lock_guard<std::mutex> guard(mu_);
  if (stop_) return;
  // g is captured by value, and mutable lets Generate fill in the thread's own copy. this and
  // server are plain pointers, so both objects must live until Stop has joined the thread.
  threads_.emplace_back([this, server, handle, g]() mutable {
    std::vector<std::unique_ptr<WQMessageBase>> answers;
    std::string outcome;
    CZuError err = Generate(client_, g);
    if (err.IsError()) {
      // The full error goes to stderr; the client gets only its number and a fixed text.
      std::fprintf(stderr, "%s\n", err.AsString().c_str());
      outcome = "unknown";
      answers.push_back(BrowseAnswer(kEngineError, FXErrorUtil::GetErrNo(err),
                                     "Failed to generate the job's logs"));
    } else if (!g.found) {
      outcome = "nothing";
      answers.push_back(BrowseAnswer(kNotFound, 0, kNothingToPull));
    } else {
      outcome = "from " + std::to_string(g.fromJob) + " afile " + std::to_string(g.fromAfile);
    }
    answers.push_back(BrowseAnswer(kBrowseComplete, 0, ""));
    // The outcome is on record before the answers go out, so a client that has its answer can rely
    // on the line being there.
    RecordOps(client_, {"carryforward", std::to_string(g.jobId), std::to_string(g.appId), outcome});
    (void)SendAnswers(server, handle, answers);
  });
}

void CarryForward::Stop() {
  // The list is emptied under the lock but joined outside it, because a restore can take long and
  // OnBrowse would otherwise block on mu_ meanwhile. A second call, such as the destructor's after
  // an explicit Stop, finds no threads and returns.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace simidx
