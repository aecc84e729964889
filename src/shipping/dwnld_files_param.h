// DwnldFilesParam: the argument of one download of a storage server's logs
// (PostBackupLogsHelper::DwnldFiles), made on the heap by
// FetchLogsfromDataMovers and deleted by it after every download ended.
// Ownership: the record owns its session (closed and deleted first by the
// destructor); the lock and the counter are shared by the downloads of one
// collection and belong to the caller. Threads: one download thread reads
// the record; the counter is written under the lock only.
//
// The download (PostBackupLogsHelper::DwnldFiles, log_download.cpp) takes
// only what it asked for: a file or a completion of an entry it did not ask
// for, or one already completed, is refused and fails the download, so
// nothing unasked is written. Every name a peer gives must be a safe path
// name; files are written only inside the index cache and read only from the
// job's own log directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/quit_flag_checker.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "runtime/critical_section.h"

namespace I2 {

struct DwnldFilesParam {
  DwnldFilesParam(CTxNetwork* session, const WQSession::LaunchOnDemandServiceDetails& launchDetails,
                  std::string mangledHostName, std::string localClientName,
                  std::vector<WQMessageBase> dbStreams, std::string jobLogDir, uint64_t jobId,
                  TxCriticalSection* lock, uint64_t* pendingDownloads,
                  Utils::QuitFlagChecker_t quitChecker, std::string backupSetName,
                  uint32_t hubgroupId, uint32_t logDirFlags)
      : session(session),
        mangledHostName(std::move(mangledHostName)),
        localClientName(std::move(localClientName)),
        launchDetails(launchDetails),
        dbStreams(std::move(dbStreams)),
        jobLogDir(std::move(jobLogDir)),
        jobId(jobId),
        lock(lock),
        pendingDownloads(pendingDownloads),
        quitChecker(quitChecker),
        backupSetName(std::move(backupSetName)),
        hubgroupId(hubgroupId),
        logDirFlags(logDirFlags) {}
  ~DwnldFilesParam() {
    if (session != nullptr) static_cast<void>(session->Disconnect());
    delete session;
  }
  DwnldFilesParam(const DwnldFilesParam&) = delete;
  DwnldFilesParam& operator=(const DwnldFilesParam&) = delete;

  CTxNetwork* session;  // S1, attached to the server's log manager
  std::string mangledHostName;
  std::string localClientName;
  WQSession::LaunchOnDemandServiceDetails launchDetails;
  std::vector<WQMessageBase> dbStreams;  // Indexing::DbStreams the server reported valid
  std::string jobLogDir;
  uint64_t jobId;
  TxCriticalSection* lock;     // guards *pendingDownloads
  uint64_t* pendingDownloads;  // downloads not yet finished successfully
  Utils::QuitFlagChecker_t quitChecker;
  std::string backupSetName;
  uint32_t hubgroupId;
  uint32_t logDirFlags;
};

}  // namespace I2
