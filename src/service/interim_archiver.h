// Interim archive-index job: the interface of I2::Archiver that the
// service's archive road calls, until the archive-index job is built. It
// refuses every request with error 22, so the road (admission, the
// running-archiver set, the acknowledgement) works end to end meanwhile.
//
// Threads: one object per request, on the thread that runs it.
// The job body is a seam: SetArchiveJobBody replaces the refusal for the
// whole process (tests play a job that fails or throws there).
#pragma once

#include "common/quit_flag_checker.h"
#include "foundation/error.h"

namespace JobManager {
class ArchiveIndexParam;
}

namespace I2 {

// What HandleArchiveRequest runs: it may return an error or throw one.
using ArchiveJobBody = CZuError (*)(JobManager::ArchiveIndexParam& request);
// Null restores the refusal. Any thread; takes effect for jobs started later.
void SetArchiveJobBody(ArchiveJobBody body);

class Archiver {
 public:
  Archiver() = default;

  // Keeps the checker. Success always.
  CZuError Initialize(const Utils::QuitFlagChecker_t& quitChecker);
  // Error 22: archive-index jobs are not supported yet (or what the body
  // set by SetArchiveJobBody gives). The request stays the caller's.
  CZuError HandleArchiveRequest(JobManager::ArchiveIndexParam& request);

 private:
  Utils::QuitFlagChecker_t quitChecker_;  // set by Initialize
};

}  // namespace I2
