/*
 * Holds the registration of one client for one job and the reports that depend on it. Register
 * proves the token, records the registration and only then sets jobId_; after that Report passes
 * entries to the job's journal until MarkFinished stops it. The pending-cause and XML calls format
 * their text and end in Report, so they share its check.
 */
#include "jobclient/job_client.h"

#include <unistd.h>

#include "foundation/string_util.h"
#include "job_manager.h"
#include "jobclient/job_token.h"
#include "runtime/logging.h"

long long TXJobClient::GetJobID() const {
  std::lock_guard<std::mutex> guard(mu_);
  return jobId_;
}

bool TXJobClient::IsRegistered() const {
  std::lock_guard<std::mutex> guard(mu_);
  // jobId_ stays set after the job is finished, so GetJobID still answers and Register refuses to
  // use the client again.
  return jobId_ != 0 && !finished_;
}

void TXJobClient::MarkFinished() {
  std::lock_guard<std::mutex> guard(mu_);
  finished_ = true;
}

bool TXJobClient::TokenIsProven(long long jobId, const char* token) {
  if (jobId <= 0 || token == nullptr) return false;
  bool found = false;
  SiteManagedJob job;
  if (jobclient::Read(jobId, found, job).IsError()) return false;
  return found && !job.finished && JobTokenMatches(token, job.tokenDigest);
}

CZuError TXJobClient::ReadJobEnded(long long jobId, bool& ended) {
  ended = false;
  bool known = false;
  bool running = false;
  CZuError err = jobclient::ReadState(jobId, known, running);
  if (err.IsError()) return err.Push(FX_HERE);
  // An unknown job leaves known false and so counts as not ended.
  ended = known && !running;
  return CZuError::Success();
}

bool TXJobClient::Register(long long jobId, const char* token, const std::string& detail) {
  // Held to the end so that two threads cannot both register. The mutex is not recursive: calling
  // GetJobID, IsRegistered or Report from here would deadlock.
  std::lock_guard<std::mutex> guard(mu_);
  I2::Utils::DbgLogger logger;
  if (jobId_ != 0 || jobId <= 0) {
    LM_LOG_JOB(logger, -1, jobId, "Job manager: registration refused (client already used)");
    return false;
  }
  if (!TokenIsProven(jobId, token)) {
    LM_LOG_JOB(logger, -1, jobId, "Job manager: registration refused (unknown job, job ended or"
               " wrong token)");
    return false;
  }
  // The journal entry comes before jobId_ is set, so when it fails the client stays unregistered
  // and can try again.
  if (jobclient::Record(jobId, "register", detail + jobclient::Format(" pid=%d", ::getpid()))
          .IsError())
    return false;
  jobId_ = jobId;
  return true;
}

bool TXJobClient::Report(const std::string& kind, const std::string& detail) {
  const long long jobId = GetJobID();
  if (!IsRegistered()) {
    I2::Utils::DbgLogger logger;
    LM_LOG_JOB(logger, -1, jobId, "Job manager: [%s] refused, the client is not registered",
               kind.c_str());
    return false;
  }
  return !jobclient::Record(jobId, kind, detail).IsError();
}

bool TXJobClient::setXmlBlob(std::string xml, int value) {
  // The XML is appended outside Format, whose buffer would cut it at 511 characters.
  return Report("xml-blob", jobclient::Format("value=%d ", value) + FXString::Printable(xml));
}

bool TXJobClient::setPendingCauseAndCriticalEvent(unsigned int code, int detail, bool flag,
                                                  int messageType, bool, int value1,
                                                  int value2, int, int) {
  std::vector<std::string> params;
  // Copied before MajorEvent, which uses up the collected arguments. The event is raised even when
  // the pending cause was refused.
  for (const Argument& argument : arguments()) params.push_back(argument.text);
  const bool raised = setPendingCause(code, params, flag, messageType, value1, value2);
  MajorEvent(static_cast<int>(code), GetJobID(), detail);
  return raised;
}

bool TXJobClient::setPendingCause(unsigned int code, const std::vector<std::string>& textParams,
                                  bool flag, int messageType, int reserved1, int reserved2) {
  std::string params;
  for (const std::string& p : textParams) params += (params.empty() ? "" : ", ") + p;
  return Report("pending-cause",
                jobclient::Format("code=0x%08X type=%d flag=%d params=[%s] values=%d,%d", code,
                                  messageType, flag ? 1 : 0, params.c_str(), reserved1,
                                  reserved2));
}
