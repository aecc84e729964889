/*
 * Reads and writes single fields of an archive request and its nested messages by number, so the
 * archive job never handles raw field numbers itself. The functions hold no state: each one works
 * on the message passed in. Top-level readers go straight to the request, while readers of nested
 * data first fetch the inner message and fall back to an empty or zero result when it is absent.
 * Scalars use two numbers, a field number for presence tests and a value position for integer
 * reads, and setters take both. Getter, setter and presence test of one field must agree on these
 * and on the trailing constant.
 */
#include "archive/archive_request.h"

namespace I2::ArchiveRequest {

namespace {

// Each message class has its own tag, and an accessor has to pass the tag of the message it reads,
// not that of the request around it.
constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
constexpr uint32_t kRecord = JobManager::JobRecord::kTag;
constexpr uint32_t kDm = JobManager::ReservedDm::kTag;
constexpr uint32_t kServer = JobManager::IdxSrvrInfo::kTag;

}  // namespace

uint32_t HubgroupId(const Request& r) {
  // The cast keeps the low 32 bits only, so a stored 4294967301 (2^32 + 5) would come back as 5.
  return static_cast<uint32_t>(r.getint64(1, kTag, 0xabf829));
}
int64_t JobId(const Request& r) { return r.getint64(2, kTag, 0x9a9b8); }
std::string JobToken(const Request& r) { return r.getstring(7, 7, kTag, 0x1efc3c); }
int64_t SnapJobId(const Request& r) { return r.getint64(3, kTag, 0x9ed29b); }
int64_t SnapCommitValue(const Request& r) { return r.getint64(4, kTag, 0xd594cf); }
int64_t CommitTimeValue(const Request& r) { return r.getint64(5, kTag, 0x7414c8); }
int64_t StartTime(const Request& r) { return r.getint64(6, kTag, 0x158a4f); }
std::string DatabaseGroup(const Request& r) { return r.getstring(8, 11, kTag, 0xe949e9); }
// Takes a non-const request, unlike the scalar readers, because the list, object and
// nested-message accessors in this namespace are called on mutable messages.
std::vector<std::string> DmHostNames(Request& r) {
  return r.getliststring(9, 15, kTag, 0xca4402, true);
}
// An empty result means either that the request has no client entity or that the entity's name is
// empty; HasClientEntity tells the two apart.
std::string ClientName(Request& r) {
  WQMessageBase* entity =
      r.getObjectAccessor(true, false, 10, 16, kTag, 0xd2cae4, TxEntities::ClientEntity::kModule,
                          TxEntities::ClientEntity::kNumber);
  return entity == nullptr ? "" : entity->getstring(1, 1, TxEntities::ClientEntity::kTag, 0xb304f6);
}
bool HasClientEntity(Request& r) {
  return r.getObjectAccessor(true, false, 10, 16, kTag, 0xd2cae4, TxEntities::ClientEntity::kModule,
                             TxEntities::ClientEntity::kNumber) != nullptr;
}
std::string CommandLine(const Request& r) { return r.getstring(13, 19, kTag, 0x2dd0e0); }
std::string AltDbName(const Request& r) { return r.getstring(14, 23, kTag, 0xa7102a); }
std::string VmGuid(const Request& r) { return r.getstring(27, 39, kTag, 0x7de5e0); }
// Here 27 is a value position, belonging to field 15, whereas the 27 in VmGuid is a field number.
// The two do not collide, but copying a number from one kind of call to the other would address a
// different field.
int64_t SourceClientId(const Request& r) { return r.getint64(27, kTag, 0xe7344a); }
int64_t InstanceId(const Request& r) { return r.getint64(62, kTag, 0xc3cc90); }
int64_t OperatingSystemId(const Request& r) { return r.getint64(63, kTag, 0xe67f3e); }
// Presence is asked by field number 16 and the value is read at position 28. Passing 28 to isSet
// would test another field.
bool HasAppType(const Request& r) { return r.isSet(16, kTag, 0xad84fb); }
int32_t AppType(const Request& r) { return static_cast<int32_t>(r.getint64(28, kTag, 0xad84fb)); }
bool IsBlockLevel(Request& r) {
  WQMessageBase* options =
      r.getObjectAccessor(true, false, 17, 29, kTag, 0xd96c77, JobManager::BackupOptions::kModule,
                          JobManager::BackupOptions::kNumber);
  // A request without backup options counts as not block level, the same as one whose option is
  // zero.
  return options != nullptr && options->getint64(2, JobManager::BackupOptions::kTag, 0x7b3c1) != 0;
}
bool IsSilent(const Request& r) {
  // Both tests are needed for the answer to be true: a field that is set to 0 still means not
  // silent.
  return r.isSet(20, kTag, 0x5ce1a0) && r.getint64(32, kTag, 0x5ce1a0) != 0;
}
int32_t IdxAppType(const Request& r) {
  return static_cast<int32_t>(r.getint64(33, kTag, 0x4de77e));
}
int64_t JobAttribute(const Request& r) { return r.getint64(35, kTag, 0xae6b77); }
bool HasExpectedCommitCount(const Request& r) { return r.isSet(22, kTag, 0xedea31); }
int64_t ExpectedCommitCount(const Request& r) { return r.getint64(34, kTag, 0xedea31); }
std::string JobOptions(const Request& r) { return r.getstring(30, 45, kTag, 0x33e300); }
// The returned pointer refers to a message inside the request, so it must not be used after the
// request is gone. Test it for null before passing it to the Reservation readers, which take a
// reference.
const WQMessageBase* StreamReservation(Request& r) {
  return r.getObjectAccessor(true, false, 41, 65, kTag, 0xc4684e,
                             Indexing::StreamReservation::kModule,
                             Indexing::StreamReservation::kNumber);
}
uint32_t ReservationJobId(const WQMessageBase& reservation) {
  return static_cast<uint32_t>(
      reservation.getint64(1, Indexing::StreamReservation::kTag, 0x9a9b8));
}
std::string ReservationJobToken(const WQMessageBase& reservation) {
  return reservation.getstring(4, 4, Indexing::StreamReservation::kTag, 0x1efc3c);
}
uint32_t ReservationConsumerId(const WQMessageBase& reservation) {
  return static_cast<uint32_t>(
      reservation.getint64(8, Indexing::StreamReservation::kTag, 0x354f0c));
}
bool HasSourceJobId(const Request& r) { return r.isSet(35, kTag, 0xec511); }
int64_t SourceJobId(const Request& r) { return r.getint64(59, kTag, 0xec511); }
int64_t SourceStartTime(const Request& r) { return r.getint64(60, kTag, 0x279642); }
int64_t SourceJobTime(const Request& r) { return r.getint64(61, kTag, 0x2dd6fb); }
int64_t AppId(const Request& r) { return r.getint64(64, kTag, 0x8b7f1c); }
bool HasCopyIndex(const Request& r) { return r.isSet(42, kTag, 0x82bf5b); }
// Setters name both numbers: field 24 is marked and the value lands at position 36, which is where
// Snap reads it, while HasSnap asks about 24.
void SetSnap(Request& r, int64_t value) { r.setint64(24, 36, value, kTag, 0x96d22c); }
void SetSnapToTape(Request& r, int64_t value) { r.setint64(25, 37, value, kTag, 0xc5ea7); }
void SetBackupLevel(Request& r, int64_t value) { r.setint64(26, 38, value, kTag, 0xeb627d); }
void SetAppId(Request& r, int64_t value) { r.setint64(40, 64, value, kTag, 0x8b7f1c); }
void SetCommandLine(Request& r, const std::string& value) {
  r.setstring(13, 19, value, kTag, 0x2dd0e0);
}
void SetSilent(Request& r, int64_t value) { r.setint64(20, 32, value, kTag, 0x5ce1a0); }
int64_t Snap(const Request& r) { return r.getint64(36, kTag, 0x96d22c); }
bool HasSnap(const Request& r) { return r.isSet(24, kTag, 0x96d22c); }
bool HasBackupLevel(const Request& r) { return r.isSet(26, kTag, 0xeb627d); }
int64_t SnapToTape(const Request& r) { return r.getint64(37, kTag, 0xc5ea7); }
int64_t BackupLevel(const Request& r) { return r.getint64(38, kTag, 0xeb627d); }

// Returns the request's own list, so changes made through the reference change the request. Use
// IdxServerList for an independent copy.
std::vector<WQMessageBase>& IdxServers(Request& r) {
  return r.getlistobject(19, 31, kTag, 0xf5aead, true);
}
std::vector<JobManager::IdxSrvrInfo> IdxServerList(Request& r) {
  std::vector<JobManager::IdxSrvrInfo> servers;
  for (const WQMessageBase& entry : IdxServers(r)) {
    JobManager::IdxSrvrInfo server;
    // Assigns only the base part, which moves the generic entry's contents into the typed message;
    // there is no direct conversion from WQMessageBase to IdxSrvrInfo used here.
    static_cast<WQMessageBase&>(server) = entry;
    servers.push_back(server);
  }
  return servers;
}
std::string IdxServerName(const WQMessageBase& entry) {
  return entry.getstring(1, 1, kServer, 0x1193f8);
}
std::vector<int> EngineTypes(WQMessageBase& entry, bool& set) {
  // The flag lets a caller distinguish a list that was never sent from one that was sent empty,
  // since both can return an empty vector.
  set = entry.isSet(2, kServer, 0x853c3c);
  return entry.getlistint(2, 5, kServer, 0x853c3c, true);
}

// With create left at false a missing record gives null, so the readers below check for it. Pass
// true when the record is about to be written.
WQMessageBase* JobRecord(Request& r, bool create) {
  return r.getObjectAccessor(true, create, 11, 17, kTag, 0xb960ee, JobManager::JobRecord::kModule,
                             JobManager::JobRecord::kNumber);
}
std::vector<WQMessageBase>& ReservedDms(WQMessageBase& record) {
  return record.getlistobject(1, 1, kRecord, 0x5f117, true);
}
std::vector<unsigned int> ValidAfileIds(Request& r) {
  WQMessageBase* record = JobRecord(r);
  if (record == nullptr) return {};
  return record->getlistuint(2, 2, kRecord, 0x215dd2, true);
}
bool HasBackupReference(Request& r) {
  WQMessageBase* record = JobRecord(r);
  return record != nullptr && record->isSet(3, kRecord, 0x6a14c5);
}
// Zero stands for no job record as well as for a stored zero. DecideSwitches treats both as no
// earlier backup; a caller that must know the difference asks HasBackupReference.
int64_t BackupReference(Request& r) {
  WQMessageBase* record = JobRecord(r);
  return record == nullptr ? 0 : record->getint64(3, kRecord, 0x6a14c5);
}
int64_t CopyFromPrevCycle(Request& r) {
  WQMessageBase* record = JobRecord(r);
  return record == nullptr ? 0 : record->getint64(4, kRecord, 0x9287d2);
}

std::string DmClientName(const WQMessageBase& dm) { return dm.getstring(1, 1, kDm, 0xb304f6); }
std::string DmHostName(const WQMessageBase& dm) { return dm.getstring(2, 5, kDm, 0x12d053); }
int DmNumberA(const WQMessageBase& dm) { return static_cast<int>(dm.getint64(9, kDm, 0xbfe72)); }
int DmNumberB(const WQMessageBase& dm) { return static_cast<int>(dm.getint64(10, kDm, 0x28581d)); }
int DmFetchNumber(const WQMessageBase& dm) {
  return static_cast<int>(dm.getint64(11, kDm, 0xb20de3));
}
// Builds the entry as a ReservedDm and returns it as the base message, the form the Dm readers and
// the ReservedDms list use. The numbers go in by field and position: a at 3 and 9, read back by
// DmNumberA, and b at 4 and 10, read back by DmNumberB. The position DmFetchNumber reads, 11, is
// not filled here.
WQMessageBase NewReservedDm(const std::string& client, const std::string& host, int a, int b) {
  JobManager::ReservedDm dm;
  dm.setstring(1, 1, client, kDm, 0xb304f6);
  dm.setstring(2, 5, host, kDm, 0x12d053);
  dm.setint64(3, 9, a, kDm, 0xbfe72);
  dm.setint64(4, 10, b, kDm, 0x28581d);
  return dm;
}

}  // namespace I2::ArchiveRequest
