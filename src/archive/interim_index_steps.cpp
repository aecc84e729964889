// A step of the archive-index job that later work builds: the previous-cycle
// copy. It is reached only under its own condition and fails with error 22
// "... not supported yet".
#include <cerrno>

#include "archive/archive_request.h"
#include "archive/archiver.h"

namespace I2 {

namespace {

CZuError NotSupported(const char* what, int64_t jobId) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s is not supported yet (job %lld)", what,
                                 static_cast<long long>(jobId));
}

}  // namespace

CZuError Archiver::GenerateLogsForHVX(JobManager::ArchiveIndexParam& request, bool& copied,
                                      std::string& hvxHost) {
  copied = false;
  hvxHost.clear();
  return NotSupported("Copying items from the previous cycle", ArchiveRequest::JobId(request));
}

}  // namespace I2
