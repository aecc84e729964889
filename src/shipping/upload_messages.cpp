/*
 * Translates between the upload queues' plain values and the fields of the messages they exchange.
 * Readers take values out of a stream's information or a transfer answer; fillers write a file's
 * type and its name or path into a request and put the stream information beside them. A field is
 * addressed by ordinal, schema index, class tag and name hash, which have to agree. Nothing is
 * kept between calls.
 */
#include "shipping/upload_messages.h"

namespace I2::UploadMessages {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbInfoTag = IdxMetadata::IdxDbInfo::kTag;

// Field hashes.
constexpr uint32_t kJobId = 0x9a9b8;
constexpr uint32_t kAltDbName = 0xa7102a;
constexpr uint32_t kBackupSetName = 0xe8cdc9;
constexpr uint32_t kIdxDbInfo = 0x2c764c;
constexpr uint32_t kStreamName = 0xbf78bb;
constexpr uint32_t kDbName = 0x74597c;
constexpr uint32_t kFileType = 0x28dad6;
constexpr uint32_t kFileName = 0x25c627;
constexpr uint32_t kFilePath = 0xdd3325;
constexpr uint32_t kStreamInfo = 0xc4684e;
constexpr uint32_t kEngineTypes = 0x853c3c;
constexpr uint32_t kErrorText = 0xc4d208;
constexpr uint32_t kFileNeeded = 0x32326c;

// Returns a reference to the pointer held inside info, which is why even a read needs a non-const
// message. Without create the pointer may be null; both callers check it.
WQMessageBase*& DbInfoSlot(WQMessageBase& info, bool create) {
  return info.getObjectAccessor(true, create, 7, 13, kStreamTag, kIdxDbInfo,
                                IdxMetadata::IdxDbInfo::kModule, IdxMetadata::IdxDbInfo::kNumber);
}

}  // namespace

uint64_t JobId(const WQMessageBase& info) {
  return static_cast<uint64_t>(info.getint64(1, kStreamTag, kJobId));
}

std::string StreamName(const WQMessageBase& info) {
  return info.getstring(8, 14, kStreamTag, kStreamName);
}

std::string BackupSetName(const WQMessageBase& info) {
  return info.getstring(6, 9, kStreamTag, kBackupSetName);
}

std::string AltDbName(const WQMessageBase& info) {
  return info.getstring(5, 5, kStreamTag, kAltDbName);
}

std::string DbName(WQMessageBase& info) {
  // Looks without creating, so reading the name does not add an empty database object to the
  // stream information.
  WQMessageBase* dbInfo = DbInfoSlot(info, false);
  return dbInfo == nullptr ? std::string() : dbInfo->getstring(1, 1, kDbInfoTag, kDbName);
}

void SetDbName(WQMessageBase& info, const std::string& name) {
  WQMessageBase* dbInfo = DbInfoSlot(info, true);
  if (dbInfo != nullptr) dbInfo->setstring(1, 1, name, kDbInfoTag, kDbName);
}

void FillTransferFileReq(Indexing::TransferFileReq& request, Indexing::LogFileType type,
                         const std::string& fileName, const Indexing::StreamInfo& info,
                         const std::vector<App::IdxDbEngineType>& engineTypes) {
  constexpr uint32_t tag = Indexing::TransferFileReq::kTag;
  request.setint64(1, 1, static_cast<int64_t>(type), tag, kFileType);
  request.setstring(2, 2, fileName, tag, kFileName);
  request.setObjectAccessor(info, 3, 6, tag, kStreamInfo);
  // The list setter is given ints, so the enum values are converted first, in the same order.
  const std::vector<int> types(engineTypes.begin(), engineTypes.end());
  request.setlistint(4, 7, &types, tag, kEngineTypes);
}

TransferAnswer ReadTransferFileResp(const WQMessageBase& answer) {
  constexpr uint32_t tag = Indexing::TransferFileResp::kTag;
  TransferAnswer read;
  // Presence decides, not content: an error field that is set but empty still counts as a refusal.
  if (answer.isSet(1, tag, kErrorText)) {
    read.refused = true;
    read.errorText = answer.getstring(1, 1, tag, kErrorText);
  }
  // isSet goes by ordinal (2) and getint64 by schema index (5); both name the same field. Unset
  // reads as not needed.
  read.fileNeeded = answer.isSet(2, tag, kFileNeeded) && answer.getint64(5, tag, kFileNeeded) != 0;
  return read;
}

void FillTransferComplete(Indexing::TransferComplete& message, const Indexing::StreamInfo& info) {
  message.setObjectAccessor(info, 1, 1, Indexing::TransferComplete::kTag, kStreamInfo);
}

void FillPlayBackReq(Indexing::PlayBackReq& request, Indexing::LogFileType type,
                     const std::string& logFilePath, const Indexing::StreamInfo& info) {
  request.setObjectAccessor(info, 3, 6, Indexing::PlayBackReq::kTag, kStreamInfo);
  // Type and path are set separately so a filled request can serve again: UploadLocalWithoutWait
  // fills one with an empty path, then sets each file in it.
  SetPlayBackFile(request, type, logFilePath);
}

void SetPlayBackFile(Indexing::PlayBackReq& request, Indexing::LogFileType type,
                     const std::string& logFilePath) {
  constexpr uint32_t tag = Indexing::PlayBackReq::kTag;
  request.setstring(2, 2, logFilePath, tag, kFilePath);
  request.setint64(1, 1, static_cast<int64_t>(type), tag, kFileType);
}

}  // namespace I2::UploadMessages
