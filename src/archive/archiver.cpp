// The archiver object: construction, the completion semaphore released on
// destruction, the request entry and the argument vector's release.
#include "archive/archiver.h"

#include "archive/archive_constants.h"
#include "archive/archive_options.h"
#include "archive/archive_request.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "runtime/ev_debug.h"
#include "runtime/named_semaphore.h"

namespace I2 {

namespace {


}  // namespace

// The pointer comes in by value, so the caller's copy still holds the freed address afterwards and
// must be overwritten or dropped before the next call. Both the vector and its entries must come
// from new[].
void deleteArgvCstyle(char** argv) {
  if (argv == nullptr) return;
  for (char** entry = argv; *entry != nullptr; ++entry) {
    delete[] * entry;
    *entry = nullptr;
  }
  delete[] argv;
}

Archiver::Archiver() = default;

Archiver::~Archiver() {
  std::string name;
  bool nameOk = false;
  // A false return means there is no semaphore to release and nothing is logged. A true return
  // with nameOk still false means a name was given but refused, and that is logged without
  // touching any semaphore.
  if (CompletionSemaphoreName(completionEventText_, name, nameOk)) {
    if (!nameOk) {
      LM_LOG(logger_, -1, "Error while releasing semaphore(%s):(%s) ", name.c_str(),
             "not a completion semaphore name");
    } else {
      // A destructor is noexcept by default, so an exception escaping from the semaphore calls
      // would end the process. It is logged instead, and the clean-up below still runs.
      try {
        // Only a semaphore its waiter still holds is released: one the
        // waiter gave up and removed is not made again.
        TxNamedSemaphore semaphore(name, 0, nullptr, true);
        semaphore.release(1);
        semaphore.close();
      } catch (const TxException& e) {
        LM_LOG(logger_, -1, "Error while releasing semaphore(%s):(%s) ", name.c_str(), e.what());
      }
    }
  }
  deleteArgvCstyle(cmdArgv_);
  // The two clients are made as a pair and are deleted as one, the backup client before the
  // control client.
  if (ownBkpJobClient_ != nullptr && ownJobCtrlClient_ != nullptr) {
    delete ownBkpJobClient_;
    delete ownJobCtrlClient_;
    ownBkpJobClient_ = nullptr;
    ownJobCtrlClient_ = nullptr;
  }
}

void Archiver::ConfigureIndexOperations(const IndexOperationSettings& settings) {
  // The old vector is freed first, so configuring twice does not leak. Tokens and vector are
  // replaced together because the checkpoint passes cmdTokens_.size() + 1 as the argument count
  // for cmdArgv_.
  deleteArgvCstyle(cmdArgv_);
  cmdTokens_ = CommandTokens(settings.commandLine);
  cmdArgv_ = BuildArgv(cmdTokens_);
  doDataValidation_ = settings.dataValidation;
  doHardCommit_ = settings.hardCommit;
  doIndexBackup_ = settings.indexBackup;
  updateLastCheckpointTime_ = settings.updateLastCheckpointTime;
  pseudoIndexSrvAppId_ = settings.pseudoIndexSrvAppId;
  useDatabaseName_ = settings.useDatabaseName;
}

CZuError Archiver::Initialize(const Utils::QuitFlagChecker_t& quitChecker) {
  quitChecker_ = quitChecker;
  return CZuError::Success();
}

CZuError Archiver::HandleArchiveRequest(JobManager::ArchiveIndexParam& request) {
  const int32_t idxAppType = ArchiveRequest::IdxAppType(request);
  // Other application types leave here, before a separate job log is opened.
  if (idxAppType != kVmAppTypeFileView && idxAppType != kVmAppTypeParent) return DoArchive(request);

  EvDebugFileInstance logFile;
  // jobLog and threadLog both point at logFile, so it is declared first and, locals being
  // destroyed in reverse order, outlives them.
  EvDebug jobLog(&logFile);
  (void)jobLog.initialize(&logFile, EvDebug::getLogId("archiveIndex"), 0, false, "");
  ThLvlEvDebugFileInstance threadLog(&logFile);
  LM_LOG(logger_, 5, "Received HVX V2 log archival request");
  CZuError result = HandleHVXArchiveRequest(request);
  if (result.IsError())
    LM_LOG(logger_, -1, "HandleHVXArchiveRequest returned error - [%s]", result.AsString().c_str());
  return result;
}

void Archiver::CopyIndexForPNPLibrary(int64_t, JobManager::ArchiveIndexParam&) {}

}  // namespace I2
