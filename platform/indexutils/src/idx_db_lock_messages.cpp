/*
 * Translates between plain structs and the messages that lock or unlock an index database. The
 * request is filled field by field under its tag, and the answer is read back only if its tag is
 * that of a lock reply.
 */
#include "indexutils/idx_db_lock_messages.h"

#include "messages/catalogue.h"

namespace I2::Utils {

namespace {

constexpr uint32_t kReqTag = Indexing::LockIdxDBReq::kTag;
constexpr uint32_t kRespTag = Indexing::LockIdxDBResp::kTag;
constexpr uint32_t kArchiveLockHash = WQFieldNameHash("archiveLock");

}  // namespace

void FillLockIdxDBReq(Indexing::LockIdxDBReq& request, const IdxDbLockRequest& values) {
  request.setstring(2, 5, values.dbGroup, kReqTag, 0xe8cdc9);
  request.setstring(3, 9, values.dbName, kReqTag, 0x2e8c29);
  request.setint64(4, 13, values.lock ? 1 : 0, kReqTag, 0x962ee9);
  request.setint64(5, 14, values.jobId, kReqTag, 0x9a9b8);
  request.setint64(6, 15, values.appType, kReqTag, 0xad84fb);
  // Sent only when set, so an ordinary request carries no such field.
  if (values.archiveLock) request.setint64(7, 16, 1, kReqTag, kArchiveLockHash);
}

IdxDbLockAnswer ReadIdxDbLockAnswer(const WQMessageBase* answer) {
  IdxDbLockAnswer read;
  // No answer gives a default-constructed result; a reply of another kind still reports its tag.
  if (answer == nullptr) return read;
  read.tag = answer->getTagID();
  read.isLockReply = read.tag == kRespTag;
  if (read.isLockReply) {
    read.status = answer->getint64(1, kRespTag, 0xcdcff2);
    read.reason = answer->getstring(2, 2, kRespTag, 0x459244);
  }
  return read;
}

}  // namespace I2::Utils
