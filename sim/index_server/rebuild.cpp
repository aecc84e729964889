/*
 * Asks a log manager to push a database's logs again and answers the pushes as they are played
 * back. LoadRequest, MakeRequest or Resume fills request_ and dbKey_, and one of them must have
 * succeeded before Start, which dereferences request_. Start keeps a copy of the request on disk
 * and sends it; OnPlayback then picks out the pushes that belong to it and Answer reports each on
 * the same session. The kept copy goes when the last push succeeds or a failure notice comes, and
 * until then Resume can ask again. mu_ guards session_, which Start replaces and Answer sends on.
 */
#include "rebuild.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/fx_file.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "ops_control.h"
#include "playback_journal.h"
#include "sitestore/site_store.h"

namespace {

constexpr uint32_t kFetchPushReqTag = Indexing::FetchLogsAndPushReq::kTag;
constexpr uint32_t kJobTag = Indexing::JobArchFileInfo::kTag;
constexpr uint32_t kPlayTag = Indexing::PlayBackReq::kTag;
constexpr uint32_t kInfoTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbInfoTag = IdxMetadata::IdxDbInfo::kTag;
constexpr uint32_t kDoneTag = Indexing::JobPlaybackDone::kTag;
constexpr uint32_t kStatusTag = Indexing::FetchLogsAndPushStatusResp::kTag;
constexpr uint32_t kRebuildCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kRebuildCountTag = Indexing::StreamFilesCount::kTag;
constexpr uint32_t kRangeTag = Indexing::StreamLogRange::kTag;

// Whether every log the job-commit file at path lists lies beside it.
bool LogsPresent(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Indexing::JobCommit commit;
  // A file that does not parse as a job commit counts as logs missing, which Answer turns into a
  // failed status.
  if (commit.unserialize(text.str()) != 0) return false;
  const std::filesystem::path dbDir = std::filesystem::path(path).parent_path();
  for (WQMessageBase& entry : commit.getlistobject(1, 1, kRebuildCommitTag, 0x236ce4, true)) {
    const std::filesystem::path dir = dbDir / entry.getstring(1, 1, kRebuildCountTag, 0xbf78bb) /
                                      entry.getstring(2, 5, kRebuildCountTag, 0x532ea0) /
                                      entry.getstring(3, 9, kRebuildCountTag, 0x3bdaf8);
    const int64_t count = entry.getint64(13, kRebuildCountTag, 0x66291);
    // Logs are numbered from 1: a count of 3 needs ActionLog_1.al, ActionLog_2.al and
    // ActionLog_3.al. A count of 0 needs none, so such an entry passes.
    for (int64_t n = 1; n <= count; ++n) {
      if (!std::filesystem::is_regular_file(dir / ("ActionLog_" + std::to_string(n) + ".al")))
        return false;
    }
  }
  return true;
}

}  // namespace

CZuError Rebuild::LoadRequest(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The request is parsed into a local and moved into request_ only on success, so a failed load
  // leaves the earlier request and dbKey_ as they were.
  auto request = std::make_unique<Indexing::FetchLogsAndPushReq>();
  if (!in || request->unserialize(text.str()) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not a fetch-and-push request", file.c_str());
  // The key is backup set, colon, database name. OnPlayback builds the same form from a push and
  // compares the two, so both must change together.
  dbKey_ = request->getstring(5, 11, kFetchPushReqTag, 0x4818a1) + ":" +
           request->getstring(1, 1, kFetchPushReqTag, 0x2e8c29);
  request_ = std::move(request);
  // NoteRanges reads request_, so it has to follow the move.
  NoteRanges();
  return CZuError::Success();
}

CZuError Rebuild::MakeRequest(const std::string& dbKey, const std::string& logManager) {
  // The split is at the first colon, so "12:a:b" means backup set "12" and database "a:b".
  const size_t colon = dbKey.find(':');
  if (colon == std::string::npos)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--rebuild-db wants BS:DB, got [%s]", dbKey.c_str());
  const std::string backupSet = dbKey.substr(0, colon);
  const std::string dbName = dbKey.substr(colon + 1);
  std::shared_ptr<SiteStore> store;
  std::vector<SiteArchiveFile> files;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListDatabaseArchiveFiles(backupSet, dbName, files);
  if (err.IsError()) return err.Push(FX_HERE);
  auto request = std::make_unique<Indexing::FetchLogsAndPushReq>();
  request->setstring(1, 1, dbName, kFetchPushReqTag, 0x2e8c29);
  request->setstring(5, 11, backupSet, kFetchPushReqTag, 0x4818a1);
  request->setstring(8, 17, logManager, kFetchPushReqTag, 0xb304f6);
  request->setint64(2, 5, 1, kFetchPushReqTag, 0x6fa717);
  request->setint64(3, 6, NextReconTaskId(), kFetchPushReqTag, 0xbbf0cf);
  // One entry per job: its first archive file, and a second one (a job
  // written in two parts) as the entry's source archive file.
  std::vector<WQMessageBase> list;
  for (size_t i = 0; i < files.size(); ++i) {
    const SiteArchiveFile& file = files[i];
    // Only neighbouring files are merged, so a job's files must be adjacent in the list. Files 40
    // and 41 of job 7 followed by file 50 of job 8 give two entries: job 7 with 40 and source 41,
    // and job 8 with 50. The list cannot be empty here, as the first file always adds an entry.
    if (i > 0 && files[i - 1].jobId == file.jobId) {
      // Zero means no source archive file is set yet. A third file of the same job finds the field
      // taken and leaves it alone.
      if (list.back().getint64(45, kJobTag, 0x15eb66) == 0)
        list.back().setint64(28, 45, static_cast<int64_t>(file.afileId), kJobTag, 0x15eb66);
      continue;
    }
    Indexing::JobArchFileInfo job;
    job.setint64(1, 1, file.hubgroupId, kJobTag, 0x10e449);
    job.setint64(2, 2, file.jobId, kJobTag, 0x9a9b8);
    job.setint64(3, 3, static_cast<int64_t>(file.afileId), kJobTag, 0xa9ef78);
    job.setstring(7, 7, file.name, kJobTag, 0xee39a8);
    job.setstring(9, 15, file.client, kJobTag, 0xc29b18);
    job.setstring(10, 19, file.client, kJobTag, 0x9b327b);
    list.push_back(job);
  }
  request->setlistobject(11, 26, &list, kFetchPushReqTag, 0xd9f795);
  // NoteRanges is not needed here, since the entries built above carry no log ranges.
  dbKey_ = dbKey;
  request_ = std::move(request);
  return CZuError::Success();
}

CZuError Rebuild::Resume(std::string& logManager) {
  const std::string path = PendingPath();
  std::error_code ec;
  // A missing file is not an error for this overload: ec is set only when the lookup itself fails,
  // for instance for lack of permission.
  const bool kept = std::filesystem::exists(path, ec);
  if (ec) return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Cannot look for [%s]", path.c_str());
  // With nothing kept this succeeds and leaves logManager and request_ untouched, so the caller
  // must not take success alone as a sign that there is a request to start.
  if (!kept) return CZuError::Success();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string keptText = text.str();
  // KeepPending writes the log manager's name on the first line and the serialised request after
  // it. Only the first newline separates them, so the request may contain more. An empty name is
  // refused along with a missing separator.
  const size_t newline = keptText.find('\n');
  auto request = std::make_unique<Indexing::FetchLogsAndPushReq>();
  if (!in || newline == 0 || newline == std::string::npos ||
      request->unserialize(keptText.substr(newline + 1)) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] is not a kept request", path.c_str());
  // The kept copy holds the task id of the earlier attempt, so it gets a fresh one, counted from
  // the record.
  request->setint64(3, 6, NextReconTaskId(), kFetchPushReqTag, 0xbbf0cf);
  dbKey_ = request->getstring(5, 11, kFetchPushReqTag, 0x4818a1) + ":" +
           request->getstring(1, 1, kFetchPushReqTag, 0x2e8c29);
  request_ = std::move(request);
  NoteRanges();
  logManager = keptText.substr(0, newline);
  return CZuError::Success();
}

CZuError Rebuild::Start(const std::string& logManager, uint64_t doneOnly) {
  // The lock is held through connecting and sending, so an Answer on another thread waits until
  // the request has gone out rather than using a half-made session.
  std::lock_guard<std::mutex> guard(mu_);
  session_ = std::make_unique<CTxNetwork>();
  CZuError err = session_->Connect(logManager, "LogManager", 30);
  bool timedOut = false;
  Indexing::JobPlaybackDone done;
  // With doneOnly nonzero only this notice is sent, naming that job and the request's database.
  // Nothing is kept or recorded, so the pending file and the task count stay as they are.
  done.setint64(1, 1, static_cast<int64_t>(doneOnly), kDoneTag, 0x9a9b8);
  done.setstring(3, 3, request_->getstring(1, 1, kFetchPushReqTag, 0x2e8c29), kDoneTag, 0x2e8c29);
  done.setstring(4, 7, request_->getstring(5, 11, kFetchPushReqTag, 0x4818a1), kDoneTag, 0x4818a1);
  WQMessageBase* message = doneOnly != 0 ? static_cast<WQMessageBase*>(&done) : request_.get();
  if (!err.IsError() && doneOnly == 0) {
    std::string jobs;
    for (WQMessageBase& job : request_->getlistobject(11, 26, kFetchPushReqTag, 0xd9f795, true))
      jobs += (jobs.empty() ? "" : ",") + std::to_string(job.getint64(2, kJobTag, 0x9a9b8));
    // A request of no jobs leaves nothing to resume.
    if (jobs.empty()) DropPending();
    else err = KeepPending(logManager);
    // The line is written before sending, so an attempt whose send fails still uses up a task id.
    // Jobs 7 and 8 are listed as "7,8".
    if (!err.IsError()) Record("asked\t" + dbKey_ + "\t" + jobs + "\t" + std::to_string(::getpid()));
  }
  if (!err.IsError()) err = session_->SendXMLMessage(message, 0, 120, timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

std::string Rebuild::RecordPath() const {
  return PlatformSite::Root() + "/machines/" + client_ + "/IndexServer/rebuild.log";
}

std::string Rebuild::PendingPath() const {
  return PlatformSite::Root() + "/machines/" + client_ + "/IndexServer/rebuild-request.xml";
}

CZuError Rebuild::KeepPending(const std::string& logManager) const {
  std::string xml;
  if (request_->serialize(xml, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The rebuild request does not serialise");
  CZuError err = FXFile::WriteFileIntoPlace(PendingPath(), logManager + "\n" + xml);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void Rebuild::DropPending() const {
  // A file already gone is the wanted result, so ENOENT is not reported.
  if (std::remove(PendingPath().c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "cannot remove [%s]: errno %d\n", PendingPath().c_str(), errno);
}

// The id comes from the record file: two "asked" lines give 3, and a missing file gives 1.
// Removing those lines would make ids repeat, and changing the prefix in Start without changing it
// here would stop the count.
int64_t Rebuild::NextReconTaskId() const {
  std::ifstream in(RecordPath());
  int64_t asked = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("asked\t")) ++asked;
  return asked + 1;
}

void Rebuild::Record(const std::string& line) {
  CZuError err = AppendJournalLine(RecordPath(), line + "\n");
  if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
}

// Files a job pushes by range are recognised by path, so this stores for each ranged job the path
// ending of its last range, and whether the job is the request's last. An id "A*B" with file field
// "x" becomes "/A/B/x".
void Rebuild::NoteRanges() {
  std::vector<WQMessageBase>& jobs = request_->getlistobject(11, 26, kFetchPushReqTag, 0xd9f795, true);
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::vector<WQMessageBase>& ranges = jobs[i].getlistobject(19, 34, kJobTag, 0x793b9a, true);
    // A job without ranges gets no entry, and OnPlayback then answers only its files of type 1.
    if (ranges.empty()) continue;
    std::string id = ranges.back().getstring(1, 1, kRangeTag, 0xd54f80);
    for (char& c : id)
      if (c == '*') c = '/';
    rangedEnds_[jobs[i].getint64(2, kJobTag, 0x9a9b8)] = {
        "/" + id + "/" + ranges.back().getstring(3, 9, kRangeTag, 0x963069), i + 1 == jobs.size()};
  }
}

void Rebuild::OnPlayback(WQMessageBase& request) {
  WQMessageBase* info = request.getObjectAccessor(true, false, 3, 6, kPlayTag, 0xc4684e,
                                                  Indexing::StreamInfo::kModule,
                                                  Indexing::StreamInfo::kNumber);
  if (info == nullptr) return;
  // Only the rebuild's pushes of the rebuilt database's jobs are answered:
  // other playbacks go on beside the rebuild and are no part of it.
  if (request.getint64(7, kPlayTag, 0xb735af) != kRebuildRequestKind) return;
  WQMessageBase* dbInfo = info->getObjectAccessor(true, false, 7, 13, kInfoTag, 0x2c764c,
                                                  IdxMetadata::IdxDbInfo::kModule,
                                                  IdxMetadata::IdxDbInfo::kNumber);
  const std::string dbName = dbInfo != nullptr ? dbInfo->getstring(1, 1, kDbInfoTag, 0x74597c) : "";
  if (info->getstring(6, 9, kInfoTag, 0xe8cdc9) + ":" + dbName != dbKey_) return;
  const std::string path = request.getstring(2, 2, kPlayTag, 0xdd3325);
  // Type 1 is the job-commit file, answered once the logs it lists have been looked for. It is the
  // only kind that waits for a playback hold.
  if (request.getint64(1, kPlayTag, 0x28dad6) == 1) {
    AwaitPlaybackRun();
    // The lowest bit of this field means more is to come: 5 is not the last push, 4 is.
    Answer(*info, LogsPresent(path), (info->getint64(2, kInfoTag, 0x5830ca) & 1) == 0);
    return;
  }
  auto ranged = rangedEnds_.find(info->getint64(1, kInfoTag, 0x9a9b8));
  // Other files are answered only for jobs noted by NoteRanges, and of those only the file that
  // ends the last range; earlier ones pass without an answer.
  if (ranged == rangedEnds_.end()) return;
  const std::string& tail = ranged->second.first;
  // The size test comes first because the subtraction would wrap on a shorter path and compare
  // would throw. The tail's leading slash makes the match start at a whole folder name.
  if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
    Answer(*info, std::filesystem::is_regular_file(path), ranged->second.second);
}

void Rebuild::AwaitPlaybackRun() const {
  // The control file is read again every 20 ms, so removing the hold takes effect quickly. Past
  // the limit the push is answered even if the hold still stands. A steady clock keeps changes of
  // the system time from stretching or cutting the wait.
  const auto limit = std::chrono::steady_clock::now() + kHoldLimit;
  while (simidx::OpsControl::Read(client_).holdPlayback &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Rebuild::Answer(WQMessageBase& streamInfo, bool present, bool last) {
  WQMessageBase* info = &streamInfo;
  WQMessageBase* dbInfo = info->getObjectAccessor(true, false, 7, 13, kInfoTag, 0x2c764c,
                                                  IdxMetadata::IdxDbInfo::kModule,
                                                  IdxMetadata::IdxDbInfo::kNumber);
  const int64_t jobId = info->getint64(1, kInfoTag, 0x9a9b8);
  // The condition covers both tests: status is 1 if the job is the one set to fail or its files
  // are missing, and 0 otherwise.
  const int64_t status = static_cast<uint64_t>(jobId) == failJob_ || !present ? 1 : 0;
  Indexing::JobPlaybackDone done;
  done.setint64(1, 1, jobId, kDoneTag, 0x9a9b8);
  done.setstring(3, 3, dbInfo != nullptr ? dbInfo->getstring(1, 1, kDbInfoTag, 0x74597c) : "",
                 kDoneTag, 0x2e8c29);
  done.setstring(4, 7, info->getstring(6, 9, kInfoTag, 0xe8cdc9), kDoneTag, 0x4818a1);
  done.setint64(5, 15, status, kDoneTag, 0x96943d);
  done.setint64(6, 16, info->getint64(3, kInfoTag, 0xb8521), kDoneTag, 0xb8521);
  // The last column tells whether the files were found, not the outcome: a job failed through
  // failJob_ with its files in place is recorded with status 1 and "ok".
  Record("done\t" + std::to_string(jobId) + "\t" + std::to_string(status) + "\t" +
         (present ? "ok" : "missing"));
  {
    // The lock covers just the send, keeping Start from replacing session_ meanwhile. A push that
    // comes before any Start finds no session and is reported as an error.
    std::lock_guard<std::mutex> guard(mu_);
    bool timedOut = false;
    CZuError err = session_ != nullptr ? session_->SendXMLMessage(&done, 0, 120, timedOut)
                                       : FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No rebuild session");
    if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
  }
  // If the last push has status 1 the pending file stays, so the rebuild can be resumed.
  if (last && status == 0) {
    DropPending();
    Record("complete\t" + dbKey_);
    std::printf("rebuild complete %s\n", dbKey_.c_str());
    // Flushing lets a reader at the other end of a pipe see the line at once, as standard output
    // is normally block-buffered there.
    std::fflush(stdout);
  }
}

void Rebuild::OnFailureNotice(WQMessageBase& notice) {
  // Unlike a failed answer, a notice from the log manager ends the request for good: with the copy
  // gone, Resume finds nothing to ask again.
  DropPending();
  Record("failed\t" + std::to_string(notice.getint64(20, kStatusTag, 0x9a9b8)) + "\t" +
         std::to_string(notice.getint64(19, kStatusTag, 0xbcc981)));
}
