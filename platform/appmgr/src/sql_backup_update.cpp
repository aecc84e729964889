/*
 * Turns a SQL backup update document into history rows and has the site store record them in one
 * call. RecordSqlBackupUpdate parses the XML, picks ReadLeanLogs or ReadFullLogs by the version
 * attribute, and both build their rows through FillRow. All rows are built before the store is
 * touched, so one unreadable log rejects the whole document. The test settings for delay, hold and
 * refusal act between reading and storing.
 */
#include "sql_backup_update.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include "appmgr/platform_info.h"
#include "appmgr/testing_hold.h"
#include "foundation/string_util.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "messages/xml_tree.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace appmgr {

namespace {

constexpr int kBadRequest = 22;
// Same number as kBadRequest but another channel: this one travels inside an Ack while the
// function returns 0, whereas kBadRequest is the return value itself and leaves the response text
// untouched.
constexpr int64_t kRefused = 22;
constexpr uint32_t kAck = Common::Ack::kTag;
constexpr uint32_t kDbInfo = App::SQLDbBackupInfo::kTag;
constexpr uint32_t kAfile = App::SQLDbAfileInfo::kTag;
constexpr uint32_t kBulk = App::SqlBulkUpdateBackupInfo::kTag;
constexpr uint32_t kExtended = App::ExtendedSqlBackupInfo::kTag;
constexpr uint32_t kMetadata = App::SQLDBBackupMetadata::kTag;

// A test's hold of every update ([Testing] HoldSqlBackupUpdate): the
// first wait says so, so that a test knows the sweep is inside its delivery.
void WaitWhileUpdatesAreHeld() {
  WaitWhileTestingHolds("HoldSqlBackupUpdate", [] {
    I2::Utils::DbgLogger logger;
    LM_LOG(logger, 0, "SQL backup update: the answer waits: updates are held");
  });
}

// A renamed entity read back as the record it was serialized from: its
// opening name given back, then the record's own XML read.
bool ReadEntity(const WQXmlElement& entity, const char* shortName, WQMessageBase& record) {
  // The tag of the still empty record selects the class whose element name is put back. A tag that
  // the catalogue does not hold makes the entity unreadable.
  const WQClassInfo* cls = WQCatalogue::FindByTag(record.getTagID());
  std::string text = entity.xml;
  if (cls == nullptr || entity.name != shortName ||
      !FXString::ReplaceLeftNoCase(text, std::string("<") + shortName, "<" + cls->elementName))
    return false;
  return record.unserialize(text) == kWQXmlOk;
}

// Takes a complete decimal 64-bit number: "3" and "-1" pass, while "+3", " 3", an empty text and
// an overflowing number fail. For "3x" the 3 is stored before false is returned, so value counts
// only on true.
bool ParseInt(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && stop == end;
}

// The history row of a log's archive file and backup information; false
// without a database name.
bool FillRow(const App::SQLDbAfileInfo& afile, const App::SQLDbBackupInfo& dbInfo,
             SiteSqlBackup& row) {
  row.instanceId = dbInfo.getint64(32, kDbInfo, WQFieldNameHash("sqlInstanceId"));
  row.dbName = dbInfo.getstring(1, 1, kDbInfo, 0x2e8c29);
  row.firstLsn = dbInfo.getstring(3, 3, kDbInfo, 0xf2cdb8);
  row.lastLsn = dbInfo.getstring(8, 8, kDbInfo, 0x082a9e);
  row.jobId = dbInfo.getint64(30, kDbInfo, 0x9a9b8);
  row.appId = dbInfo.getint64(31, kDbInfo, 0x8b7f1c);
  row.afileId = afile.getint64(1, kAfile, WQFieldNameHash("aFileId"));
  row.offset = afile.getint64(2, kAfile, WQFieldNameHash("aOffset"));
  row.installationId = afile.getint64(3, kAfile, 0xabf829);
  row.afileGroup = afile.getint64(4, kAfile, WQFieldNameHash("aGroupId"));
  // The database name is the only field tested here; the other fields go into the row as read.
  return !row.dbName.empty();
}

// One SqlBackups element of a lean document: its history row. False when it
// does not read.
bool ReadLog(const WQXmlElement& log, SiteSqlBackup& row) {
  const std::string* model = log.Attribute("recoveryModel");
  if (log.name != "SqlBackups" || log.hasText || model == nullptr ||
      !ParseInt(*model, row.recoveryModel) || log.children.size() != 1)
    return false;
  const WQXmlElement& info = log.children[0];
  if (info.name != "backupInfo" || info.hasText || !info.attributes.empty()) return false;
  // Counting catches both a repeated and a missing entity. A fileInfo may occur any number of
  // times and adds nothing to the row, but it still has to read.
  int afiles = 0, dbInfos = 0;
  App::SQLDbAfileInfo afile;
  App::SQLDbBackupInfo dbInfo;
  for (const WQXmlElement& entity : info.children) {
    App::SQLDbBackupFileInfo file;
    bool read = false;
    if (entity.name == "fileInfo") {
      read = ReadEntity(entity, "fileInfo", file);
    } else if (entity.name == "archFile") {
      // The count rises before the comparison, so a second archFile is refused without being
      // parsed over the first.
      read = ++afiles == 1 && ReadEntity(entity, "archFile", afile);
    } else if (entity.name == "dbInfo") {
      read = ++dbInfos == 1 && ReadEntity(entity, "dbInfo", dbInfo);
    }
    // An element of any other name leaves read false and rejects the log.
    if (!read) return false;
  }
  return afiles == 1 && dbInfos == 1 && FillRow(afile, dbInfo, row);
}

// The lean document's logs, one row each. False when one does not read.
bool ReadLeanLogs(const WQXmlElement& root, std::vector<SiteSqlBackup>& rows) {
  // Sized up front so that row i belongs to child i. After a false return the rows may be partly
  // filled, and the caller drops them.
  rows.resize(root.children.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!ReadLog(root.children[i], rows[i])) return false;
  }
  return true;
}

// The full document, read as the bulk-update message: per extended record
// its recovery model, and of its metadata the backup information and the
// one archive file. False when a record lacks one of them.
bool ReadFullLogs(const std::string& requestText, std::vector<SiteSqlBackup>& rows) {
  App::SqlBulkUpdateBackupInfo update;
  if (update.unserialize(requestText) != kWQXmlOk) return false;
  std::vector<WQMessageBase>& logs =
      update.getlistobject(1, 1, kBulk, WQFieldNameHash("extendedBackupInfos"), true);
  rows.resize(logs.size());
  for (size_t i = 0; i < logs.size(); ++i) {
    WQMessageBase& extended = logs[i];
    WQMessageBase* metadata = extended.getObjectAccessor(
        true, false, 1, 1, kExtended, WQFieldNameHash("sqlBackupMetadata"),
        App::SQLDBBackupMetadata::kModule, App::SQLDBBackupMetadata::kNumber);
    // isSet tells a stated recovery model from an absent one, whatever the number is.
    if (metadata == nullptr ||
        !extended.isSet(2, kExtended, WQFieldNameHash("recoveryModel")))
      return false;
    rows[i].recoveryModel = extended.getint64(2, kExtended, WQFieldNameHash("recoveryModel"));
    WQMessageBase* dbInfo = metadata->getObjectAccessor(
        true, false, 5, 5, kMetadata, WQFieldNameHash("dbInfo"), App::SQLDbBackupInfo::kModule,
        App::SQLDbBackupInfo::kNumber);
    const std::vector<WQMessageBase>& afiles =
        metadata->getlistobject(3, 3, kMetadata, WQFieldNameHash("archFileInfos"), true);
    if (dbInfo == nullptr || afiles.size() != 1) return false;
    App::SQLDbAfileInfo afile;
    App::SQLDbBackupInfo info;
    // The accessors hand out base records; copying the base part into typed objects gives FillRow
    // the classes it takes.
    static_cast<WQMessageBase&>(afile) = afiles[0];
    static_cast<WQMessageBase&>(info) = *dbInfo;
    if (!FillRow(afile, info, rows[i])) return false;
  }
  // The caller has only checked that the root has children; the message's own list can still be
  // empty, and that must not be acknowledged.
  return !rows.empty();
}

// The return value tells whether the Ack was serialized, not what it says: a refusal returns 0 as
// well. An empty message leaves field 2 unset.
int Answer(int64_t code, const std::string& message, std::string& responseText) {
  Common::Ack ack;
  ack.initialize();
  ack.setint64(1, 1, code, kAck, 0x9cb015);
  if (!message.empty()) ack.setstring(2, 2, message, kAck, 0x9044d4);
  return ack.serialize(responseText, false) == kWQXmlOk ? 0 : 1;
}

}  // namespace

int RecordSqlBackupUpdate(const std::string& requestText, std::string& responseText) {
  I2::Utils::DbgLogger logger;
  WQXmlElement root;
  std::string why;
  // The generic tree comes first because the version attribute decides the reader. The full form
  // is then parsed again from the text as a message.
  if (WQReadXmlTree(requestText, root, &why) != kWQXmlOk) {
    LM_LOG(logger, -1, "SQL backup update does not read: %s", why.c_str());
    return kBadRequest;
  }
  const std::string* version = root.Attribute("version");
  if (root.name != "App_SqlBulkUpdateBackupInfo" || version == nullptr || root.hasText ||
      root.children.empty())
    return kBadRequest;
  std::vector<SiteSqlBackup> rows;
  // The version is compared as text, so "02" does not read although it is numerically 2.
  const bool read = *version == "2"   ? ReadLeanLogs(root, rows)
                    : *version == "1" ? ReadFullLogs(requestText, rows)
                                      : false;
  if (!read) {
    LM_LOG(logger, -1, "SQL backup update: a log of the version %s document does not read",
           version->c_str());
    return kBadRequest;
  }

  std::string refused;
  TXPlatformInfo registry;
  // Without a setting the name is emptied, which switches the refusal off below.
  if (registry.getString("Testing", "RefuseSqlBackupUpdateFor", &refused) == 0) refused.clear();
  int delaySecs = 0;
  if (registry.getRegInt("Testing", "DelaySqlBackupUpdateSecs", &delaySecs) != 0 && delaySecs > 0)
    runtime::GetClock().SleepFor(std::chrono::seconds(delaySecs));
  WaitWhileUpdatesAreHeld();
  // Checked after the delay and the hold, so a refused document waits too. The name was read
  // before the wait, and one matching row refuses the entire document.
  for (const SiteSqlBackup& row : rows)
    if (!refused.empty() && row.dbName == refused)
      return Answer(kRefused, "Updates of database [" + refused + "] are refused", responseText);

  std::shared_ptr<SiteStore> store;
  size_t added = 0;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->RecordSqlBackups(rows, added);
  if (err.IsError()) {
    // Zero would tell the caller that the response holds an Ack, so an error without an errno
    // becomes 1.
    const int code = FXErrorUtil::GetErrNo(err);
    return code != 0 ? code : 1;
  }
  // With three logs of which two were stored before, this reports 3 logs and 1 new history row.
  LM_LOG(logger, 1, "SQL backup update: %zu logs, %zu new history rows", rows.size(), added);
  return Answer(0, "", responseText);
}

}  // namespace appmgr
