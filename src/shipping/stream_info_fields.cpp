/*
 * Gives names to the numbered fields of a stream description and of the database description
 * nested in it, so that callers need not repeat field numbers and tags. The getters and setters
 * hold no state and work on the message passed in. To fill in the database part, call MakeDatabase
 * on the stream message and hand its result to the database setters; to read it, call Database and
 * check for null before using the database getters.
 */
#include "shipping/stream_info_fields.h"

namespace I2::StreamFields {

namespace {

// Goes with the stream's fields, kDbTag with the database's. The numbers overlap: 1 is the job id
// in the stream message but the name in the database message, so passing the wrong message asks
// for a different field.
constexpr uint32_t kTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;

}  // namespace

// Goes through int64_t both ways, so an id above the signed range comes back unchanged from
// SetJobId.
uint64_t JobId(const WQMessageBase& info) {
  return static_cast<uint64_t>(info.getint64(1, kTag, 0x9a9b8));
}
uint32_t StreamParam(const WQMessageBase& info) {
  return static_cast<uint32_t>(info.getint64(2, kTag, 0x5830ca));
}
// Keeps the low 32 bits of the stored number. SetFlags widens without a sign, so 0x80000000 is
// stored as 2147483648 and reads back the same.
uint32_t Flags(const WQMessageBase& info) {
  return static_cast<uint32_t>(info.getint64(3, kTag, 0xb8521));
}
int32_t AppType(const WQMessageBase& info) {
  return static_cast<int32_t>(info.getint64(4, kTag, 0xad84fb));
}
std::string AltDbName(const WQMessageBase& info) { return info.getstring(5, 5, kTag, 0xa7102a); }
std::string BackupSet(const WQMessageBase& info) { return info.getstring(6, 9, kTag, 0xe8cdc9); }
std::string StreamName(const WQMessageBase& info) {
  return info.getstring(8, 14, kTag, 0xbf78bb);
}
// Integer getters take only the second of the two numbers their setter takes: 18 here, 9 and 18 in
// SetJobAttribute. String getters take both. A getter and its setter must also agree on the last
// constant.
uint32_t JobAttribute(const WQMessageBase& info) {
  return static_cast<uint32_t>(info.getint64(18, kTag, 0xae6b77));
}
uint32_t HubgroupId(const WQMessageBase& info) {
  return static_cast<uint32_t>(info.getint64(19, kTag, 0xabf829));
}
std::string ClientName(const WQMessageBase& info) {
  return info.getstring(11, 20, kTag, 0xb304f6);
}
void SetClientName(WQMessageBase& info, const std::string& clientName) {
  info.setstring(11, 20, clientName, kTag, 0xb304f6);
}

int64_t JobCommitFlag(const WQMessageBase& info) { return info.getint64(24, kTag, 0x50c119); }

void SetJobId(WQMessageBase& info, uint64_t jobId) {
  info.setint64(1, 1, static_cast<int64_t>(jobId), kTag, 0x9a9b8);
}
void SetFlags(WQMessageBase& info, uint32_t flags) { info.setint64(3, 3, flags, kTag, 0xb8521); }
void SetAppType(WQMessageBase& info, int32_t appType) {
  info.setint64(4, 4, appType, kTag, 0xad84fb);
}
void SetAltDbName(WQMessageBase& info, const std::string& name) {
  info.setstring(5, 5, name, kTag, 0xa7102a);
}
void SetBackupSet(WQMessageBase& info, const std::string& backupSet) {
  info.setstring(6, 9, backupSet, kTag, 0xe8cdc9);
}
void SetStreamName(WQMessageBase& info, const std::string& name) {
  info.setstring(8, 14, name, kTag, 0xbf78bb);
}
void SetJobAttribute(WQMessageBase& info, uint32_t attribute) {
  info.setint64(9, 18, attribute, kTag, 0xae6b77);
}
void SetHubgroupId(WQMessageBase& info, uint32_t hubgroupId) {
  info.setint64(10, 19, hubgroupId, kTag, 0xabf829);
}
void SetJobCommitFlag(WQMessageBase& info, int64_t flag) {
  info.setint64(12, 24, flag, kTag, 0x50c119);
}
void SetSenderFlag(WQMessageBase& info, int64_t flag) {
  info.setint64(13, 25, flag, kTag, 0xb8b8ec);
}

// Passes false where MakeDatabase passes true: nothing is created, and the result is null when
// info has no database part.
WQMessageBase* Database(WQMessageBase& info) {
  return info.getObjectAccessor(true, false, 7, 13, kTag, 0x2c764c,
                                IdxMetadata::IdxDbInfo::kModule, IdxMetadata::IdxDbInfo::kNumber);
}
std::string DbName(const WQMessageBase& db) { return db.getstring(1, 1, kDbTag, 0x74597c); }
std::string SecondId(const WQMessageBase& db) { return db.getstring(2, 5, kDbTag, 0xb81ac0); }
std::string ThirdId(const WQMessageBase& db) { return db.getstring(3, 9, kDbTag, 0xa582d8); }

// The true in second place has a missing part created, which is why the result is dereferenced
// without a check. Use Database for a mere look, so that reading does not add an empty part.
WQMessageBase& MakeDatabase(WQMessageBase& info) {
  return *info.getObjectAccessor(true, true, 7, 13, kTag, 0x2c764c,
                                 IdxMetadata::IdxDbInfo::kModule, IdxMetadata::IdxDbInfo::kNumber);
}
void SetDbName(WQMessageBase& db, const std::string& name) {
  db.setstring(1, 1, name, kDbTag, 0x74597c);
}
void SetSecondId(WQMessageBase& db, const std::string& id) {
  db.setstring(2, 5, id, kDbTag, 0xb81ac0);
}
void SetThirdId(WQMessageBase& db, const std::string& id) {
  db.setstring(3, 9, id, kDbTag, 0xa582d8);
}

}  // namespace I2::StreamFields
