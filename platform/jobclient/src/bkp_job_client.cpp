/*
 * Turns backup-job reports into job manager calls for the job that init registered. Statuses,
 * amounts and attributes are formatted as text and go through Report into the job's journal, while
 * restart information and reference time have store calls of their own. Until init succeeds,
 * reports are refused.
 */
#include "jobclient/bkp_job_client.h"

#include "foundation/string_util.h"
#include "job_manager.h"

// A null hostName is recorded as empty text, but a null token makes the registration fail.
bool TXBkpJobClient::init(const char* hostName, long long jobId, int attempt, int platformType,
                          bool flag, const char* token) {
  return Register(jobId, token,
                  jobclient::Format("backup-job client host=%s attempt=%d platform=%d flag=%d",
                                    hostName != nullptr ? hostName : "", attempt, platformType,
                                    flag ? 1 : 0));
}

// The numbers are not range-checked. complete(1, 2, 0, 0) records "status=1 for=2 restart-phase=0
// value=0": the job completed.
bool TXBkpJobClient::complete(int status, int statusFor, int restartPhase, int reserved) {
  return Report("status", jobclient::Format("status=%d for=%d restart-phase=%d value=%d", status,
                                            statusFor, restartPhase, reserved));
}

bool TXBkpJobClient::setIndexingInfo(const std::string& text) {
  // SetRestartInfo does not check the registration, so an unregistered client is sent through
  // Report, which logs the refusal and returns false.
  if (!IsRegistered()) return Report("restart-info", "");
  return !jobclient::SetRestartInfo(GetJobID(), text).IsError();
}

bool TXBkpJobClient::updateInfo(bool flag, void*) {
  return Report("update-info", jobclient::Format("flag=%d", flag ? 1 : 0));
}

bool TXBkpJobClient::addFilesToXfer(unsigned long long count, bool flag) {
  return Report("files-to-transfer", jobclient::Format("count=%llu flag=%d", count, flag ? 1 : 0));
}

bool TXBkpJobClient::addUncompBytesToXfer(unsigned long long bytes, bool flag) {
  return Report("bytes-to-transfer", jobclient::Format("bytes=%llu flag=%d", bytes, flag ? 1 : 0));
}

bool TXBkpJobClient::recordBackupReference(long serverTime) {
  return Report("backup-reference", jobclient::Format("%ld", serverTime));
}

// Changes the value stored with the job, whereas recordBackupReference only adds a journal entry.
bool TXBkpJobClient::setReferenceTime(long referenceTime) {
  if (!IsRegistered()) return Report("reference-time", "");
  return !jobclient::SetReferenceTime(GetJobID(), referenceTime).IsError();
}

// With no return value, a refused or failed report shows only in the log.
void TXBkpJobClient::setOraBackupParameters(const char* text) {
  (void)Report("ora-backup-parameters", FXString::Printable(text != nullptr ? text : ""));
}

void TXBkpJobClient::setBkpAttributes(unsigned long long bits) {
  (void)Report("bkp-attributes", jobclient::Format("0x%llx", bits));
}
