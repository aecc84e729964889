/*
 * Reads and writes single fields of the live-update messages through the generic message class,
 * addressing each by its numbers, the message's tag and a hash of the field's name. The request
 * and browse functions check the tag first: for another type the readers answer 0, an empty value
 * or null, and the setters do nothing. The properties and header functions check nothing, so their
 * callers must pass the right type. Nested objects are reached through Child, which leaves a
 * missing one missing; SetDbName alone makes its object.
 */
#include "transactions/live_update_fields.h"

#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace I2::tx {

namespace {

constexpr uint32_t kReq = Indexing::IdxLiveUpdateReq::kTag;
constexpr uint32_t kProps = Indexing::LiveLogsProps::kTag;
constexpr uint32_t kBrowse = databrowse::BrowseRequest::kTag;
constexpr uint32_t kUpdateKindHash = 0x5cafa3;
// Shared by field 2 of the request and field 2 of the properties, so changing it affects both
// messages.
constexpr uint32_t kTransactionIdHash = 0xb79c99;
constexpr uint32_t kBackupSetHash = 0xe8cdc9;
constexpr uint32_t kIdxDbInfoHash = 0x2c764c;
constexpr uint32_t kBrowseRequestHash = 0xd057f;
constexpr uint32_t kDbNameHash = 0x74597c;
constexpr uint32_t kFolderHash = WQFieldNameHash("currentFolderId");
constexpr uint32_t kHeaderFolderHash = WQFieldNameHash("folderId");
constexpr uint32_t kPathsHash = 0x5820ee;
constexpr uint32_t kPathTextHash = 0x346425;
constexpr uint32_t kAdvancedHash = 0x19066b;
// Used for the advanced options and for the user entity alike; the tag passed with it tells the
// two apart.
constexpr uint32_t kUserIdHash = 0xbc3f5f;
constexpr uint32_t kUserContextHash = WQFieldNameHash("userContext");
constexpr uint32_t kUserEntityHash = WQFieldNameHash("userEntity");

bool IsReq(const WQMessageBase& m) { return m.getTagID() == kReq; }

// The nested object at (ordinal, index) of owner, or null; never made.
WQMessageBase* Child(WQMessageBase& owner, uint32_t ordinal, uint32_t index, uint32_t hash,
                     uint32_t module, uint32_t number) {
  // Asking isSet first keeps a mere lookup from adding an empty object to the message.
  if (!owner.isSet(ordinal, owner.getTagID(), hash)) return nullptr;
  return owner.getObjectAccessor(true, false, ordinal, index, owner.getTagID(), hash, module,
                                 number);
}

}  // namespace

int64_t TransactionId(const WQMessageBase& req) {
  return IsReq(req) ? req.getint64(2, kReq, kTransactionIdHash) : 0;
}

void SetTransactionId(WQMessageBase& req, int64_t id) {
  if (IsReq(req)) req.setint64(2, 2, id, kReq, kTransactionIdHash);
}

int32_t UpdateKind(const WQMessageBase& req) {
  return IsReq(req) ? static_cast<int32_t>(req.getint64(1, kReq, kUpdateKindHash)) : 0;
}

std::string BackupSet(const WQMessageBase& req) {
  return IsReq(req) ? req.getstring(4, 4, kReq, kBackupSetHash) : std::string();
}

std::string DbName(const WQMessageBase& req) {
  if (!IsReq(req)) return std::string();
  // Child needs a message it may change, while req is const, so the lookup runs on a copy. db
  // points into that copy, which is why the name is returned by value.
  WQMessageBase copy(req);
  WQMessageBase* db = Child(copy, 5, 8, kIdxDbInfoHash, databrowse::DatabaseInfo::kModule,
                            databrowse::DatabaseInfo::kNumber);
  return db == nullptr ? std::string()
                       : db->getstring(1, 1, databrowse::DatabaseInfo::kTag, kDbNameHash);
}

void SetDbName(WQMessageBase& req, const std::string& dbName) {
  if (!IsReq(req)) return;
  // The second true makes the database object when it is missing, unlike the false in Child, so a
  // name can be set on a request that has none yet.
  WQMessageBase* db =
      req.getObjectAccessor(true, true, 5, 8, kReq, kIdxDbInfoHash,
                            databrowse::DatabaseInfo::kModule, databrowse::DatabaseInfo::kNumber);
  if (db != nullptr) db->setstring(1, 1, dbName, databrowse::DatabaseInfo::kTag, kDbNameHash);
}

WQMessageBase* EraseRequest(WQMessageBase& req) {
  if (!IsReq(req)) return nullptr;
  return Child(req, 6, 9, kBrowseRequestHash, databrowse::BrowseRequest::kModule,
               databrowse::BrowseRequest::kNumber);
}

std::vector<std::string> BrowsePaths(WQMessageBase& browse) {
  std::vector<std::string> paths;
  if (browse.getTagID() != kBrowse || !browse.isSet(4, kBrowse, kPathsHash)) return paths;
  for (const WQMessageBase& path : browse.getlistobject(4, 4, kBrowse, kPathsHash, true)) {
    // Entries of another type are skipped, so the result can be shorter than the list; an entry
    // with an empty text is kept.
    if (path.getTagID() == databrowse::BrowsePath::kTag)
      paths.push_back(path.getstring(1, 1, databrowse::BrowsePath::kTag, kPathTextHash));
  }
  return paths;
}

int64_t BrowseUserId(WQMessageBase& browse) {
  if (browse.getTagID() != kBrowse) return 0;
  int64_t user = 0;
  WQMessageBase* options =
      Child(browse, 11, 11, kAdvancedHash, databrowse::BrowseAdvancedOptions::kModule,
            databrowse::BrowseAdvancedOptions::kNumber);
  constexpr uint32_t kOptionsTag = databrowse::BrowseAdvancedOptions::kTag;
  if (options != nullptr && options->isSet(1, kOptionsTag, kUserIdHash))
    user = static_cast<int32_t>(options->getint64(1, kOptionsTag, kUserIdHash));
  // An id that is set but 0 counts as missing: options holding 0 and an entity holding 7 give 7.
  if (user != 0) return user;
  WQMessageBase* context = Child(browse, 0, 0, kUserContextHash, TxEntities::UserContext::kModule,
                                 TxEntities::UserContext::kNumber);
  // Each step of the chain may be missing; a null context gives a null entity, and user stays 0.
  WQMessageBase* entity =
      context == nullptr ? nullptr
                         : Child(*context, 1, 1, kUserEntityHash, TxEntities::UserEntity::kModule,
                                 TxEntities::UserEntity::kNumber);
  constexpr uint32_t kEntityTag = TxEntities::UserEntity::kTag;
  if (entity != nullptr && entity->isSet(1, kEntityTag, kUserIdHash))
    user = static_cast<int32_t>(entity->getint64(1, kEntityTag, kUserIdHash));
  return user;
}

int64_t PropsFolderId(const WQMessageBase& props) { return props.getint64(1, kProps, kFolderHash); }
int64_t PropsLastId(const WQMessageBase& props) {
  return props.getint64(2, kProps, kTransactionIdHash);
}
void SetPropsFolderId(WQMessageBase& props, int64_t folder) {
  props.setint64(1, 1, folder, kProps, kFolderHash);
}
void SetPropsLastId(WQMessageBase& props, int64_t id) {
  props.setint64(2, 2, id, kProps, kTransactionIdHash);
}

int64_t HeaderFolderId(const WQMessageBase& header) {
  return header.getint64(6, Indexing::LiveUpdateHeader::kTag, kHeaderFolderHash);
}
void SetHeaderFolderId(WQMessageBase& header, int64_t folder) {
  // Here the two numbers differ, and HeaderFolderId reads by the second, 6; in the properties'
  // setters both are the same.
  header.setint64(3, 6, folder, Indexing::LiveUpdateHeader::kTag, kHeaderFolderHash);
}

}  // namespace I2::tx
