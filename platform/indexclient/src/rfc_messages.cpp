/*
 * Gives callers named functions for the fields of the remote file cache messages in place of
 * ordinals and hashes. A field is addressed by its ordinal, the tag of the message that holds it
 * and a hash, so the writing and the reading function of a field have to be changed together. The
 * Fill functions build a message on one side of the session and the Read functions and getters
 * take it apart on the other. Nested messages mostly come back as copies made by ChildOf.
 */
#include "indexclient/rfc_messages.h"

#include "messages/catalogue.h"

namespace RfcFields {

namespace {

constexpr uint32_t kOrder = Indexing::RFCBackupReq::kTag;
constexpr uint32_t kParams = Indexing::RFCInitParams::kTag;
// The tag is that of the message directly holding the field: the id inside the nested
// previous-file message goes with kPrev, not with the kParams of the message around it.
constexpr uint32_t kPrev = App::RFCPrevArchFileInfo::kTag;
constexpr uint32_t kReservation = Indexing::StreamReservation::kTag;
constexpr uint32_t kOpen = Indexing::RFCOpenCacheReq::kTag;
constexpr uint32_t kOpenAnswer = Indexing::RFCOpenCacheResp::kTag;
constexpr uint32_t kBackup = Indexing::RFCPerformBackupReq::kTag;
constexpr uint32_t kBatch = Indexing::RFCBatchBackupReq::kTag;
constexpr uint32_t kBatchAnswer = Indexing::RFCBatchBackupResp::kTag;

// Hashed from the text at compile time, so altering a string alters how the field is addressed,
// and both ends of a session must use the same text.
constexpr uint32_t kCacheJobHash = WQFieldNameHash("rfcCacheJobId");
constexpr uint32_t kVmFlagHash = WQFieldNameHash("rfcVmFlag");
constexpr uint32_t kOrderJobHash = WQFieldNameHash("rfcOrderJobId");
constexpr uint32_t kKindHash = WQFieldNameHash("rfcBackupKind");
constexpr uint32_t kReservationHash = WQFieldNameHash("streamReservation");
constexpr uint32_t kAppTypeHash = 0xad84fb;
constexpr uint32_t kConsumerHash = 0x354f0c;
constexpr uint32_t kCopyHash = WQFieldNameHash("rfcCopyFromPrevious");
constexpr uint32_t kPrevHash = WQFieldNameHash("rfcPrevArchFile");
constexpr uint32_t kPrevAfileHash = WQFieldNameHash("rfcPrevAfileId");
constexpr uint32_t kInstallationHash = WQFieldNameHash("rfcInstallationId");
constexpr uint32_t kDatabaseHash = WQFieldNameHash("rfcDatabase");
// The job id of the open request. The two job ids of an order have hashes of their own,
// kCacheJobHash and kOrderJobHash, so none of the three can be read in place of another.
constexpr uint32_t kJobHash = WQFieldNameHash("rfcJobId");
constexpr uint32_t kServerTypeHash = WQFieldNameHash("rfcServerType");
constexpr uint32_t kOpenModeHash = WQFieldNameHash("rfcOpenMode");
constexpr uint32_t kInitParamsHash = WQFieldNameHash("rfcInitParams");
constexpr uint32_t kBackupOrderHash = WQFieldNameHash("rfcBackupOrder");
constexpr uint32_t kErrorCodeHash = 0x9cb015;
constexpr uint32_t kErrorMessageHash = 0x9044d4;
constexpr uint32_t kCommandLineHash = 0x2dd0e0;
// A batch entry's database goes under this hash, the open request's under kDatabaseHash.
constexpr uint32_t kAltDbNameHash = 0xa7102a;
constexpr uint32_t kDatabaseGroupHash = 0xe949e9;
constexpr uint32_t kJobTokenHash = 0x1efc3c;
constexpr uint32_t kAppIdHash = 0x8b7f1c;
constexpr uint32_t kBackupTypeHash = WQFieldNameHash("batchBackupType");
constexpr uint32_t kBatchPartHash = WQFieldNameHash("rfcBatchPart");
constexpr uint32_t kBatchOrdersHash = WQFieldNameHash("rfcBatchOrders");
constexpr uint32_t kVmStatusHash = WQFieldNameHash("rfcVmStatus");

// A copy of the nested object at (ordinal, index) of message, or an empty
// one of class T when it has none.
template <typename T>
T ChildOf(WQMessageBase& message, uint32_t ordinal, uint32_t index, uint32_t ownerTag,
          uint32_t hash) {
  T child;
  WQMessageBase*& slot = message.getObjectAccessor(true, false, ordinal, index, ownerTag, hash,
                                                   T::kModule, T::kNumber);
  // Assigned through the base class because the slot is known only as a WQMessageBase. Since the
  // result is a copy, a caller that changes it has to store it again with the matching setter.
  if (slot != nullptr) static_cast<WQMessageBase&>(child) = *slot;
  return child;
}

}  // namespace

// This is the field that FillBatchPart writes as jobId; BackupKind likewise shares its field with
// the kind of a batch part.
int64_t CacheJobId(const Indexing::RFCBackupReq& o) { return o.getint64(3, kOrder, kCacheJobHash); }
void SetCacheJobId(Indexing::RFCBackupReq& o, int64_t v) { o.setint64(3, 3, v, kOrder, kCacheJobHash); }
// Tells a flag set to false from one that was never set, which VmFlag alone cannot. ReadBatchPart
// depends on the same difference.
bool HasVmFlag(const Indexing::RFCBackupReq& o) { return o.isSet(8, kOrder, kVmFlagHash); }
bool VmFlag(const Indexing::RFCBackupReq& o) { return o.getint64(8, kOrder, kVmFlagHash) != 0; }
void SetVmFlag(Indexing::RFCBackupReq& o, bool v) { o.setint64(8, 8, v ? 1 : 0, kOrder, kVmFlagHash); }
int64_t OrderJobId(const Indexing::RFCBackupReq& o) { return o.getint64(9, kOrder, kOrderJobHash); }
void SetOrderJobId(Indexing::RFCBackupReq& o, int64_t v) { o.setint64(9, 9, v, kOrder, kOrderJobHash); }
int64_t BackupKind(const Indexing::RFCBackupReq& o) { return o.getint64(10, kOrder, kKindHash); }
void SetBackupKind(Indexing::RFCBackupReq& o, int64_t v) { o.setint64(10, 10, v, kOrder, kKindHash); }

// Hands out the accessor's own pointer rather than a copy. It can be null, the case ChildOf tests
// for.
const WQMessageBase* Reservation(Indexing::RFCBackupReq& o) {
  return o.getObjectAccessor(true, false, 15, 15, kOrder, kReservationHash,
                             Indexing::StreamReservation::kModule,
                             Indexing::StreamReservation::kNumber);
}
void SetReservation(Indexing::RFCBackupReq& o, const WQMessageBase& r) {
  o.setObjectAccessor(r, 15, 15, kOrder, kReservationHash);
}
int64_t AppType(const Indexing::RFCBackupReq& o) { return o.getint64(16, kOrder, kAppTypeHash); }
void SetAppType(Indexing::RFCBackupReq& o, int64_t v) { o.setint64(16, 16, v, kOrder, kAppTypeHash); }

// An order serves as one of two shapes of batch part. Fields 2, 3 and 10 are common to both; the
// batch-wide part adds 8, 11, 12 and 13, and an entry for one database adds 4, 5 and 6.
void FillBatchPart(Indexing::RFCBackupReq& o, const BatchPartFields& f) {
  o.setint64(2, 2, f.installationId, kOrder, kInstallationHash);
  o.setint64(3, 3, f.jobId, kOrder, kCacheJobHash);
  o.setint64(10, 10, f.kind, kOrder, kKindHash);
  if (f.batchWide) {
    // Being set is what marks the batch-wide part, not the value: after this HasVmFlag is true
    // although VmFlag is false. Leaving the line out because it stores 0 would make the part read
    // as an entry.
    o.setint64(8, 8, 0, kOrder, kVmFlagHash);
    o.setstring(11, 11, f.jobToken, kOrder, kJobTokenHash);
    o.setint64(12, 12, f.backupType, kOrder, kBackupTypeHash);
    o.setint64(13, 13, f.appId, kOrder, kAppIdHash);
  } else {
    o.setstring(4, 4, f.database, kOrder, kAltDbNameHash);
    o.setstring(5, 5, f.databaseGroup, kOrder, kDatabaseGroupHash);
    o.setstring(6, 6, f.commandLine, kOrder, kCommandLineHash);
  }
}

// Reads the fields of both shapes whichever one was written, so the caller has to look at
// batchWide before using those that belong to one shape only.
BatchPartFields ReadBatchPart(const Indexing::RFCBackupReq& o) {
  BatchPartFields f;
  f.installationId = o.getint64(2, kOrder, kInstallationHash);
  f.jobId = o.getint64(3, kOrder, kCacheJobHash);
  f.database = o.getstring(4, 4, kOrder, kAltDbNameHash);
  f.databaseGroup = o.getstring(5, 5, kOrder, kDatabaseGroupHash);
  f.commandLine = o.getstring(6, 6, kOrder, kCommandLineHash);
  // Asks whether the field is set, since FillBatchPart stores 0 in it; testing the value would
  // never find a batch-wide part.
  f.batchWide = o.isSet(8, kOrder, kVmFlagHash);
  f.kind = o.getint64(10, kOrder, kKindHash);
  f.jobToken = o.getstring(11, 11, kOrder, kJobTokenHash);
  f.backupType = o.getint64(12, kOrder, kBackupTypeHash);
  f.appId = o.getint64(13, kOrder, kAppIdHash);
  return f;
}

void SetBatchWidePart(Indexing::RFCBatchBackupReq& r, const Indexing::RFCBackupReq& part) {
  r.setObjectAccessor(part, 1, 1, kBatch, kBatchPartHash);
}
Indexing::RFCBackupReq BatchWidePart(Indexing::RFCBatchBackupReq& r) {
  return ChildOf<Indexing::RFCBackupReq>(r, 1, 1, kBatch, kBatchPartHash);
}
// Entries are appended, so BatchEntries gives them back in the order they were added.
void AddBatchEntry(Indexing::RFCBatchBackupReq& r, const Indexing::RFCBackupReq& entry) {
  r.getlistobject(2, 2, kBatch, kBatchOrdersHash, true).push_back(entry);
}
std::vector<Indexing::RFCBackupReq> BatchEntries(Indexing::RFCBatchBackupReq& r) {
  std::vector<Indexing::RFCBackupReq> entries;
  // The list yields its items as WQMessageBase, so each is copied into a fresh RFCBackupReq before
  // the order getters can be used on it.
  for (const WQMessageBase& item : r.getlistobject(2, 2, kBatch, kBatchOrdersHash, true)) {
    Indexing::RFCBackupReq entry;
    static_cast<WQMessageBase&>(entry) = item;
    entries.push_back(entry);
  }
  return entries;
}

// The group has the same hash as in a batch entry but another place: ordinal 1 under the answer's
// tag here, ordinal 5 under the order's tag there.
void FillBatchAnswer(Indexing::RFCBatchBackupResp& a, const std::string& group, int64_t code) {
  a.setstring(1, 1, group, kBatchAnswer, kDatabaseGroupHash);
  a.setint64(2, 2, code, kBatchAnswer, kVmStatusHash);
}
std::string BatchAnswerGroup(const Indexing::RFCBatchBackupResp& a) {
  return a.getstring(1, 1, kBatchAnswer, kDatabaseGroupHash);
}
int64_t BatchAnswerCode(const Indexing::RFCBatchBackupResp& a) {
  return a.getint64(2, kBatchAnswer, kVmStatusHash);
}

bool HasConsumerId(const WQMessageBase& r) { return r.isSet(5, kReservation, kConsumerHash); }
int64_t ConsumerId(const WQMessageBase& r) { return r.getint64(8, kReservation, kConsumerHash); }

bool CopyFromPrevious(const Indexing::RFCInitParams& p) { return p.getint64(1, kParams, kCopyHash) != 0; }
// Can only switch the option on; parameters on which it was not called keep what they had.
void SetCopyFromPrevious(Indexing::RFCInitParams& p) { p.setint64(1, 1, 1, kParams, kCopyHash); }

// Without a nested previous-file message ChildOf supplies an empty one, so the result is then
// whatever getint64 gives for an unset field.
uint64_t PreviousAfile(Indexing::RFCInitParams& p) {
  const App::RFCPrevArchFileInfo prev = ChildOf<App::RFCPrevArchFileInfo>(p, 2, 2, kParams, kPrevHash);
  return static_cast<uint64_t>(prev.getint64(1, kPrev, kPrevAfileHash));
}
// Builds a new nested message with just the id and takes nothing over from the one p had. The id
// travels as a signed number and PreviousAfile casts it back, so the largest id is stored as -1
// and still reads back as itself.
void SetPreviousAfile(Indexing::RFCInitParams& p, uint64_t afileId) {
  App::RFCPrevArchFileInfo prev;
  prev.setint64(1, 1, static_cast<int64_t>(afileId), kPrev, kPrevAfileHash);
  p.setObjectAccessor(prev, 2, 2, kParams, kPrevHash);
}

void FillOpenRequest(Indexing::RFCOpenCacheReq& r, const OpenRequest& f,
                     const Indexing::RFCInitParams& params) {
  r.setint64(1, 1, f.installationId, kOpen, kInstallationHash);
  r.setstring(2, 2, f.database, kOpen, kDatabaseHash);
  r.setint64(3, 3, static_cast<int64_t>(f.jobId), kOpen, kJobHash);
  r.setint64(4, 4, f.serverType, kOpen, kServerTypeHash);
  r.setint64(5, 5, f.openMode, kOpen, kOpenModeHash);
  // The parameters travel as a nested message; ReadOpenRequest leaves them out and OpenParams
  // fetches them.
  r.setObjectAccessor(params, 6, 6, kOpen, kInitParamsHash);
}

// Mirrors FillOpenRequest ordinal by ordinal and casts the numbers back to the widths of
// OpenRequest.
OpenRequest ReadOpenRequest(const Indexing::RFCOpenCacheReq& r) {
  OpenRequest f;
  f.installationId = static_cast<uint32_t>(r.getint64(1, kOpen, kInstallationHash));
  f.database = r.getstring(2, 2, kOpen, kDatabaseHash);
  f.jobId = static_cast<uint64_t>(r.getint64(3, kOpen, kJobHash));
  f.serverType = static_cast<int>(r.getint64(4, kOpen, kServerTypeHash));
  f.openMode = static_cast<int>(r.getint64(5, kOpen, kOpenModeHash));
  return f;
}

// Takes a request that is not const because ChildOf does, whereas the plain number and text
// getters manage with a const one.
Indexing::RFCInitParams OpenParams(Indexing::RFCOpenCacheReq& r) {
  return ChildOf<Indexing::RFCInitParams>(r, 6, 6, kOpen, kInitParamsHash);
}

void FillOpenAnswer(Indexing::RFCOpenCacheResp& a, int64_t code, const std::string& text,
                    const Indexing::RFCInitParams& params) {
  a.setint64(1, 1, code, kOpenAnswer, kErrorCodeHash);
  // With no text the field stays unset instead of being stored as an empty string.
  if (!text.empty()) a.setstring(2, 2, text, kOpenAnswer, kErrorMessageHash);
  // The parameters go back whatever the code is, but TxRemoteFileCacheClient::Initialize reads
  // them only when the code is 0.
  a.setObjectAccessor(params, 3, 3, kOpenAnswer, kInitParamsHash);
}
int64_t OpenAnswerCode(const Indexing::RFCOpenCacheResp& a) {
  return a.getint64(1, kOpenAnswer, kErrorCodeHash);
}
std::string OpenAnswerText(const Indexing::RFCOpenCacheResp& a) {
  return a.getstring(2, 2, kOpenAnswer, kErrorMessageHash);
}
Indexing::RFCInitParams OpenAnswerParams(Indexing::RFCOpenCacheResp& a) {
  return ChildOf<Indexing::RFCInitParams>(a, 3, 3, kOpenAnswer, kInitParamsHash);
}

void FillBackupRequest(Indexing::RFCPerformBackupReq& r, const std::string& commandLine,
                       const Indexing::RFCBackupReq& order) {
  r.setstring(1, 1, commandLine, kBackup, kCommandLineHash);
  // The order is nested whole, so a reservation or application type set on it beforehand goes
  // along without being named here.
  r.setObjectAccessor(order, 2, 2, kBackup, kBackupOrderHash);
}
std::string BackupCommandLine(const Indexing::RFCPerformBackupReq& r) {
  return r.getstring(1, 1, kBackup, kCommandLineHash);
}
// Gives back the order that FillBackupRequest nested, as a copy on which the order getters above
// work; a request without one gives an empty order.
Indexing::RFCBackupReq BackupOrder(Indexing::RFCPerformBackupReq& r) {
  return ChildOf<Indexing::RFCBackupReq>(r, 2, 2, kBackup, kBackupOrderHash);
}

}  // namespace RfcFields
