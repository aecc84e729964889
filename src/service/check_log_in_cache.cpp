// The check-log-in-cache processor: answers whether a job's index is in an
// index cache (this machine's, then the data mover's) or whether the job's
// log directory in this machine's cache is complete, by writing the answer
// into the request's archive-file entry and sending the request back.
#include <cerrno>
#include <string>

#include "appmgr/focus.h"
#include "appmgr/platform_info.h"
#include "common/logging.h"
#include "indexclient/index_in_cache.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_consistency.h"
#include "messages/message_classes.h"
#include "network/host_names.h"
#include "service/request_frame.h"
#include "service/request_processors.h"

namespace I2 {

namespace {

using ll = long long;
constexpr uint32_t kRequestTag = Indexing::CheckLogInCacheReq::kTag;
constexpr uint32_t kEntryTag = Indexing::JobArchFileInfo::kTag;

// Drops the upper half: 4294967301 becomes 5. A value of -1 becomes 4294967295, which the int32_t
// casts in CheckIndex turn back into -1.
uint32_t Low32(int64_t value) { return static_cast<uint32_t>(value); }

// The one slot both kinds of check answer in: 1 for found or complete, 0 for an index not found.
void SetAnswer(WQMessageBase& entry, int64_t answer) {
  entry.setint64(14, 26, answer, kEntryTag, 0x1215d);
}

// Whether the site knows dataMover as a storage server of jobId: only such
// a machine is asked for the index.
bool IsStorageServerOfJob(Utils::DbgLogger& log, uint64_t jobId, const std::string& dataMover) {
  bool answer = false;
  CZuError err = Utils::HubvaneCallHelper::Instance(false)->IsJobDataMover(jobId, dataMover, answer);
  // A failed lookup counts as no, so a machine is asked only after it was positively confirmed for
  // the job.
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to look up the storage servers of job [%llu]: %s",
           static_cast<unsigned long long>(jobId), err.AsString().c_str());
    return false;
  }
  if (!answer)
    LM_LOG(log, 1, "[%s] is not a storage server of job [%llu]; it is not asked",
           dataMover.c_str(), static_cast<unsigned long long>(jobId));
  return answer;
}

// Looks in this machine's cache first and then, if need be, in the data mover's. It returns no
// error: whatever goes wrong on the way ends as an answer of 0 or 1 in the entry.
void CheckIndex(Utils::DbgLogger& log, WQMessageBase& entry) {
  const std::string dmClient = entry.getstring(10, 19, kEntryTag, 0x9b327b);
  const std::string dataMover =
      MangleHostName(entry.getstring(9, 15, kEntryTag, 0xc29b18), dmClient,
                     static_cast<int32_t>(Low32(entry.getint64(23, kEntryTag, 0x81425e))),
                     static_cast<int32_t>(Low32(entry.getint64(24, kEntryTag, 0x737cb1))));
  const std::string client = TXPI_Focus::getFocusClientName(false);
  std::string host;
  if (!TXPlatformInfo().getClientHostNameMangled(client, host)) {
    LM_LOG(log, 1, "Failed to get Hostname. Skip check of the local cache.");
    // An empty host is the mark for the tests below that the local cache cannot be asked, so
    // anything the failed call may have left in it is removed.
    host.clear();
  }
  const int cacheType = entry.getint64(4, kEntryTag, 0xf14e57) == 6 ? 2 : 0;
  const uint32_t hubgroupId = Low32(entry.getint64(1, kEntryTag, 0x10e449));
  const uint32_t appId = Low32(entry.getint64(25, kEntryTag, 0x8b7f1c));
  const uint32_t timeStamp = Low32(entry.getint64(6, kEntryTag, 0x9addd0));
  const uint64_t jobId = static_cast<uint64_t>(entry.getint64(2, kEntryTag, 0x9a9b8));

  // This 0 is never taken for a hit: with a host name the local check overwrites it, and without
  // one the branch for the data mover is always entered and does so.
  int code = 0;
  bool localHit = false;
  if (!host.empty()) {
    code = isIndexInCache(host, hubgroupId, appId, timeStamp, 0, client, cacheType);
    localHit = code == 0;
  }
  // A local miss is final when the data mover is this very machine, as asking again would repeat
  // the same check. If it is another machine, it must first be confirmed as a storage server of
  // the job; otherwise ENOENT stands in for its reply and the answer is 0. If it is this machine
  // but its host name was not found, it is asked under the name built from the entry, with no
  // confirmation.
  if (!localHit && (dmClient != client || host.empty())) {
    code = dmClient == client || IsStorageServerOfJob(log, jobId, dmClient)
               ? isIndexInCache(dataMover, hubgroupId, appId, timeStamp, 0, client, cacheType)
               : ENOENT;
  }

  const std::string& reported = localHit ? host : dataMover;
  if (code == 0) {
    LM_LOG(log, 1,
           "isIndexInCache found index on dataMover [%s]: hubgroupId [%lld], appid [%u], "
           "timeStamp [%lld]",
           reported.c_str(), static_cast<ll>(hubgroupId), appId, static_cast<ll>(timeStamp));
    SetAnswer(entry, 1);
  } else {
    LM_LOG(log, 1,
           "isIndexInCache unable to find requested index: returned [%d] for dataMover [%s], "
           "hubgroupId [%lld], appid [%u], timeStamp [%lld]",
           code, reported.c_str(), static_cast<ll>(hubgroupId), appId, static_cast<ll>(timeStamp));
    SetAnswer(entry, 0);
  }
}

// Finds the job's log directory and has its consistency checked against the backup set and the
// entry's time stamp. Only success writes an answer, a 1; on an error the entry's answer slot
// stays as the request brought it.
CZuError CheckLogDir(const WQMessageBase& request, WQMessageBase& entry) {
  const int64_t entryType = entry.getint64(4, kEntryTag, 0xf14e57);
  // Entry types 1 and 6 look the directory up with flag 0x1, other types with 0.
  const uint32_t flags = entryType == 1 || entryType == 6 ? 0x1 : 0;
  const std::string backupSet = request.getstring(1, 1, kRequestTag, 0x4818a1);
  std::string jobLogDir;
  (void)IndexDirManager::Instance()->GetJobLogDir(
      TXPI_Focus::getFocusClientName(false), Low32(entry.getint64(1, kEntryTag, 0x10e449)),
      backupSet, static_cast<uint64_t>(entry.getint64(2, kEntryTag, 0x9a9b8)), jobLogDir, flags);
  CZuError result =
      Utils::isLogDirConsistent(jobLogDir, backupSet, entry.getint64(6, kEntryTag, 0x9addd0));
  if (result.IsError()) return result.Push(FX_HERE);
  SetAnswer(entry, 1);
  return result;
}

}  // namespace

// Handles one request from start to end and returns null in each case; the outcome shows only in
// the message sent back and in the log.
void* CheckLogInCache(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  // Message and session are both borrowed from frame, which has to outlive each use of them.
  WQMessageBase* request = &frame.Message();
  RequestSession& session = frame.Session();
  CZuError result = session.Acquire();
  // Without the session nothing is checked or sent, but Release below is still called and the
  // error logged.
  if (result.IsError()) {
    result.Push(FX_HERE);
  } else {
    // Points into the request, so an answer written through it travels back when the request is
    // sent.
    WQMessageBase* entry =
        request->getObjectAccessor(true, false, 3, 9, kRequestTag, 0x86dd5d,
                                   Indexing::JobArchFileInfo::kModule,
                                   Indexing::JobArchFileInfo::kNumber);
    if (entry == nullptr) {
      // The request is still sent back, without an answer, so the requester is not left waiting.
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The request carries no archive-file entry");
    } else if (request->getint64(10, kRequestTag, 0xa04aeb) != 0) {
      CheckIndex(log, *entry);
    } else {
      result = CheckLogDir(*request, *entry);
    }
    (void)session.Send(request);
  }
  (void)session.Release();
  if (result.IsError()) LM_LOG(log, -1, "Error  %s", result.AsString().c_str());
  return nullptr;
}

}  // namespace I2
