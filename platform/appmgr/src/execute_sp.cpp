/*
 * Answers stored procedure requests inside the process. The request tag picks a handler, which
 * parses the serialised request, works on the shared site store and serialises a response. The
 * handlers here return 0 for success, 22 for a request that does not parse, and the store's errno
 * or 1 for other failures; executeStoredProcedure turns a nonzero result into the error string.
 * Two of them first read a [Testing] registry value that lets a test delay or replace the answer.
 */
#include "appmgr/execute_sp.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "appmgr/platform_info.h"
#include "runtime/clock.h"

#include "appmgr/rfc_recorded_dm.h"
#include "fs_quota_usage.h"
#include "sql_backup_update.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace {

constexpr uint32_t kReq = Indexing::HvxCommitCatalogJobReq::kTag;
constexpr uint32_t kResp = Indexing::HvxCommitCatalogJobResp::kTag;

// An error that carries no errno becomes 1, because 0 would tell the caller that the procedure
// succeeded.
int CodeOf(const CZuError& err) {
  const int code = FXErrorUtil::GetErrNo(err);
  return code != 0 ? code : 1;
}

// Marks the request's source job cataloged; a job the job manager does not
// know is answered with an error text.
int CommitCatalogJob(const std::string& requestText, std::string& responseText) {
  Indexing::HvxCommitCatalogJobReq request;
  if (request.unserialize(requestText) != 0) return 22;
  const int64_t jobId = request.getint64(1, kReq, 0x9a9b8);
  const int64_t sourceJobId = request.getint64(2, kReq, 0xec511);
  const int64_t installation = request.getint64(3, kReq, 0xabf829);
  const int64_t commit = request.getint64(4, kReq, WQFieldNameHash("commitFlag"));
  const int64_t snap = request.getint64(5, kReq, WQFieldNameHash("isSnapJob"));

  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) {
    // The request's numbers are kept as one text on the source job's entry, for example "cataloged
    // commit=1 by-job=12 installation=3 snap=0". The job that asked appears only in that text; the
    // entry belongs to sourceJobId.
    err = store->RecordJobEntry(
        static_cast<uint64_t>(sourceJobId), "mark",
        "cataloged commit=" + std::to_string(commit) + " by-job=" + std::to_string(jobId) +
            " installation=" + std::to_string(installation) + " snap=" + std::to_string(snap));
  }
  Indexing::HvxCommitCatalogJobResp response;
  response.initialize();
  if (err.IsError()) {
    // Errno 2 means the store does not know the job. That is an answer and not a failure: the call
    // still returns 0, with the text in the response. Any other error ends the call here without a
    // response.
    if (FXErrorUtil::GetErrNo(err) != 2) return CodeOf(err);
    response.setstring(1, 1, "Job [" + std::to_string(sourceJobId) + "] is not known", kResp,
                       0xc4d208);
  }
  return response.serialize(responseText, false) == 0 ? 0 : 1;
}

// The storage servers that recorded the remote file caches of the listed
// jobs. In this world a machine's host name is its client name.
int RecordedDms(const std::string& requestText, std::string& responseText) {
  App::GetRFCRecordedDMReq request;
  if (request.unserialize(requestText) != 0) return 22;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  std::vector<SiteRfcRecorder> recorders;
  // The store is used only when Shared succeeded; either error ends in the same check below.
  if (!err.IsError()) err = store->ListRfcRecorders(RfcRecordedDm::RequestJobIds(request), recorders);
  if (err.IsError()) return CodeOf(err);
  std::vector<RfcRecordedDm::Server> servers;
  for (const SiteRfcRecorder& r : recorders) {
    // The numbers first and second keep their default 0, as the store's recorder row supplies just
    // the server and its jobs.
    RfcRecordedDm::Server s;
    s.clientName = r.server;
    s.hostName = r.server;
    s.jobIds.assign(r.jobIds.begin(), r.jobIds.end());
    servers.push_back(std::move(s));
  }
  App::GetRFCRecordedDMResp response;
  response.initialize();
  RfcRecordedDm::FillResponse(response, servers);
  return response.serialize(responseText, false) == 0 ? 0 : 1;
}

constexpr uint32_t kValidReq = JobManager::ArchGetValidAfilesForBkpJobReq::kTag;
constexpr uint32_t kJobRecord = JobManager::JobRecord::kTag;
constexpr char kJobLogsAfileName[] = "IdxLogs_V1";
constexpr char kDelayPrefix[] = "delay:";
constexpr char kHoldScript[] = "hold";
constexpr int kAnswerHoldLimitSecs = 100000;

// A test's hold of the answer: the registry is read again each second
// until the script is no longer "hold"; what it says then is the script.
std::string ValidArchiveFilesScript() {
  std::string script;
  // Reads at 0, 1, 2 and so on up to the limit, one clock second apart. A hold that outlasts the
  // limit ends with an empty script, which gives the normal answer.
  for (int waited = 0; waited <= kAnswerHoldLimitSecs; ++waited) {
    TXPlatformInfo registry;
    // getString answers 0 when there is no value or the registry cannot be read; clearing the
    // script then ends the hold. A new reader on each pass goes back to the registry.
    if (registry.getString("Testing", "ValidArchiveFilesAnswer", &script) == 0) script.clear();
    if (script != kHoldScript) return script;
    runtime::GetClock().SleepFor(std::chrono::seconds(1));
  }
  return "";
}

// The job's closed archive files, its logs' excepted, as a job record.
int ValidArchiveFiles(const std::string& requestText, std::string& responseText) {
  JobManager::ArchGetValidAfilesForBkpJobReq request;
  if (request.unserialize(requestText) != 0) return 22;
  const int64_t jobId = request.getint64(1, kValidReq, 0x9a9b8);
  // The script is fetched after the request has parsed, so a malformed request is refused at once
  // and is not held.
  const std::string script = ValidArchiveFilesScript();
  if (script == "fail") return 22;
  // An unfinished document returned with code 0: the call succeeds and it is the caller's parsing
  // that meets the bad text.
  if (script == "garbage") {
    responseText = "<JobManager_JobRecord";
    return 0;
  }
  // "delay:5" sleeps five seconds of the process clock and then goes on to the real answer. After
  // "delay:" atol gives 0 for text that is not a number, and then there is no wait.
  if (script.rfind(kDelayPrefix, 0) == 0) {
    // sizeof counts the terminating null, so one is taken off: 7 - 1 skips the six characters of
    // the prefix.
    const long seconds = std::atol(script.c_str() + sizeof(kDelayPrefix) - 1);
    if (seconds > 0) runtime::GetClock().SleepFor(std::chrono::seconds(seconds));
  }
  std::vector<unsigned int> ids;
  // "empty" skips the store altogether, and the record below is still sent, with an empty list.
  if (script != "empty") {
    std::shared_ptr<SiteStore> store;
    std::vector<SiteArchiveFile> files;
    CZuError err = SiteStore::Shared(store);
    if (!err.IsError()) err = store->ListJobArchiveFiles(jobId, files);
    if (err.IsError()) return CodeOf(err);
    // Files in any state but "closed" are left out, and so is the job's log archive, which is told
    // apart by its exact name.
    for (const SiteArchiveFile& file : files)
      if (file.state == "closed" && file.name != kJobLogsAfileName)
        ids.push_back(static_cast<unsigned int>(file.afileId));
  }
  JobManager::JobRecord record;
  record.initialize();
  record.setlistuint(2, 2, &ids, kJobRecord, 0x215dd2);
  return record.serialize(responseText, false) == 0 ? 0 : 1;
}

constexpr uint32_t kPiecesReq = MediaManager::SetArchFileOracleBackupPieceOffSetReq::kTag;
constexpr uint32_t kPiecesResp = MediaManager::SetArchFileOracleBackupPieceOffSetResp::kTag;
constexpr uint32_t kPieceTag = MediaManager::ArchFileOracleBackupPiece::kTag;
constexpr uint32_t kPieceOffsetTag = MediaManager::ArchFileOracleBackupPieceOffSet::kTag;

// Stores the Oracle backup pieces of the request and answers error code 0.
// The site registry's [Testing] OraclePieceCommitAnswer scripts the other
// outcomes: a number N is answered as the error code with nothing stored,
// "fail" makes the call fail.
int CommitOraclePieces(const std::string& requestText, std::string& responseText) {
  std::string script;
  TXPlatformInfo registry;
  if (registry.getString("Testing", "OraclePieceCommitAnswer", &script) == 0) script.clear();
  if (script == "fail") return 22;
  MediaManager::SetArchFileOracleBackupPieceOffSetReq request;
  if (request.unserialize(requestText) != 0) return 22;
  // atoll gives 0 for text that is not a number, so such a script stores the pieces just as an
  // empty one does.
  const int64_t answer = script.empty() ? 0 : std::atoll(script.c_str());
  if (answer == 0) {
    std::vector<SiteOraclePiece> pieces;
    for (WQMessageBase& piece :
         request.getlistobject(1, 1, kPiecesReq, WQFieldNameHash("backupPieces"), true)) {
      // One row is stored per offset item. The piece's three numbers are set once here, and the
      // inner loop changes only the item name and offset before it copies the row. A piece with
      // two items gives two rows, and a piece with none leaves no trace.
      SiteOraclePiece row;
      row.afileNumber = piece.getint64(1, kPieceTag, WQFieldNameHash("archFileNumber"));
      row.installationId = piece.getint64(2, kPieceTag, 0xabf829);
      row.instanceId = piece.getint64(3, kPieceTag, WQFieldNameHash("pieceInstanceId"));
      for (WQMessageBase& item :
           piece.getlistobject(4, 4, kPieceTag, WQFieldNameHash("pieceOffsets"), true)) {
        row.itemName = item.getstring(1, 1, kPieceOffsetTag, 0x25c627);
        row.offset = item.getint64(5, kPieceOffsetTag, WQFieldNameHash("pieceOffset"));
        pieces.push_back(row);
      }
    }
    std::shared_ptr<SiteStore> store;
    CZuError err = SiteStore::Shared(store);
    // The rows go to the store in a single call, after the whole request has been read.
    if (!err.IsError()) err = store->RecordOraclePieces(pieces);
    if (err.IsError()) return CodeOf(err);
  }
  MediaManager::SetArchFileOracleBackupPieceOffSetResp response;
  response.initialize();
  // A scripted number travels inside a call that itself succeeds: with the script "5" nothing is
  // stored, the response carries 5 and the return value is 0. Callers therefore have to check
  // both.
  response.setint64(1, 1, answer, kPiecesResp, 0x9cb015);
  return response.serialize(responseText, false) == 0 ? 0 : 1;
}

}  // namespace

// Runs the matching handler on the caller's thread. The response is emptied first, so a refused or
// unknown request leaves no text from an earlier call.
int App_ExecuteSP::executeStoredProcedure(uint32_t requestTag, const std::string& request,
                                          std::string& response, void*) {
  response.clear();
  // This value is returned only for a tag without a handler; each matching branch overwrites it.
  int result = 22;
  if (requestTag == kReq) {
    result = CommitCatalogJob(request, response);
  } else if (requestTag == App::FSQuotaUsage::kTag) {
    result = appmgr::ReportFSQuotaUsage(request, response);
  } else if (requestTag == App::GetRFCRecordedDMReq::kTag) {
    result = RecordedDms(request, response);
  } else if (requestTag == kValidReq) {
    result = ValidArchiveFiles(request, response);
  } else if (requestTag == kPiecesReq) {
    result = CommitOraclePieces(request, response);
  } else if (requestTag == App::SqlBulkUpdateBackupInfo::kTag) {
    result = appmgr::RecordSqlBackupUpdate(request, response);
  } else {
    I2::Utils::DbgLogger logger;
    LM_LOG(logger, -1, "No stored procedure for request [0x%08x]", requestTag);
    setErrorString("No stored procedure for request tag " + std::to_string(requestTag));
    return result;
  }
  // The handlers return bare codes, so the error text is made here, from the tag and the code. The
  // unknown tag has set its own text and returned above.
  if (result != 0)
    setErrorString("Stored procedure for request tag " + std::to_string(requestTag) +
                   " failed with code " + std::to_string(result));
  return result;
}
