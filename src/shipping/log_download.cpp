// One download of a storage server's logs: the requester's side of the
// files exchange (see shipping/file_push.h for the completion rule).
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "common/logging.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"
#include "network/answer_limit.h"
#include "network/host_names.h"
#include "network/ondemand_client.h"
#include "network/tx_network.h"
#include "shipping/dwnld_files_param.h"
#include "shipping/post_backup_logs_helper.h"

namespace I2 {

namespace {

using ull = unsigned long long;

// Silence of this length in the download loop leads to a status query, not straight to failure.
constexpr int kDownloadExchangeSecs = 120;
constexpr int kStatusAnswerSecs = 20;
// Limit handed to the calls that move a file; it is much longer than the one for plain messages.
constexpr int kDownloadTransferSecs = 1800;
constexpr uint32_t kDownloadStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDownloadDbInfoTag = IdxMetadata::IdxDbInfo::kTag;
constexpr uint32_t kDownloadDbStreamsTag = Indexing::DbStreams::kTag;

// The limit on each answer and message of the data mover: its clock seconds,
// and never less real time than a peer's answer is given.
int ExchangeSecs() { return netlimits::AnswerLimitSecs(kDownloadExchangeSecs); }

// What one completion closes: database, stream and its two path parts (all
// but the database empty for a database's job-commit entry).
using EntryKey = std::tuple<std::string, std::string, std::string, std::string>;

// Builds the key from a message's stream information in the same order Expect uses, since the two
// must compare equal. The stream name comes from the message itself and the other three parts from
// its nested database object; without that object these three are empty.
EntryKey KeyOfStreamInfo(WQMessageBase& info) {
  WQMessageBase* db =
      info.getObjectAccessor(true, false, 7, 13, kDownloadStreamTag, 0x2c764c,
                             IdxMetadata::IdxDbInfo::kModule, IdxMetadata::IdxDbInfo::kNumber);
  return EntryKey(db == nullptr ? "" : db->getstring(1, 1, kDownloadDbInfoTag, 0x74597c),
                  info.getstring(8, 14, kDownloadStreamTag, 0xbf78bb),
                  db == nullptr ? "" : db->getstring(2, 5, kDownloadDbInfoTag, 0xb81ac0),
                  db == nullptr ? "" : db->getstring(3, 9, kDownloadDbInfoTag, 0xa582d8));
}

// The position is a parameter because the two messages differ: a completion carries the stream
// information as member 1, a file announcement as member 3. The result can be null, and the
// callers then use an all-empty key.
WQMessageBase* NestedStreamInfo(WQMessageBase& message, uint32_t ordinal, uint32_t index) {
  return message.getObjectAccessor(true, false, ordinal, index, message.getTagID(), 0xc4684e,
                                   Indexing::StreamInfo::kModule, Indexing::StreamInfo::kNumber);
}

// Runs one record's download on one thread. Run sends the request, lets Expect count what must be
// completed, and then reads messages until the count is zero: an announced file goes to
// HandleFile, a completion lowers the count, and silence goes to Poll. A false from either helper
// ends the download. The record is borrowed and must outlive this object.
class Download {
 public:
  explicit Download(DwnldFilesParam& p) : p_(p) { log_.setJobId(static_cast<long long>(p.jobId)); }
  // True when every expected completion came.
  bool Run();

 private:
  // Counts the completions the files request asks for (one per entry that
  // names a stream or its database).
  void Expect();
  // True when the file was received or was already there; false ends the whole download, not just
  // this file.
  bool HandleFile(WQMessageBase& announcement);
  // After 120 s without a message: true to go on waiting.
  bool Poll();

  DwnldFilesParam& p_;
  Utils::DbgLogger log_;
  // Completions still due for each key. A finished key stays in the map with 0, so a late message
  // for it is recognised and refused.
  std::map<EntryKey, uint64_t> expected_;
  // The sum of the counts in expected_; both must change together.
  uint64_t remaining_ = 0;
  // The handle the data mover gave in its reply; status queries name the transfer by it.
  uint64_t group_ = 0;
  // Starts at 0, so a first status answer of 0 counts as no progress.
  int64_t previousPending_ = 0;
  // A second session for status queries, opened at the first one and kept for later ones. The
  // record's session stays reserved for the file messages.
  CTxNetwork s2_;
};

void Download::Expect() {
  for (WQMessageBase& entry : p_.dbStreams) {
    const std::string db = entry.getstring(1, 1, kDownloadDbStreamsTag, 0x7c8416);
    // An id given twice raises its count to 2, and two completions are then needed.
    for (const std::string& id : entry.getliststring(2, 5, kDownloadDbStreamsTag, 0x99f557, true)) {
      std::string stream, second, third;
      // An id equal to the database name stands for the database's job-commit entry, whose key has
      // no stream parts.
      if (id == db) {
        ++expected_[EntryKey(db, "", "", "")];
      } else if (!Utils::DeMangleStreamId(id, stream, second, third).IsError()) {
        ++expected_[EntryKey(db, stream, second, third)];
      } else {
        LM_LOG(log_, 1, "Entry [%s] of database [%s] names no stream: not counted", id.c_str(),
               db.c_str());
        // Skips the increment below. Counting an entry that has no key would leave the loop
        // waiting for a completion that can never match.
        continue;
      }
      ++remaining_;
    }
  }
}

// Asks the data mover how many items are pending and allows further waiting only if that number
// has changed since the last query. A failure to connect, send or receive ends the download as
// well.
bool Download::Poll() {
  const char* host = p_.mangledHostName.c_str();
  LM_LOG(
      log_, 0,
      "Timed Out Waiting for File Transfer Request from Data Mover [%s], Sending Status query msg",
      host);
  Indexing::TransferStatusReq poll;
  poll.setint64(1, 1, static_cast<int64_t>(group_), Indexing::TransferStatusReq::kTag, 0x26e28);
  CZuError err;
  // The session is attached again if it was lost since the last query, using the details of the
  // original launch.
  if (!s2_.IsConnected()) {
    TXOnDemandSvcClient launcher;
    launcher.SetMangledHostName(p_.mangledHostName);
    err = launcher.Attach(p_.launchDetails, s2_);
    if (err.IsError()) {
      LM_LOG(log_, -1, "Failed to get session to Data Mover [%s], err [%s]", host,
             err.AsString().c_str());
      return false;
    }
  }
  bool timedOut = false;
  err = s2_.SendXMLMessage(&poll, 0, ExchangeSecs(), timedOut);
  if (err.IsError() || timedOut) {
    LM_LOG(log_, -1, "Failed to send Status request to Data Mover [%s], err [%s]", host,
           err.AsString().c_str());
    return false;
  }
  WQMessageBase* received = nullptr;
  err = s2_.ReceiveXMLMessage(nullptr, received, nullptr, 0,
                              netlimits::AnswerLimitSecs(kStatusAnswerSecs), timedOut);
  // Owned before the checks, so each return below frees the answer.
  std::unique_ptr<WQMessageBase> answer(received);
  if (err.IsError() || timedOut || answer == nullptr) {
    LM_LOG(log_, -1, "Failed to send Status response from Data Mover [%s], err [%s]", host,
           err.AsString().c_str());
    return false;
  }
  const int64_t pending = answer->getint64(1, Indexing::TransferStatusResp::kTag, 0x2d3db8);
  // Answers of 5, 3 and 3 allow waiting twice and end the download at the third. Any change
  // passes, also a rise; a negative count never does.
  if (pending < 0 || pending == previousPending_) {
    LM_LOG(log_, -1,
           "Data Mover [%s] sent back improper Pending Items count [%lld] , Previous Count "
           "[%lld]for handle %llu",
           host, static_cast<long long>(pending), static_cast<long long>(previousPending_),
           static_cast<ull>(group_));
    return false;
  }
  previousPending_ = pending;
  LM_LOG(log_, 0,
         "Received Pending count[%lld] for handle [%llu] Continuing to wait for Data Mover[%s] "
         "to initiate file transfer",
         static_cast<long long>(pending), static_cast<ull>(group_), host);
  return true;
}

// Checks that the file belongs to an open entry, derives its local path, tells the data mover
// whether it is wanted, and then receives it. The entry's count is not touched here: several files
// may belong to one entry, and a TransferComplete message closes it.
bool Download::HandleFile(WQMessageBase& announcement) {
  constexpr uint32_t kTag = Indexing::TransferFileReq::kTag;
  const std::string fileName = announcement.getstring(2, 2, kTag, 0x25c627);
  WQMessageBase* info = NestedStreamInfo(announcement, 3, 6);
  EntryKey key = info == nullptr ? EntryKey() : KeyOfStreamInfo(*info);
  // Only a file of an entry the request asked for and not yet completed.
  auto asked = expected_.find(key);
  if (asked == expected_.end() || asked->second == 0) {
    LM_LOG(log_, -1, "File [%s] of [%s/%s] was not asked for", fileName.c_str(),
           std::get<0>(key).c_str(), std::get<1>(key).c_str());
    return false;
  }
  // Every name of the announcement is the peer's: each must stay in its folder.
  std::string dir = p_.jobLogDir;
  // The file and database names are checked here as well because the loop below skips empty parts.
  bool safe = Utils::IsSafePathName(fileName) && Utils::IsSafePathName(std::get<0>(key));
  for (const std::string* part :
       {&std::get<0>(key), &std::get<1>(key), &std::get<2>(key), &std::get<3>(key)}) {
    if (part->empty()) continue;
    safe = safe && Utils::IsSafePathName(*part);
    // Gives the job log folder followed by the parts that are not empty, so a job-commit entry
    // lands directly in the database's folder. A name that failed the check is appended too, but
    // the path is refused before it is used.
    dir = CZuPath::Append(dir, *part).str();
  }
  const std::string path = CZuPath::Append(dir, fileName).str();
  // The comparison includes equality because the buffer also holds the closing zero: a buffer of N
  // bytes takes a path of at most N-1 characters. The copy into destPath further down relies on
  // this.
  if (!safe || dir.size() >= sizeof(txsFilexferRequest::destPath)) {
    LM_LOG(log_, -1, "Refused announced file [%s] of [%s]", fileName.c_str(), dir.c_str());
    return false;
  }
  bool exists = false;
  CZuError err = CZuPath::Exists(path, exists);
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to check for existence of File [%s]", path.c_str());
    return false;
  }
  Indexing::TransferFileResp answer;
  // 1 asks for the file, 0 says it is already here. The answer goes out in both cases, since the
  // data mover waits to learn which applies.
  answer.setint64(2, 5, exists ? 0 : 1, Indexing::TransferFileResp::kTag, 0x32326c);
  bool timedOut = false;
  err = p_.session->SendXMLMessage(&answer, 0, ExchangeSecs(), timedOut);
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to send message to Log Manager");
    return false;
  }
  // An existing file is kept as it is, and the next message is read without a transfer.
  if (exists) return true;
  LM_LOG(log_, 5, "Downloading file [%s]", path.c_str());
  // The last look at the quit flag before a transfer that may run for a long time.
  if (p_.quitChecker.ShouldQuit()) {
    LM_LOG(log_, 0, "Service Shutdown detected, Exiting");
    return false;
  }
  txsFilexferRequest record;
  err = Utils::ReceiveIndexUploadRequest(p_.session, record, kDownloadTransferSecs);
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to receive complete upload request, err [%s]", err.AsString().c_str());
    return false;
  }
  // The source's destination must lie in this machine's cache; the file
  // goes to the folder derived above, where it was looked for.
  record.destPath[sizeof record.destPath - 1] = '\0';
  // Both arrays were filled from the network and may have no closing zero; they are ended here
  // before being read as strings.
  record.fileName[sizeof record.fileName - 1] = '\0';
  std::string translated;
  // Serves as a check: the translated path is not used, and a failure refuses the file. An empty
  // destination skips it.
  if (record.destPath[0] != '\0')
    err = Utils::TranslateIndexCacheNetworkMacro(record.destPath, p_.localClientName, translated);
  // The path was checked and looked up under the announced name, so a transfer that names another
  // file must not go ahead.
  if (!err.IsError() && fileName != record.fileName)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The transfer names file [%s], not [%s]",
                                  record.fileName, fileName.c_str());
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to translate index macro cache path, err [%s]",
           err.AsString().c_str());
    // The refusal is still sent so that the data mover is not left waiting for an answer. Its own
    // result does not matter, as the download ends here.
    static_cast<void>(
        p_.session->PutFileResponse(false, record, p_.localClientName, kDownloadTransferSecs, timedOut));
    return false;
  }
  // Copies the closing zero along with the text; the length check above guarantees the room. From
  // here on the record points to the local folder and no longer to the one the sender named.
  std::memcpy(record.destPath, dir.c_str(), dir.size() + 1);
  // Accepting the request is also the step that receives the file into destPath.
  err = p_.session->PutFileResponse(true, record, p_.localClientName, kDownloadTransferSecs, timedOut);
  if (err.IsError() || timedOut) {
    LM_LOG(log_, -1, "Failed to receive file from Log Manager err [%s]", err.AsString().c_str());
    return false;
  }
  LM_LOG(log_, 5, "Successfully downloaded file [%s]", path.c_str());
  return true;
}

// True only when the count of expected completions has reached zero. Failures are logged here and
// returned as false, without an error object.
bool Download::Run() {
  const char* host = p_.mangledHostName.c_str();
  std::string hostPart, serverClient;
  int first = 0, second = 0;
  CZuError err = DemangleHostName(p_.mangledHostName, hostPart, serverClient, first, second);
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to send fetch files request, err [%s]", err.AsString().c_str());
    return false;
  }
  constexpr uint32_t kReqTag = Indexing::FetchFilesforStreamsReq::kTag;
  Indexing::FetchFilesforStreamsReq request;
  request.setint64(1, 1, static_cast<int64_t>(p_.jobId), kReqTag, 0x9a9b8);
  // The same list is what Expect counts afterwards, so the request and the expected completions
  // agree.
  request.setlistobject(4, 7, &p_.dbStreams, kReqTag, 0xd4a0f3);
  request.setstring(5, 8, p_.backupSetName, kReqTag, 0xbeb2c4);
  request.setint64(6, 12, p_.hubgroupId, kReqTag, 0xabf829);
  request.setint64(2, 2, p_.logDirFlags, kReqTag, 0x4b7897);
  request.setstring(3, 3, serverClient, kReqTag, 0xb304f6);
  LM_LOG(log_, 0, "sending fetchfilesrequest [%s]", request.AsString().c_str());
  bool timedOut = false;
  err = p_.session->SendXMLMessage(&request, 0, ExchangeSecs(), timedOut);
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to send fetch files request, err [%s]", err.AsString().c_str());
    return false;
  }
  WQMessageBase* received = nullptr;
  err = p_.session->ReceiveXMLMessage(nullptr, received, nullptr, 0, ExchangeSecs(), timedOut);
  std::unique_ptr<WQMessageBase> reply(received);
  std::string replyError;
  if (!err.IsError() && !timedOut && reply != nullptr)
    replyError = reply->getstring(2, 2, Indexing::FetchFilesforStreamsResp::kTag, 0xc4d208);
  // Four outcomes count as failure: an error, a timeout, no message, or a reply with an error
  // text. In the last case that text is logged in place of the call's error.
  if (err.IsError() || timedOut || reply == nullptr || !replyError.empty()) {
    LM_LOG(log_, -1, "Failed to receive fetch files response, err [%s]",
           err.IsError() ? err.AsString().c_str() : replyError.c_str());
    return false;
  }
  group_ =
      static_cast<uint64_t>(reply->getint64(1, Indexing::FetchFilesforStreamsResp::kTag, 0x26e28));
  reply.reset();

  // Must run before the loop, which ends at once while the count is zero. If no entry can be
  // counted, the download succeeds without reading a message.
  Expect();
  LM_LOG(log_, 0, "Starting download of [%llu] streams from Data Mover [%s] Download Handle [%llu]",
         static_cast<ull>(remaining_), host, static_cast<ull>(group_));
  while (remaining_ != 0) {
    if (p_.quitChecker.ShouldQuit()) {
      LM_LOG(log_, 0, "Service Shutdown detected, Exiting");
      return false;
    }
    // The pointer still holds the address of the previous message, which has been freed. Left in
    // place, it would be freed again if the call returned without setting it.
    received = nullptr;
    err = p_.session->ReceiveXMLMessage(nullptr, received, nullptr, 0, ExchangeSecs(), timedOut);
    std::unique_ptr<WQMessageBase> message(received);
    if (err.IsError() || timedOut || message == nullptr) {
      // A session that has ended brings nothing more.
      if (!p_.session->IsConnectionGood() || !Poll()) return false;
      // Poll saw progress, so the wait starts over with the full time limit.
      continue;
    }
    const uint32_t tag = message->getTagID();
    if (tag == Indexing::TransferComplete::kTag) {
      WQMessageBase* info = NestedStreamInfo(*message, 1, 1);
      const EntryKey key = info == nullptr ? EntryKey() : KeyOfStreamInfo(*info);
      auto it = expected_.find(key);
      LM_LOG(log_, 3, "Transfer complete msg received from Data Mover [%s] for Stream [%s]", host,
             std::get<1>(key).c_str());
      // Refuses a completion for an unknown key or one too many for a known key. Accepting it
      // would take the unsigned count below zero and wrap it.
      if (it == expected_.end() || it->second == 0) {
        LM_LOG(log_, -1, "Completion for [%s/%s] was not asked for", std::get<0>(key).c_str(),
               std::get<1>(key).c_str());
        return false;
      }
      --it->second;
      // Lowered together with the key's own count, which keeps the sum right and lets the loop end
      // exactly when the last entry closes.
      --remaining_;
      LM_LOG(log_, 0, "Downloading [%llu] streams from Data Mover [%s]",
             static_cast<ull>(remaining_), host);
    } else if (tag == Indexing::TransferFileReq::kTag) {
      // The file does not lower the remaining count, however many arrive.
      if (!HandleFile(*message)) return false;
    } else {
      LM_LOG(log_, -1, "Unknown Msg Tag [%lu] received", static_cast<unsigned long>(tag));
      // An unknown message ends the download, since the exchange can no longer be followed
      // reliably.
      return false;
    }
  }
  LM_LOG(log_, 0, "All streams are downloaded from Data Mover [%s]", host);
  return true;
}

}  // namespace

// Has the signature of a pool task and is also called directly for a single record. It returns
// null in each case; success shows solely in the shared counter.
void* PostBackupLogsHelper::DwnldFiles(void* param) {
  auto* p = static_cast<DwnldFilesParam*>(param);
  Utils::DbgLogger log;
  if (p == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  log.setJobId(static_cast<long long>(p->jobId));
  Download download(*p);
  if (download.Run()) {
    LM_LOG(log, 0, "All streams are successfully downloaded From Data Mover [%s]",
           p->mangledHostName.c_str());
    // Other downloads lower the same counter at the same time, hence the lock. A failed run skips
    // this step, and its share left in the counter is how the collecting call learns of it.
    TxCriticalSectionLock guard(p->lock);
    --*p->pendingDownloads;
  }
  return nullptr;
}

}  // namespace I2
