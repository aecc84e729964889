// Interim archive-index job: the interface of I2::Archiver that the
// service's archive road calls, until the archive-index job is built. It
// refuses every request with error 22, so the road (admission, the
// running-archiver set, the acknowledgement) works end to end meanwhile.
//
// Threads: one object per request, on the thread that runs it.
#pragma once

#include "common/quit_flag_checker.h"
#include "foundation/error.h"

namespace JobManager {
class ArchiveIndexParam;
}

namespace I2 {

class Archiver {
 public:
  Archiver() = default;

  // Keeps the checker. Success always.
  CZuError Initialize(const Utils::QuitFlagChecker_t& quitChecker);
  // Error 22: archive-index jobs are not supported yet. The request stays
  // the caller's.
  CZuError HandleArchiveRequest(JobManager::ArchiveIndexParam& request);

 private:
  Utils::QuitFlagChecker_t quitChecker_;  // set by Initialize
};

}  // namespace I2
