#include "stream_fields.h"

namespace I2::ClientFields {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;
constexpr uint32_t kIdxDbInfo = 0x2c764c;

}  // namespace

const WQMessageBase* CommandDb(Indexing::IdxCommand& command) {
  return command.getObjectAccessor(true, false, 3, 3, Indexing::IdxCommand::kTag, kIdxDbInfo,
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
std::string SecondId(const WQMessageBase& db) { return db.getstring(2, 5, kDbTag, 0xb81ac0); }
std::string ThirdId(const WQMessageBase& db) { return db.getstring(3, 9, kDbTag, 0xa582d8); }

std::string StreamName(const WQMessageBase& info) {
  return info.getstring(8, 14, kStreamTag, 0xbf78bb);
}

}  // namespace I2::ClientFields
