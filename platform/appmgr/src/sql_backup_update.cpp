#include "sql_backup_update.h"

#include <charconv>
#include <memory>
#include <vector>

#include "appmgr/platform_info.h"
#include "foundation/string_util.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "messages/xml_tree.h"
#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace appmgr {

namespace {

constexpr int kBadRequest = 22;
constexpr int64_t kRefused = 22;
constexpr uint32_t kAck = Common::Ack::kTag;
constexpr uint32_t kDbInfo = App::SQLDbBackupInfo::kTag;
constexpr uint32_t kAfile = App::SQLDbAfileInfo::kTag;

// A renamed entity read back as the record it was serialized from: its
// opening name given back, then the record's own XML read.
bool ReadEntity(const WQXmlElement& entity, const char* shortName, WQMessageBase& record) {
  const WQClassInfo* cls = WQCatalogue::FindByTag(record.getTagID());
  std::string text = entity.xml;
  if (cls == nullptr || entity.name != shortName ||
      !FXString::ReplaceLeftNoCase(text, std::string("<") + shortName, "<" + cls->elementName))
    return false;
  return record.unserialize(text) == kWQXmlOk;
}

bool ParseInt(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && stop == end;
}

// One SqlBackups element: its history row. False when it does not read.
bool ReadLog(const WQXmlElement& log, SiteSqlBackup& row) {
  const std::string* model = log.Attribute("recoveryModel");
  if (log.name != "SqlBackups" || log.hasText || model == nullptr ||
      !ParseInt(*model, row.recoveryModel) || log.children.size() != 1)
    return false;
  const WQXmlElement& info = log.children[0];
  if (info.name != "backupInfo" || info.hasText || !info.attributes.empty()) return false;
  int afiles = 0, dbInfos = 0;
  App::SQLDbAfileInfo afile;
  App::SQLDbBackupInfo dbInfo;
  for (const WQXmlElement& entity : info.children) {
    App::SQLDbBackupFileInfo file;
    bool read = false;
    if (entity.name == "fileInfo") {
      read = ReadEntity(entity, "fileInfo", file);
    } else if (entity.name == "archFile") {
      read = ++afiles == 1 && ReadEntity(entity, "archFile", afile);
    } else if (entity.name == "dbInfo") {
      read = ++dbInfos == 1 && ReadEntity(entity, "dbInfo", dbInfo);
    }
    if (!read) return false;
  }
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
  return afiles == 1 && dbInfos == 1 && !row.dbName.empty();
}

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
  if (WQReadXmlTree(requestText, root, &why) != kWQXmlOk) {
    LM_LOG(logger, -1, "SQL backup update does not read: %s", why.c_str());
    return kBadRequest;
  }
  const std::string* version = root.Attribute("version");
  if (root.name != "App_SqlBulkUpdateBackupInfo" || version == nullptr || *version != "2" ||
      root.hasText || root.children.empty())
    return kBadRequest;
  std::vector<SiteSqlBackup> rows(root.children.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!ReadLog(root.children[i], rows[i])) {
      LM_LOG(logger, -1, "SQL backup update: log %zu does not read", i + 1);
      return kBadRequest;
    }
  }

  std::string refused;
  TXPlatformInfo registry;
  if (registry.getString("Testing", "RefuseSqlBackupUpdateFor", &refused) == 0) refused.clear();
  for (const SiteSqlBackup& row : rows)
    if (!refused.empty() && row.dbName == refused)
      return Answer(kRefused, "Updates of database [" + refused + "] are refused", responseText);

  std::shared_ptr<SiteStore> store;
  size_t added = 0;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->RecordSqlBackups(rows, added);
  if (err.IsError()) {
    const int code = FXErrorUtil::GetErrNo(err);
    return code != 0 ? code : 1;
  }
  LM_LOG(logger, 1, "SQL backup update: %zu logs, %zu new history rows", rows.size(), added);
  return Answer(0, "", responseText);
}

}  // namespace appmgr
