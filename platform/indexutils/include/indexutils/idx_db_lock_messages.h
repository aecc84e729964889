// The database lock exchange with an index server: one form of the request
// (Indexing::LockIdxDBReq) and of the reading of its answer, for every
// caller (the database collection and the archive job's checkpoint). Pure
// functions on messages the caller holds; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "messages/message_classes.h"

namespace I2::Utils {

struct IdxDbLockRequest {
  std::string dbGroup;
  std::string dbName;
  bool lock = true;          // false gives the lock back
  int64_t jobId = 0;
  int64_t appType = 0;
  bool archiveLock = false;  // member 7, set (1) by the archive job's lock only
};

// Fills request (members 2 to 6, and 7 for an archive lock).
void FillLockIdxDBReq(Indexing::LockIdxDBReq& request, const IdxDbLockRequest& values);

// What an answer to a lock request carries.
struct IdxDbLockAnswer {
  uint32_t tag = 0;          // the answer's tag; 0 when nothing arrived
  bool isLockReply = false;  // an Indexing::LockIdxDBResp
  int64_t status = 0;        // its member 1
  std::string reason;        // its member 2
};

// Reads answer (null: nothing arrived).
IdxDbLockAnswer ReadIdxDbLockAnswer(const WQMessageBase* answer);

}  // namespace I2::Utils
