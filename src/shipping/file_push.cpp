/*
 * Answers a request for a job's index logs by opening upload queues back over the requester's own
 * session. Push::Run reads the request and works out the local and remote folder of each entry.
 * Reply sends the group handle once, ahead of the first queue, and Queue fills one queue and marks
 * it complete. The queues share that group and stay suspended until Run has gone through the
 * request, then are resumed together. The outcome record tells the caller whether the reply went
 * out and whether a queue was made.
 */
#include "shipping/file_push.h"

#include <string>
#include <vector>

#include "common/connection_param.h"
#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "shipping/log_file_admission.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr uint32_t kReqTag = Indexing::FetchFilesforStreamsReq::kTag;
constexpr uint32_t kDbStreamsTag = Indexing::DbStreams::kTag;
constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbInfoTag = IdxMetadata::IdxDbInfo::kTag;
constexpr char kPushCacheMacro[] = "%IDXCHE%";

// The request's job-wide fields, read once in Run and repeated in the description of each queue.
struct Request {
  uint64_t jobId = 0;
  uint32_t flags = 0;
  std::string clientName;
  std::string backupSet;
  uint32_t hubgroupId = 0;
};

// Empty ids are left unset instead of stored as empty strings. The job-commit entry relies on
// this: it passes no stream, second or third id, and so describes the database alone.
Indexing::StreamInfo MakeStreamInfo(const Request& r, const std::string& db,
                                    const std::string& stream, const std::string& second,
                                    const std::string& third) {
  Indexing::StreamInfo info;
  info.setstring(11, 20, r.clientName, kStreamTag, 0xb304f6);
  info.setstring(6, 9, r.backupSet, kStreamTag, 0xe8cdc9);
  info.setint64(1, 1, static_cast<int64_t>(r.jobId), kStreamTag, 0x9a9b8);
  IdxMetadata::IdxDbInfo dbInfo;
  dbInfo.setstring(1, 1, db, kDbInfoTag, 0x74597c);
  if (!second.empty()) dbInfo.setstring(2, 5, second, kDbInfoTag, 0xb81ac0);
  if (!third.empty()) dbInfo.setstring(3, 9, third, kDbInfoTag, 0xa582d8);
  info.setObjectAccessor(dbInfo, 7, 13, kStreamTag, 0x2c764c);
  if (!stream.empty()) info.setstring(8, 14, stream, kStreamTag, 0xbf78bb);
  info.setint64(10, 19, r.hubgroupId, kStreamTag, 0xabf829);
  // The cast to int32_t stores flags with the top bit set as a negative number: 0x80000000 becomes
  // -2147483648. Casting back to uint32_t gives the same bits.
  info.setint64(3, 3, static_cast<int32_t>(r.flags), kStreamTag, 0xb8521);
  return info;
}

// State of one request, used for a single Run. The session, server, upload handler and outcome
// belong to the caller and must outlive it.
class Push {
 public:
  Push(CTxNetwork* session, CTxNetworkServer* server, int64_t handle, UploadsHandler& uploads,
       FilePushOutcome& outcome)
      : session_(session), server_(server), handle_(handle), uploads_(uploads), outcome_(outcome) {}

  void Run(WQMessageBase& request);

 private:
  // Sends the group handle once, before the first queue. False: stop.
  bool Reply();
  // What a queue carries.
  enum class Fill { kFolder, kCommitFile, kNothing };
  // One queue with the files of dir (every file of the folder, its job-commit
  // file, or nothing but its completion), marked complete; false: stop.
  bool Queue(Indexing::StreamInfo info, const std::string& dir, const std::string& remoteDir,
             Fill fill);

  CTxNetwork* session_;
  CTxNetworkServer* server_;
  int64_t handle_;
  UploadsHandler& uploads_;
  FilePushOutcome& outcome_;
  // Zero until Reply fetches it, so Reply has to succeed before Queue is called.
  UploadHandle_t group_ = 0;
  // Filled queues waiting for the resume at the end of Run; a discarded queue never gets in.
  std::vector<UploadHandle_t> resume_;
  Utils::DbgLogger log_;
};

bool Push::Reply() {
  if (outcome_.replied) return true;
  group_ = uploads_.GetSerlzHandle();
  Indexing::FetchFilesforStreamsResp reply;
  reply.setint64(1, 1, static_cast<int64_t>(group_), Indexing::FetchFilesforStreamsResp::kTag,
                 0x26e28);
  bool timedOut = false;
  CZuError err = session_->SendXMLMessage(&reply, 0, 120, timedOut);
  // A timeout is reported through its own flag, so both are tested. On either, replied stays false
  // and Run stops without opening a queue.
  if (err.IsError() || timedOut) {
    LM_LOG(log_, -1, "Failed to send Acknowledgment, err [%s]", err.AsString().c_str());
    return false;
  }
  outcome_.replied = true;
  return true;
}

bool Push::Queue(Indexing::StreamInfo info, const std::string& dir, const std::string& remoteDir,
                 Fill fill) {
  std::vector<App::IdxDbEngineType> noEngineTypes;
  UploadHandle_t queue = 0;
  CZuError err = uploads_.InitializeUploadQ(ConnectionParam(session_, server_, handle_), info, dir,
                                            remoteDir, true, group_, queue, noEngineTypes);
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to initialize upload Queue, err [%s]", err.AsString().c_str());
    return false;
  }
  // Set as soon as the queue exists, so it stays true even if the queue is discarded further down.
  outcome_.queuesMade = true;
  // Suspended while still empty, so that filling it and, on failure, discarding it happen before
  // Run lets the queues go.
  static_cast<void>(uploads_.SuspendUpload(queue));
  if (fill == Fill::kCommitFile) {
    err = uploads_.UploadFile(queue, Indexing::LOG_FILE_TYPE_JOB_COMMIT, JOB_COMMIT_FILE);
    if (err.IsError())
      LM_LOG(log_, -1, "Error [%s] while trying to upload job commit file [%s] ",
             err.AsString().c_str(), CZuPath::Append(dir, JOB_COMMIT_FILE).c_str());
  } else if (fill == Fill::kFolder) {
    std::string resolved;
    err = ResolveLogFolder(dir, resolved);
    // The folder is held open for the whole walk, and each file is admitted against it. When
    // resolving failed, the empty holder is never used, because err keeps the loop from starting.
    const HeldFolder held = err.IsError() ? HeldFolder() : HeldFolder::Open(resolved);
    CZuDirectory reader;
    if (!err.IsError()) err = reader.Open(dir, "*", false);
    // One err carries failures of resolving, opening, reading and queueing. The first of them ends
    // the walk and leads to the discard below.
    while (!err.IsError()) {
      SZuDirEntry item;
      bool done = false;
      err = reader.GetEntry(&item, done);
      if (err.IsError() || done) break;
      // Hidden names are temporaries of unfinished writes and transfers.
      if (item.isDirectory || item.name.c_str()[0] == '.') continue;
      std::string name;
      const std::string path = CZuPath::Append(dir, item.name.str()).str();
      // The refusal is not put into err, so an entry that is not admitted is skipped and the rest
      // of the folder is still pushed. A failing UploadFile, in contrast, fails the whole queue.
      if (AdmitLogFile(path, resolved, held, name).IsError()) {
        LM_LOG(log_, 1, "Not pushing [%s] of [%s]: not a file of the folder", item.name.c_str(),
               dir.c_str());
        continue;
      }
      LM_LOG(log_, 5, "Pushing file [%s] to upload queue from directory [%s]", name.c_str(),
             dir.c_str());
      err = uploads_.UploadFile(queue, Indexing::LOG_FILE_TYPE_INDEX_LOG, name);
    }
    if (err.IsError())
      LM_LOG(log_, -1, "Error [%s] while walking Log Directory [%s] ", err.AsString().c_str(),
             dir.c_str());
  }
  if (err.IsError()) {
    // Its completion must not come: the requester then sees the failure.
    static_cast<void>(uploads_.DiscardUploadQ(queue));
    return false;
  }
  // Listed before the marking, so Run resumes the queue whatever MarkCompleteAnnounced returns.
  resume_.push_back(queue);
  err = uploads_.MarkCompleteAnnounced(queue);
  if (err.IsError())
    LM_LOG(log_, -1, "Error [%s] while Marking Upload Complete for handle [ %llu ]",
           err.AsString().c_str(), static_cast<ull>(queue));
  return true;
}

// Two kinds of trouble are kept apart: an unsafe database name or an unreadable stream id skips
// that item, while a missing folder, a failed reply or a failed queue sets stop and ends the
// request. The returns ahead of the loop leave the outcome untouched.
void Push::Run(WQMessageBase& request) {
  std::vector<WQMessageBase>& dbs = request.getlistobject(4, 7, kReqTag, 0xd4a0f3, true);
  if (dbs.empty()) {
    LM_LOG(log_, -1, "Stream list is empty in the request message");
    return;
  }
  LM_LOG(log_, 0, "got fetch files request [%s]", request.AsString().c_str());
  Request r;
  r.jobId = static_cast<uint64_t>(request.getint64(1, kReqTag, 0x9a9b8));
  r.flags = static_cast<uint32_t>(request.getint64(2, kReqTag, 0x4b7897));
  r.clientName = request.getstring(3, 3, kReqTag, 0xb304f6);
  r.backupSet = request.getstring(5, 8, kReqTag, 0xbeb2c4);
  r.hubgroupId = static_cast<uint32_t>(request.getint64(12, kReqTag, 0xabf829));
  std::string jobDir;
  CZuError err = IndexDirManager::Instance()->GetJobLogDir(r.clientName, r.hubgroupId, r.backupSet,
                                                           r.jobId, jobDir, r.flags);
  if (err.IsError()) {
    LM_LOG(log_, -1, "Failed to get Log Directory for Client Name [%s] and Job Id [ %llu ]",
           r.clientName.c_str(), static_cast<ull>(r.jobId));
    return;
  }

  bool stop = false;
  for (WQMessageBase& entry : dbs) {
    if (stop) break;
    const std::string db = entry.getstring(1, 1, kDbStreamsTag, 0x7c8416);
    // The name becomes part of local and remote paths, so it is checked before any path is built
    // from it.
    if (!Utils::IsSafePathName(db)) {
      LM_LOG(log_, -1, "Refused database name [%s] in the request", db.c_str());
      continue;
    }
    bool commitAsked = false;
    for (const std::string& id : entry.getliststring(2, 5, kDbStreamsTag, 0x99f557, true)) {
      LM_LOG(log_, 5, "Inside db [%s], stream [%s]", db.c_str(), id.c_str());
      // An id equal to the database name asks for the job-commit file. For database "D1" with the
      // ids "D1" and one stream, the stream is queued first and the commit file after the loop,
      // wherever "D1" stands in the list.
      if (id == db) {
        commitAsked = true;
        continue;
      }
      std::string stream, second, third;
      err = Utils::DeMangleStreamId(id, stream, second, third);
      if (err.IsError()) {
        LM_LOG(log_, 3, "Failed to demangle streamID, err [%s] ", err.AsString().c_str());
        continue;
      }
      Indexing::StreamInfo info = MakeStreamInfo(r, db, stream, second, third);
      std::string streamDir;
      err = IndexDirManager::Instance()->GetStreamLogDir(&info, streamDir);
      // Built before err is examined so that the messages can name it; the directory is not read
      // until the check below has passed.
      const std::string dir =
          CZuPath::Append(CZuPath::Append(streamDir, second).str(), third).str();
      LM_LOG(log_, 5, "Transferring logs from Component Log Directory [%s]", dir.c_str());
      if (err.IsError() || !CZuPath::IsDirectory(dir)) {
        LM_LOG(log_, -1, "Failed to open component Log Directory [%s] ", dir.c_str());
        stop = true;
        break;
      }
      // The order of the two calls matters: Reply sets the group handle that Queue passes on, and
      // a failed Reply keeps Queue from running.
      if (!Reply() || !Queue(info, dir,
                             MakeLogDirPath(kPushCacheMacro, r.hubgroupId, r.backupSet, r.jobId,
                                            r.flags, db, stream, second, third),
                             Fill::kFolder)) {
        stop = true;
        break;
      }
    }
    // After a failed stream the commit file is not queued, even if it was asked for.
    if (stop || !commitAsked) continue;
    const std::string dbDir = CZuPath::Append(jobDir, db).str();
    const std::string commitPath = CZuPath::Append(dbDir, JOB_COMMIT_FILE).str();
    Indexing::StreamInfo info = MakeStreamInfo(r, db, "", "", "");
    const std::string remoteDir =
        MakeLogDirPath(kPushCacheMacro, r.hubgroupId, r.backupSet, r.jobId, r.flags, db, "", "", "");
    // Without a job-commit file the entry still gets its completion.
    const bool hasCommit = CZuPath::Exists(commitPath);
    if (!Reply() || !Queue(info, dbDir, remoteDir, hasCommit ? Fill::kCommitFile : Fill::kNothing))
      stop = true;
  }
  // Runs after an early stop too, so queues filled before the failure are still sent.
  if (!resume_.empty()) static_cast<void>(uploads_.ResumeUpload(resume_));
}

}  // namespace

// A null uploads selects the service's own handler. The outcome is written while Run works, so it
// also shows how far a request got that ended early.
void PushRequestedFiles(CTxNetwork* session, CTxNetworkServer* server, int64_t sessionHandle,
                        WQMessageBase& request, FilePushOutcome& outcome, UploadsHandler* uploads) {
  Push push(session, server, sessionHandle,
            uploads != nullptr ? *uploads : *UploadsHandler::Instance(), outcome);
  push.Run(request);
}

}  // namespace I2
