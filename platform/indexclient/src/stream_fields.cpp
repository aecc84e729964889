/*
 * Reads and writes single fields of three message classes through their generic accessors, keeping
 * field numbers and name hashes out of the callers. The functions hold no state: each works on the
 * message it is given, and the database pointers from CommandDb and StreamDb can be passed on to
 * DbName, SecondId and ThirdId.
 */
#include "stream_fields.h"

namespace I2::ClientFields {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;
// Shared by commands and streams: the hash is the same in both, but the field positions differ (3,
// 3 and 7, 13).
constexpr uint32_t kIdxDbInfo = 0x2c764c;

}  // namespace

const WQMessageBase* CommandDb(Indexing::IdxCommand& command) {
  return command.getObjectAccessor(true, false, 3, 3, Indexing::IdxCommand::kTag, kIdxDbInfo,
                                   IdxMetadata::IdxDbInfo::kModule,
                                   IdxMetadata::IdxDbInfo::kNumber);
}

int64_t CommandType(const Indexing::IdxCommand& command) {
  return command.getint64(1, Indexing::IdxCommand::kTag, 0xb25794);
}

WQMessageBase& SetCommandDb(Indexing::IdxCommand& command, const WQMessageBase& db) {
  command.setObjectAccessor(db, 3, 3, Indexing::IdxCommand::kTag, kIdxDbInfo);
  // Fetched again after the store, so that the reference leads to the command's own object:
  // SetDbName on it changes the command and not db.
  return *command.getObjectAccessor(true, true, 3, 3, Indexing::IdxCommand::kTag, kIdxDbInfo,
                                    IdxMetadata::IdxDbInfo::kModule,
                                    IdxMetadata::IdxDbInfo::kNumber);
}

const WQMessageBase* StreamDb(Indexing::StreamInfo& info) {
  return info.getObjectAccessor(true, false, 7, 13, kStreamTag, kIdxDbInfo,
                                IdxMetadata::IdxDbInfo::kModule, IdxMetadata::IdxDbInfo::kNumber);
}

void SetStreamDb(Indexing::StreamInfo& info, const WQMessageBase& db) {
  info.setObjectAccessor(db, 7, 13, kStreamTag, kIdxDbInfo);
}

std::string DbName(const WQMessageBase& db) { return db.getstring(1, 1, kDbTag, 0x74597c); }
void SetDbName(WQMessageBase& db, const std::string& name) {
  db.setstring(1, 1, name, kDbTag, 0x74597c);
}
std::string SecondId(const WQMessageBase& db) { return db.getstring(2, 5, kDbTag, 0xb81ac0); }
std::string ThirdId(const WQMessageBase& db) { return db.getstring(3, 9, kDbTag, 0xa582d8); }

std::string StreamName(const WQMessageBase& info) {
  return info.getstring(8, 14, kStreamTag, 0xbf78bb);
}

const WQMessageBase* CommandAfileInfo(Indexing::IdxCommand& command) {
  constexpr uint32_t kCommand = Indexing::IdxCommand::kTag;
  const int64_t type = command.getint64(1, kCommand, 0xb25794);
  // The type decides before the field is looked at: a command of type 5 gives null even if it
  // carries the information.
  if (type != 3 && type != 4) return nullptr;
  return command.getObjectAccessor(true, false, 4, 4, kCommand, 0x11bfab,
                                   Indexing::IdxAfileInfo::kModule,
                                   Indexing::IdxAfileInfo::kNumber);
}

uint32_t AfileId(const WQMessageBase& afileInfo) {
  // Keeps the low 32 bits of the stored 64-bit value: 4294967301 becomes 5.
  return static_cast<uint32_t>(afileInfo.getint64(3, Indexing::IdxAfileInfo::kTag, 0x8e6b06));
}

}  // namespace I2::ClientFields
