#include "service/interim_archiver.h"

#include <atomic>
#include <cerrno>

#include "messages/message_classes.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"

namespace I2 {

namespace {

std::atomic<ArchiveJobBody> g_jobBody{nullptr};

}  // namespace

void SetArchiveJobBody(ArchiveJobBody body) { g_jobBody.store(body); }

CZuError Archiver::Initialize(const Utils::QuitFlagChecker_t& quitChecker) {
  quitChecker_ = quitChecker;
  return CZuError::Success();
}

CZuError Archiver::HandleArchiveRequest(JobManager::ArchiveIndexParam& request) {
  if (ArchiveJobBody body = g_jobBody.load()) return body(request);
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                 "Archive-index jobs are not supported yet (job %lld)",
                                 static_cast<long long>(fields::ArchiveJobId(request)));
}

CZuError LogManagerSvcInterface::StartDbLogBackupJob(const JobManager::ArchiveIndexParam& request) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                 "Database-log file backup jobs are not supported yet (job %lld)",
                                 static_cast<long long>(fields::ArchiveJobId(request)));
}

CZuError LogManagerSvcInterface::HandleArchiveListMessage(JobManager::ArchiveIndexParamList*,
                                                          CTxNetwork&) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Batch archive requests are not supported yet");
}

}  // namespace I2
