// The message fields the service core reads and writes itself, by class
// tag, ordinal or schema index and name hash. Pure functions on messages
// the caller holds; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class WQMessageBase;

namespace JobManager {
class ArchiveIndexParam;
class ArchiveIndexParamList;
class ArchiveIndexParamListResp;
}  // namespace JobManager

namespace I2::fields {

// JobManager::ArchiveIndexParam.
int64_t ArchiveJobId(const WQMessageBase& request);
// Set and non-zero: the request asks for silent archiving.
bool IsSilentArchive(const WQMessageBase& request);
// Set and positive: a catalog archive request.
bool IsCatalogArchive(const WQMessageBase& request);
int32_t ArchiveKind(const WQMessageBase& request);

// The job id and stream name of a stream request: from its nested
// Indexing::StreamInfo (begin-stream, log-file, end-stream) or its own
// fields (log-items, commit-items). False when a nested description is
// missing. Looks the nested object up without making it.
bool StreamOfRequest(WQMessageBase& request, uint64_t& jobId, std::string& streamName);

// The name that keys a fetch-and-push or send-logs request: its database
// name, or its database group when a fetch-and-push request sets its
// group-keying flag (low 32 bits).
std::string ReconKeyName(const WQMessageBase& request);

// The collect type of a collection request (low 32 bits).
int32_t CollectType(const WQMessageBase& request);

// Indexing::IdxConfigurationChanged: the change text.
std::string ConfigurationChangeText(const WQMessageBase& notice);

// JobManager::ArchiveIndexParamList: the batch job (1), installation (2),
// application (3), backup type (4), job token (5) and a copy of each
// virtual machine's request (6), in list order.
int64_t BatchJobId(const JobManager::ArchiveIndexParamList& list);
int64_t BatchInstallationId(const JobManager::ArchiveIndexParamList& list);
int64_t BatchAppId(const JobManager::ArchiveIndexParamList& list);
int64_t BatchBackupType(const JobManager::ArchiveIndexParamList& list);
std::string BatchJobToken(const JobManager::ArchiveIndexParamList& list);
std::vector<JobManager::ArchiveIndexParam> BatchEntries(JobManager::ArchiveIndexParamList& list);
// Replaces the list's entries (field 6) with entries.
void SetBatchEntries(JobManager::ArchiveIndexParamList& list,
                     const std::vector<JobManager::ArchiveIndexParam>& entries);

// JobManager::ArchiveIndexParamListResp: a virtual machine's database group,
// GUID and status (0 archived, 1 failed).
void FillBatchAnswer(JobManager::ArchiveIndexParamListResp& answer, const std::string& group,
                     const std::string& guid, int64_t status);

// Common::Ack: the code as its unsigned 32-bit value.
void SetAckCode(WQMessageBase& ack, uint32_t code);

}  // namespace I2::fields
