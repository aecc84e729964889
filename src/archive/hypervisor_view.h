// I2::HyperVisorViewGenerator: the hypervisor view of a virtual-machine
// job. It asks the job manager for the job's virtual machines, creates a
// new archive file "HyperVisorIndex" (no media items) and writes, through
// an index logging client without a push callback, a root folder "\" and
// one folder per listed machine not marked skipped, as index items of a
// stream of its own:
// <job log directory>/<database group>/<time>_<client>_<job>/default/default.
// The archive job then collects those logs with its others.
//
// Ownership: the generator owns its copy of the request; the backup
// arguments and the job client are the caller's and outlive it.
// Threads: the archive job's thread only; no locks, nothing shared.
// Failures: error -1 with the texts below, or the logging client's error
// with this location pushed; nothing is retried. After a failure past the
// archive file's creation the file exists and part of the view may be
// written: the caller ends its job.
//
// DoArchive builds it on the request, the log backup object's arguments and
// the backup-job client in use when a virtual-machine child's logs are
// missing. Each call makes a new archive file
// (TXArchive::CreateArchiveForBackup, closed at once), which the job then
// counts among its valid ones so that the collect file takes the view's
// stream; the folders carry name-based GUIDs and descriptions. A job log
// directory that does not exist is taken as removed before a view.
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"

struct plfsBackupArgs;
class TXJobClient;

namespace I2 {

class IdxLoggingClient;

class HyperVisorViewGenerator {
 public:
  HyperVisorViewGenerator(JobManager::ArchiveIndexParam& request,
                          const plfsBackupArgs* backupArgs, TXJobClient* jobClient);
  ~HyperVisorViewGenerator();
  HyperVisorViewGenerator(const HyperVisorViewGenerator&) = delete;
  HyperVisorViewGenerator& operator=(const HyperVisorViewGenerator&) = delete;

  // Writes the view; on success appends the new archive file's id to
  // afileIds (exactly one id). Each call makes a new archive file and a new
  // stream.
  CZuError GenerateHyperVisorView(std::vector<unsigned int>& afileIds);
  // "<calendar seconds>_<client name of request field 10>_<job id>".
  std::string GenerateStreamId();
  // Request field 24 present and non-zero.
  bool IsSnapBackup();
  // Creates the "HyperVisorIndex" archive file (the snapshot form for a
  // snapshot job); on success sets the three values of the creation result
  // (archive file id, archive group number, copy id), else leaves them.
  CZuError CreateArchiveFileForBackup(int& afileId, int& secondValue, int& thirdValue);

 private:
  // The job manager's list of the job's virtual machines into answer
  // (a new message the caller deletes).
  CZuError FetchVirtualMachines(WQMessageBase*& answer);

  JobManager::ArchiveIndexParam request_;
  const plfsBackupArgs* backupArgs_;  // not owned
  TXJobClient* jobClient_;            // not owned
};

}  // namespace I2
