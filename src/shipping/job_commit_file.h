// The job-commit file of a database folder (JOB_COMMIT_FILE): one
// Indexing::JobCommit message in XML that says which stream components of
// the database carry how many logs of the job. Members:
//   1 streamFilesCounts  one Indexing::StreamFilesCount per component with
//                        logs: stream folder, second-level folder, component
//                        folder, log count
//   2 archFileIds        the job's archive-file ids
//   3 startTime, 4 jobTime, 5 thirdJobValue
//   6 enableQuotaManagement, 7 enableEndUserErase, 8/10/11 job flags (0/1)
// The writer makes the file readable and writable by its owner only, under a
// temporary name renamed into place; readers do not depend on the mode.
//
// Pure functions on messages the caller holds; the file functions are safe
// from any thread (no lock: a job's files have one writer at a time).
// Failures: the file system's error, or 22 for a message that cannot be
// written or read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"

namespace I2 {

CZuError WriteJobCommitFile(const std::string& path, const Indexing::JobCommit& commit);
CZuError ReadJobCommitFile(const std::string& path, Indexing::JobCommit& commit);

namespace JobCommitFields {

// Member 1: the component entries (Indexing::StreamFilesCount items).
std::vector<WQMessageBase>& Counts(WQMessageBase& commit);
// Member 2: the job's archive-file ids.
std::vector<unsigned int>& AfileIds(WQMessageBase& commit);
void SetAfileIds(WQMessageBase& commit, const std::vector<unsigned int>& ids);
int64_t StartTime(const WQMessageBase& commit);
int64_t JobTime(const WQMessageBase& commit);
// Members 3 to 11 as one call: the values shared by every file of a job.
void SetJobValues(WQMessageBase& commit, uint64_t startTime, uint64_t jobTime,
                  uint64_t thirdJobValue, bool quotaManagement, bool endUserErase, bool flagA,
                  bool flagB, bool flagC);

}  // namespace JobCommitFields

// The fields of an Indexing::StreamFilesCount: a component's commit file,
// and an entry of a job-commit file.
namespace StreamCountFields {

std::string StreamName(const WQMessageBase& count);
std::string SecondId(const WQMessageBase& count);
std::string ComponentName(const WQMessageBase& count);
uint32_t LogCount(const WQMessageBase& count);
uint32_t ChunkCount(const WQMessageBase& count);
void SetStreamName(WQMessageBase& count, const std::string& name);
void SetSecondId(WQMessageBase& count, const std::string& name);
void SetComponentName(WQMessageBase& count, const std::string& name);
void SetLogCount(WQMessageBase& count, uint32_t logs);

}  // namespace StreamCountFields

}  // namespace I2
