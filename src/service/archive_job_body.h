// What the service's archive road runs for an index archive: an
// I2::Archiver (Initialize with the service's quit-flag checker, then
// HandleArchiveRequest; for a batch's child, DoArchive through the batch's
// pipeline) unless the process replaced it with SetArchiveJobBody (tests
// play a job that fails or throws there).
//
// Threads: the body is set from any thread (an atomic pointer) and takes
// effect for jobs started later.
#pragma once

#include "common/quit_flag_checker.h"
#include "foundation/error.h"

class TXArchive;

namespace JobManager {
class ArchiveIndexParam;
}

namespace I2 {

// A replacement job: it may return an error or throw one.
using ArchiveJobBody = CZuError (*)(JobManager::ArchiveIndexParam& request);
// Null restores the archiver.
void SetArchiveJobBody(ArchiveJobBody body);

// Runs the index archive of request on the calling thread.
CZuError RunIndexArchive(JobManager::ArchiveIndexParam& request,
                         const Utils::QuitFlagChecker_t& quitChecker);
// Runs the archive of a batch's child on the calling thread, writing
// through archive (the batch pipeline's, lent); its remote file cache was
// backed up with the batch's.
CZuError RunBatchChildArchive(JobManager::ArchiveIndexParam& request,
                              const Utils::QuitFlagChecker_t& quitChecker, TXArchive* archive);

}  // namespace I2
