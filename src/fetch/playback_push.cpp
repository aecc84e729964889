// Pushing one job's logs to the index server for playback, and the failure
// notice of a reconstruction.
#include <pthread.h>

#include <cinttypes>
#include <memory>

#include "appmgr/focus.h"
#include "common/db_keys.h"
#include "common/logging.h"
#include "fetch/fetch_fields.h"
#include "fetch/log_fetcher.h"
#include "fetch/push_streams.h"
#include "foundation/path.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "indexutils/stream_ids.h"
#include "network/tx_network.h"

namespace I2 {

namespace {

using ull = unsigned long long;
// The limit is handed to each message separately, so a job with many logs can hold its session far
// longer than this.
constexpr int kSendSecs = 120;
constexpr uint32_t kPlayTag = Indexing::PlayBackReq::kTag;
constexpr uint32_t kInfoTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbInfoTag = IdxMetadata::IdxDbInfo::kTag;

// A timeout comes back through a flag and not as an error, so both are folded into one result
// here. Callers need to test only the returned error; 110 is ETIMEDOUT on Linux.
CZuError Send(CTxNetwork* session, WQMessageBase& message) {
  bool timedOut = false;
  CZuError sent = session->SendXMLMessage(&message, 0, kSendSecs, timedOut);
  if (sent.IsError()) return sent.Push(FX_HERE);
  if (timedOut) return FXErrorUtil::ErrorErrNo(FX_HERE, 110, "Send timed out");
  return CZuError::Success();
}

// The streams of a job with log ranges; error 22 before anything is sent
// when a range's stream id does not split or a log name does not read.
CZuError StreamsOfRanges(std::vector<Indexing::StreamLogRange>& ranges,
                         std::vector<PushStream>& streams) {
  for (Indexing::StreamLogRange& range : ranges) {
    PushStream s;
    // Each conversion runs only if the one before it succeeded, so the first failure is the one
    // returned. Streams already collected stay in the vector, and the caller must not use them
    // after an error.
    CZuError err = Utils::DeMangleStreamId(fetchfields::RangeStreamId(range), s.stream, s.second,
                                           s.third);
    if (!err.IsError()) err = Utils::makeLogfileNumber(fetchfields::FirstLog(range), s.first);
    if (!err.IsError()) err = Utils::makeLogfileNumber(fetchfields::LastLog(range), s.last);
    if (err.IsError()) return err.Push(FX_HERE, "Invalid log range");
    streams.push_back(std::move(s));
  }
  return CZuError::Success();
}

}  // namespace

// The caller sets taskStillOurs to true beforehand, since this method only clears it. A task that
// is missing or changed at the start gives an error, but a change of service found once the
// session is held gives success with the flag cleared, so callers must read both.
CZuError LogFetcher::PushLogsForPlayback(const std::string& key, const std::string& clientName,
                                         uint32_t appType, const std::string& dbGroup,
                                         const std::string& dbName, int engineType, JobInfo_t job,
                                         const std::string& serverGuid, bool& taskStillOurs,
                                         uint32_t reconTaskId, bool fromFetch) {
  Utils::DbgLogger log;
  std::string taskDbName;
  {
    // The lock covers only the checks and the copy of the name. It is released before any file or
    // network work, so the iterator must not be used after this block: another thread may change
    // the map by then.
    TxCriticalSectionLock guard(&tasksLock_);
    auto it = m_tasks.find(key);
    if (it == m_tasks.end()) {
      taskStillOurs = false;
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Task does not exist any more for DB [%s]",
                                     key.c_str());
    }
    // A push from the fetch must run on the thread that owns the task, which stops an older fetch
    // from pushing for a task since taken over. Other callers are held to the guid alone.
    if ((fromFetch && it->second.ownerThread != static_cast<uint64_t>(pthread_self())) ||
        it->second.serverGuid != serverGuid) {
      taskStillOurs = false;
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Task for DB [%s] has been updated to Ods Guid",
                                     key.c_str());
    }
    (void)PrintFetchLogsTask(it->second);
    taskDbName = it->second.dbName;
  }

  // One request serves the whole job. info and dbInfo point into it, so setting a field through
  // them changes the next message sent, and fields not set again keep their last value.
  Indexing::PlayBackReq request;
  request.setint64(4, 7, 3, kPlayTag, 0xb735af);
  request.setint64(5, 8, reconTaskId, kPlayTag, 0xbbf0cf);
  WQMessageBase* info = request.getObjectAccessor(true, true, 3, 6, kPlayTag, 0xc4684e,
                                                  Indexing::StreamInfo::kModule,
                                                  Indexing::StreamInfo::kNumber);
  info->setint64(1, 1, static_cast<int64_t>(job.jobId), kInfoTag, 0x9a9b8);
  info->setint64(3, 3, static_cast<int32_t>(job.jobFlags), kInfoTag, 0xb8521);
  // Going through int32_t turns values from 2147483648 up into negative ones: 4294967295 is sent
  // as -1.
  info->setint64(4, 4, static_cast<int32_t>(appType), kInfoTag, 0xad84fb);
  info->setstring(5, 5, job.appGuid, kInfoTag, 0xa7102a);
  info->setstring(6, 9, dbGroup, kInfoTag, 0xe8cdc9);
  info->setint64(10, 19, job.hubgroupId, kInfoTag, 0xabf829);
  info->setstring(11, 20, clientName, kInfoTag, 0xb304f6);
  WQMessageBase* dbInfo = info->getObjectAccessor(true, true, 7, 13, kInfoTag, 0x2c764c,
                                                  IdxMetadata::IdxDbInfo::kModule,
                                                  IdxMetadata::IdxDbInfo::kNumber);
  // The message carries the name held in the task, while the folder below is built from the dbName
  // argument. The two can differ, as when a working name is passed in.
  dbInfo->setstring(1, 1, taskDbName, kDbInfoTag, 0x74597c);

  std::string jobDir;
  CZuError err = IndexDirManager::Instance()->GetJobLogDir(clientName, job.hubgroupId, dbGroup,
                                                           job.jobId, jobDir, job.jobFlags);
  if (err.IsError()) return err.Push(FX_HERE);
  // The name becomes one path component of the log folder, so it is checked before it is joined.
  if (!Utils::IsSafePathName(dbName))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid database name [%s]", dbName.c_str());
  const std::string dbDir = CZuPath::Append(jobDir, dbName).str();
  const std::string commitPath = CZuPath::Append(dbDir, JOB_COMMIT_FILE).str();

  // Everything to send is read and checked before the session is taken.
  std::vector<PushStream> streams;
  // Given ranges replace the folder's own list of streams. They also decide the end of the push: a
  // job with ranges sends no job-commit request.
  if (!job.logRanges.empty()) {
    err = StreamsOfRanges(job.logRanges, streams);
    if (err.IsError()) return err.Push(FX_HERE);
  } else {
    err = ReadPushStreams(dbDir, dbName, job.jobId, streams);
    if (err.IsError()) return err.Push(FX_HERE);
  }

  CTxNetwork* session = nullptr;
  std::string currentGuid;
  err = IndexServerSession(key, engineType, session, currentGuid);
  // No session was obtained, so there is nothing to release. Beyond this point the code must reach
  // the single ReleaseSession call below.
  if (err.IsError()) return err;

  CZuError sendError;
  // Inside the lambda a return ends only the sending, so each way out still passes the release of
  // the session. Send failures are also kept in sendError, because the other stops are logged but
  // not returned as errors.
  CZuError stage = [&]() -> CZuError {
    // The session belongs to the service now in charge. If that is not the one that asked for the
    // logs, nothing is sent.
    if (currentGuid != serverGuid) {
      taskStillOurs = false;
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, 22,
          "Service [%s] that requested logs is no longer in charge for this database, so failing task",
          serverGuid.c_str());
    }
    LM_LOG(log, -1, "Pushing logs for job [%llu] for playback", static_cast<ull>(job.jobId));
    for (const PushStream& s : streams) {
      // Shutdown is tested between streams, so a stream already begun is sent to its end unless a
      // send fails.
      if (IsShuttingDown())
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service Shutdown detected!");
      info->setstring(8, 14, s.stream, kInfoTag, 0xbf78bb);
      dbInfo->setstring(2, 5, s.second, kDbInfoTag, 0xb81ac0);
      dbInfo->setstring(3, 9, s.third, kDbInfoTag, 0xa582d8);
      const std::string streamDir = StreamDir(dbDir, s);
      auto sendLog = [&](uint64_t n) -> CZuError {
        const std::string path = CZuPath::Append(streamDir, Utils::makeLogfileName(n)).str();
        request.setstring(2, 2, path, kPlayTag, 0xdd3325);
        // Field 1 is 0 for a log file and 1 for the closing job-commit request.
        request.setint64(1, 1, 0, kPlayTag, 0x28dad6);
        LM_LOG(log, 3, "Sending Playback request for DB [%s] logFilePath [%s]", key.c_str(),
               path.c_str());
        sendError = Send(session, request);
        if (sendError.IsError()) return sendError.Push(FX_HERE);
        return CZuError::Success();
      };
      // A listed stream sends just the numbers in present, so gaps are allowed: 3 and 5 make two
      // requests. Otherwise the range is sent whole: first 3 and last 5 make three, and a first
      // above last makes none.
      if (s.listed) {
        for (uint32_t n : s.present) {
          CZuError sent = sendLog(n);
          if (sent.IsError()) return sent;
        }
        continue;
      }
      // n counts up to last inclusive and stops at the top of its range.
      for (uint64_t n = s.first; n <= s.last; ++n) {
        CZuError sent = sendLog(n);
        if (sent.IsError()) return sent;
      }
    }
    if (!job.logRanges.empty()) return CZuError::Success();
    // The request still holds the names of the last stream sent. They are blanked because the
    // job-commit file belongs to the job as a whole.
    info->setstring(8, 14, "", kInfoTag, 0xbf78bb);
    dbInfo->setstring(2, 5, "", kDbInfoTag, 0xb81ac0);
    dbInfo->setstring(3, 9, "", kDbInfoTag, 0xa582d8);
    info->setint64(13, 25, job.validateExtents ? 1 : 0, kInfoTag, 0xb8b8ec);
    request.setstring(2, 2, commitPath, kPlayTag, 0xdd3325);
    if (job.moreJobsFollow) {
      // Only the lowest bit is added and the others are kept: 4 becomes 5, and 5 stays 5.
      const int64_t streamFlags = info->getint64(2, kInfoTag, 0x5830ca);
      info->setint64(2, 2, streamFlags | 1, kInfoTag, 0x5830ca);
    }
    request.setint64(1, 1, 1, kPlayTag, 0x28dad6);
    LM_LOG(log, 3, "Sending Playback request for DB [%s] jobCommitFileName [%s]", key.c_str(),
           commitPath.c_str());
    sendError = Send(session, request);
    if (sendError.IsError()) return sendError.Push(FX_HERE);
    return CZuError::Success();
  }();
  if (stage.IsError()) {
    LM_LOG(log, -1, "Failed to send playback request to Index Server Process for DB [%s] , err [%s]",
           key.c_str(), stage.AsString().c_str());
  } else {
    LM_LOG(log, 0, "Done sending logs for job [%llu] DB [%s]", static_cast<ull>(job.jobId),
           key.c_str());
    // This must come before the release, as the session id is read from the session still held. It
    // runs only when everything was sent.
    PushEnded(key, serverGuid, job, Utils::DbToIdxSrvrSessionCache::Instance()->SessionId(session));
  }
  (void)Utils::DbToIdxSrvrSessionCache::Instance()->ReleaseSession(currentGuid, session);
  if (sendError.IsError()) return sendError.Push(FX_HERE);
  return CZuError::Success();
}

CZuError LogFetcher::NotifyIndexServerOnFailure(const std::string& dbGroup,
                                                const std::string& dbName, int engineType,
                                                const std::string& serverGuid, uint64_t jobId,
                                                bool failureTolerated) {
  // The guid of the service reached is not needed here, so it is dropped. Passing the guid's
  // address limits the notice to that one service.
  std::string server;
  return SendFailureNotice(dbGroup, dbName, engineType, &serverGuid, jobId, failureTolerated,
                           server);
}

// A null expectedGuid sends the notice to whichever service is in charge. With a guid given, a
// different service gets nothing and the result is still success, so success does not prove that a
// notice went out.
CZuError LogFetcher::SendFailureNotice(const std::string& dbGroup, const std::string& dbName,
                                       int engineType, const std::string* expectedGuid,
                                       uint64_t jobId, bool failureTolerated,
                                       std::string& server) {
  const std::string key = Utils::FormBackupSetAndDbName(dbGroup, dbName);
  CTxNetwork* session = nullptr;
  std::string currentGuid;
  CZuError err = IndexServerSession(key, engineType, session, currentGuid);
  if (err.IsError()) return err;
  // Set even when the guid differs and nothing is sent, but left untouched when no session could
  // be had.
  server = currentGuid;
  CZuError sent;
  if (expectedGuid == nullptr || currentGuid == *expectedGuid) {
    constexpr uint32_t kTag = Indexing::FetchLogsAndPushStatusResp::kTag;
    Indexing::FetchLogsAndPushStatusResp status;
    status.setstring(1, 1, TXPI_Focus::getFocusClientName(false), kTag, 0xb304f6);
    status.setstring(2, 5, dbName, kTag, 0x2e8c29);
    status.setstring(3, 9, dbGroup, kTag, 0x4818a1);
    status.setint64(6, 18, 1, kTag, 0x96943d);
    status.setint64(7, 19, failureTolerated ? 1 : 0, kTag, 0xbcc981);
    status.setint64(8, 20, static_cast<int64_t>(jobId), kTag, 0x9a9b8);
    sent = Send(session, status);
  }
  (void)Utils::DbToIdxSrvrSessionCache::Instance()->ReleaseSession(currentGuid, session);
  if (sent.IsError()) return sent.Push(FX_HERE);
  return CZuError::Success();
}

// On success the caller owns the session and must release it with the guid returned here. A
// failure is logged here and wrapped as error 22 with the cause in its text, so callers return it
// as it is.
CZuError LogFetcher::IndexServerSession(const std::string& key, int engineType,
                                        CTxNetwork*& session, std::string& serverGuid) {
  CZuError err = Utils::DbToIdxSrvrSessionCache::Instance()->GetSession(key, engineType, session,
                                                                        serverGuid);
  if (!err.IsError()) return CZuError::Success();
  CZuError failed = FXErrorUtil::ErrorErrNo(
      FX_HERE, 22, " Failed to get session to Index Server Process for DB [%s] , err [%s]",
      key.c_str(), err.AsString().c_str());
  Utils::DbgLogger log;
  LM_LOG(log, -1, "%s", failed.AsString().c_str());
  return failed;
}

}  // namespace I2
