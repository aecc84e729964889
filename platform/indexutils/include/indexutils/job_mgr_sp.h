// ExecuteJobMgrSP: runs a job manager query and hands back its answer. The
// job manager here is the site store (site.db). Safe from any thread.
#pragma once

#include <cstdint>

#include "foundation/error.h"

class WQMessageBase;

namespace I2::Utils {

// Answers request with a new message of class responseTag, which the caller
// then owns (response is null on failure). Known query:
//   JobManager::GetRunningJobsForDmReq -> JobManager::GetRunningJobsForDmResp:
//   the running jobs that reserved the data mover named in the request, by
//   ascending job id.
// Error 22 for any other request, a response class that does not match it,
// or a request without a data mover name; the site store's error when it
// cannot be asked.
CZuError ExecuteJobMgrSP(uint32_t responseTag, const WQMessageBase& request,
                         WQMessageBase*& response);

}  // namespace I2::Utils
