// TXBkpJobClient: the backup-job side of a job's client: phase statuses,
// restart information, reference time. Same contract as TXJobClient.
#pragma once

#include "jobclient/job_client.h"

// The values complete takes: status 1 completed, 2 failed; for 1 the phase,
// 2 the job.
using TXJobStatus = int;
using TXJobStatusFor = int;

class TXBkpJobClient : public TXJobClient {
 public:
  TXBkpJobClient() = default;

  // Registers for jobId with the job's token. The two numbers and the flag
  // are recorded as given. True = registered.
  bool init(const char* hostName, long long jobId, int attempt, int platformType, bool flag,
            const char* token);
  // Reports a phase status (1 completed, 2 failed) for the phase or the job
  // (statusFor 1, 2) and the phase to restart in.
  bool complete(int status, int statusFor, int restartPhase, int reserved);
  // Stores the indexing restart information text with the job.
  bool setIndexingInfo(const std::string& text);
  // Tells the job manager the job's information changed (recorded).
  bool updateInfo(bool flag, void* extra);
  // Adds files and uncompressed bytes to what the job is to transfer
  // (recorded in the job's journal as "files-to-transfer" and
  // "bytes-to-transfer").
  bool addFilesToXfer(unsigned long long count, bool flag);
  bool addUncompBytesToXfer(unsigned long long bytes, bool flag);
  // Records the backup reference a backup took at its start (the central
  // server's time); the job's reference time stays as it is.
  bool recordBackupReference(long serverTime);
  // Stores the job's reference time (seconds since the epoch).
  bool setReferenceTime(long referenceTime);
  // The Oracle backup parameters (the SCN texts joined by 0x12), recorded
  // as "ora-backup-parameters" with control characters written "\xNN".
  // The job manager takes them with the next updateInfo.
  void setOraBackupParameters(const char* text);
  // The job's attribute bits, recorded as "bkp-attributes" in hexadecimal.
  void setBkpAttributes(unsigned long long bits);
  long long getJobId() const { return GetJobID(); }
};
