// The fields of a backup stream's Indexing::StreamInfo (and of its nested
// IdxMetadata::IdxDbInfo) that the stream intake reads and writes, by
// ordinal, schema index and name hash. Pure functions on messages the caller
// holds; no locks.
#pragma once

#include <cstdint>
#include <string>

#include "messages/message_classes.h"

namespace I2::StreamFields {

uint64_t JobId(const WQMessageBase& info);
uint32_t StreamParam(const WQMessageBase& info);  // field 2
uint32_t Flags(const WQMessageBase& info);        // bit 0x2000: cloud laptop mode
int32_t AppType(const WQMessageBase& info);
std::string AltDbName(const WQMessageBase& info);
std::string BackupSet(const WQMessageBase& info);
std::string StreamName(const WQMessageBase& info);
uint32_t JobAttribute(const WQMessageBase& info);  // field 9
uint32_t HubgroupId(const WQMessageBase& info);
std::string ClientName(const WQMessageBase& info);
void SetClientName(WQMessageBase& info, const std::string& clientName);
int64_t JobCommitFlag(const WQMessageBase& info);  // 0x50c119

// Setters of the fields a stream description is built from.
void SetJobId(WQMessageBase& info, uint64_t jobId);
void SetFlags(WQMessageBase& info, uint32_t flags);
void SetAppType(WQMessageBase& info, int32_t appType);
void SetAltDbName(WQMessageBase& info, const std::string& name);
void SetBackupSet(WQMessageBase& info, const std::string& backupSet);
void SetStreamName(WQMessageBase& info, const std::string& name);
void SetJobAttribute(WQMessageBase& info, uint32_t attribute);
void SetHubgroupId(WQMessageBase& info, uint32_t hubgroupId);
void SetJobCommitFlag(WQMessageBase& info, int64_t flag);
void SetSenderFlag(WQMessageBase& info, int64_t flag);  // 0xb8b8ec

// The stream's index database, or null when the description has none.
WQMessageBase* Database(WQMessageBase& info);
std::string DbName(const WQMessageBase& db);
std::string SecondId(const WQMessageBase& db);
std::string ThirdId(const WQMessageBase& db);
// The stream's index database, made when missing.
WQMessageBase& MakeDatabase(WQMessageBase& info);
void SetDbName(WQMessageBase& db, const std::string& name);
void SetSecondId(WQMessageBase& db, const std::string& id);
void SetThirdId(WQMessageBase& db, const std::string& id);

}  // namespace I2::StreamFields
