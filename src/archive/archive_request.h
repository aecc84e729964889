// The fields of an archive request (JobManager::ArchiveIndexParam) and of
// its nested job record, reserved storage servers and index-server entries
// that the archive-index job reads and writes. Pure functions on messages
// the caller holds; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/message_classes.h"

namespace I2::ArchiveRequest {

using Request = JobManager::ArchiveIndexParam;

uint32_t HubgroupId(const Request& r);             // 1
int64_t JobId(const Request& r);                   // 2
std::string JobToken(const Request& r);            // 7
int64_t SnapJobId(const Request& r);               // 3
int64_t SnapCommitValue(const Request& r);         // 4
int64_t CommitTimeValue(const Request& r);         // 5
int64_t StartTime(const Request& r);               // 6
std::string DatabaseGroup(const Request& r);       // 8
std::vector<std::string> DmHostNames(Request& r);  // 9
std::string ClientName(Request& r);                // 10, its field 1
bool HasClientEntity(Request& r);                  // 10 present
std::string CommandLine(const Request& r);         // 13
std::string AltDbName(const Request& r);           // 14
bool HasAppType(const Request& r);                 // 16 set
int32_t AppType(const Request& r);                 // 16
bool IsBlockLevel(Request& r);                     // 17, its field 2 non-zero
bool IsSilent(const Request& r);                   // 20 set and non-zero
int32_t IdxAppType(const Request& r);              // 21
int64_t JobAttribute(const Request& r);            // 23
bool HasExpectedCommitCount(const Request& r);     // 22 set
int64_t ExpectedCommitCount(const Request& r);     // 22
std::string JobOptions(const Request& r);          // 30
std::string VmGuid(const Request& r);              // 27
bool HasSourceJobId(const Request& r);             // 35 set
int64_t SourceJobId(const Request& r);             // 35
int64_t SourceStartTime(const Request& r);         // 36
int64_t SourceJobTime(const Request& r);           // 37
int64_t AppId(const Request& r);                   // 40
int64_t SourceClientId(const Request& r);          // 15 (sizeBrowseValue)
int64_t InstanceId(const Request& r);              // 38 (frameworkValueA)
int64_t OperatingSystemId(const Request& r);       // 39 (frameworkValueB)
bool HasCopyIndex(const Request& r);               // 42 present
// 41: the stream reservation (Indexing::StreamReservation); null when the
// request has none. The request keeps it.
const WQMessageBase* StreamReservation(Request& r);
// Its fields: the job id and resource consumer id (low 32 bits) and token.
uint32_t ReservationJobId(const WQMessageBase& reservation);         // 1
std::string ReservationJobToken(const WQMessageBase& reservation);   // 4
uint32_t ReservationConsumerId(const WQMessageBase& reservation);    // 5
void SetSnap(Request& r, int64_t value);           // 24
void SetSnapToTape(Request& r, int64_t value);     // 25
void SetBackupLevel(Request& r, int64_t value);    // 26
void SetAppId(Request& r, int64_t value);          // 40
void SetCommandLine(Request& r, const std::string& value);  // 13
void SetSilent(Request& r, int64_t value);         // 20
int64_t Snap(const Request& r);                    // 24
bool HasSnap(const Request& r);                    // 24 set
bool HasBackupLevel(const Request& r);             // 26 set
int64_t SnapToTape(const Request& r);              // 25
int64_t BackupLevel(const Request& r);             // 26

// Index-server entries (field 19).
std::vector<WQMessageBase>& IdxServers(Request& r);
std::vector<JobManager::IdxSrvrInfo> IdxServerList(Request& r);
std::string IdxServerName(const WQMessageBase& entry);
// The entry's engine-type list; set false when it has none.
std::vector<int> EngineTypes(WQMessageBase& entry, bool& set);

// The job record (field 11); null when the request has none.
WQMessageBase* JobRecord(Request& r, bool create = false);
std::vector<WQMessageBase>& ReservedDms(WQMessageBase& record);
std::vector<unsigned int> ValidAfileIds(Request& r);
bool HasBackupReference(Request& r);
int64_t BackupReference(Request& r);
int64_t CopyFromPrevCycle(Request& r);

// A reserved storage server (JobManager::ReservedDm).
std::string DmClientName(const WQMessageBase& dm);
std::string DmHostName(const WQMessageBase& dm);
int DmNumberA(const WQMessageBase& dm);
int DmNumberB(const WQMessageBase& dm);
int DmFetchNumber(const WQMessageBase& dm);
WQMessageBase NewReservedDm(const std::string& client, const std::string& host, int a, int b);

}  // namespace I2::ArchiveRequest
