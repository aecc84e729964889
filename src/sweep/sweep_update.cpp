// The management server's update of swept logs, one document per database:
// the agent's metadata records converted to the management server's, then
// either the full (V1) document, the bulk-update message serialized whole,
// or the lean (V2) one put together from their serialized texts, written as
// <metadata folder>/<job>.xml and then delivered through the central
// server's stored procedure. A database's logs may leave the disk only once
// the delivery was answered with success: before that nothing says "Sent".
// Runs on the thread that post-processes the collect file; no state between
// calls, no locks.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "appmgr/execute_sp.h"
#include "appmgr/platform_info.h"
#include "filebackup/job_log.h"
#include "foundation/string_util.h"
#include "messages/message_classes.h"
#include "runtime/logging.h"
#include "sweep/sql_log_sweep.h"
#include "sweep/sweep_codes.h"
#include "sweep/sweep_fields.h"

namespace I2 {
namespace {

// Returned by the lean form when a serialization failure leaves an entity with no text to put in
// the document.
constexpr int kEntityEmpty = 0x10D2;
constexpr unsigned kUpdateOutOfMemory = 14;
// Must differ from 0, the one code Deliver takes as success, so that an unreadable answer cannot
// pass for an accepted update.
constexpr int kNoAnswer = -1;
// The full form writes this for each log; the lean form uses it only when the agent's record has
// no recovery model set.
constexpr int kDefaultRecoveryModel = 1;
constexpr int64_t kDefaultField33 = 1010;
// Used in two ways: written once at the head of the lean document, and taken off the front of each
// record placed inside it. It has to match what serialize emits, apart from letter case, or a
// declaration would stay in the middle of the document.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

// What a source field becomes in its management-server field.
enum class Rule {
  kText,        // text copied
  kInt32,       // integer taken as a signed 32-bit value
  kInt64,       // integer copied
  kSizeText,    // text parsed as strtoul does in base 0
  kInt32Text,   // signed 32-bit integer written as decimal text
};

// The target comes first and the source second: the row {2, 31, kSizeText} reads field 31 of the
// agent's record and sets field 2 of the management server's.
struct Copy {
  uint32_t appField;
  uint32_t sqlField;
  Rule rule;
};

// The backup-info conversion in App field order; App fields 30 to 33 are
// the sweep job's values and the field-19 default, set after the table.
constexpr Copy kBackupInfo[] = {
    {1, 16, Rule::kText},      {2, 31, Rule::kSizeText},  {3, 11, Rule::kText},
    {4, 25, Rule::kText},      {5, 2, Rule::kInt32},      {6, 7, Rule::kInt32},
    {7, 8, Rule::kText},       {8, 12, Rule::kText},      {9, 5, Rule::kInt32},
    {10, 38, Rule::kInt32},    {11, 6, Rule::kInt32},     {12, 4, Rule::kInt32},
    {13, 9, Rule::kInt64},     {14, 23, Rule::kText},     {15, 28, Rule::kText},
    {16, 32, Rule::kInt32Text}, {17, 24, Rule::kText},    {18, 33, Rule::kInt32Text},
    {19, 1, Rule::kInt32},     {20, 30, Rule::kText},     {21, 13, Rule::kText},
    {22, 26, Rule::kText},     {23, 14, Rule::kText},     {24, 29, Rule::kText},
    {25, 3, Rule::kInt32},     {26, 27, Rule::kText},     {27, 17, Rule::kText},
    {28, 18, Rule::kInt32},    {29, 15, Rule::kText},     {34, 34, Rule::kInt32},
};

// No row here uses kSizeText, so Apply cannot return false for this table, and the file conversion
// relies on that by ignoring its result. Adding such a row means checking the result there.
constexpr Copy kFileInfo[] = {
    {1, 2, Rule::kInt32}, {2, 8, Rule::kText},  {3, 3, Rule::kInt64},
    {4, 7, Rule::kText},  {5, 5, Rule::kInt32}, {6, 6, Rule::kText},
};

// The kSql numbers are fields of the agent's records and the kApp numbers fields of the management
// server's; the two numberings are unrelated. This field has no row in kBackupInfo, so it never
// reaches the converted backup information; only the lean form reads it, for an attribute of its
// own.
constexpr uint32_t kSqlRecoveryModel = 39;
constexpr uint32_t kSqlField19 = 19;
constexpr uint32_t kSqlFirstLsn = 11;
constexpr uint32_t kSqlLastLsn = 12;
constexpr uint32_t kSqlLogicalName = 8;
constexpr uint32_t kAppJob = 30;
constexpr uint32_t kAppApplication = 31;
constexpr uint32_t kAppInstance = 32;
constexpr uint32_t kAppField33 = 33;
// The file list has number 2 in both metadata records, but the backup information is field 1 in
// the agent's and field 5 in the management server's, so the constants cannot be swapped.
constexpr uint32_t kMetadataDbInfo = 1;
constexpr uint32_t kMetadataFiles = 2;
constexpr uint32_t kAppMetadataFlag = 4;
constexpr uint32_t kAppMetadataDbInfo = 5;
constexpr uint32_t kAppMetadataFiles = 2;
constexpr uint32_t kAppMetadataArchFiles = 3;
constexpr uint32_t kExtendedMetadata = 1;
constexpr uint32_t kExtendedRecoveryModel = 2;
constexpr uint32_t kBulkLogs = 1;
constexpr uint32_t kBulkVersion = 2;
// Belongs to the full form only; the lean document carries its version as fixed text in its
// opening element.
constexpr int64_t kFullVersion = 1;

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1 and 4294967296 becomes 0.
int32_t Int32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Applies one copy; false only for a present but empty size text.
bool Apply(const Copy& copy, const WQMessageBase& from, WQMessageBase& to) {
  // A source field that is not set leaves the target unset and counts as success, so an absent
  // size is accepted while an empty one is refused.
  if (!SweepFields::IsSet(from, copy.sqlField)) return true;
  switch (copy.rule) {
    case Rule::kText:
      SweepFields::SetText(to, copy.appField, SweepFields::Text(from, copy.sqlField));
      break;
    case Rule::kInt32:
      SweepFields::SetInt(to, copy.appField, Int32(SweepFields::Int(from, copy.sqlField)));
      break;
    case Rule::kInt64:
      SweepFields::SetInt(to, copy.appField, SweepFields::Int(from, copy.sqlField));
      break;
    case Rule::kSizeText: {
      const std::string text = SweepFields::Text(from, copy.sqlField);
      if (text.empty()) return false;
      // Base 0 lets the prefix choose the base: "10" gives 10, "0x10" gives 16 and "010" gives 8.
      // Text that does not start with a number gives 0 and no error.
      SweepFields::SetInt(to, copy.appField,
                          static_cast<int64_t>(std::strtoul(text.c_str(), nullptr, 0)));
      break;
    }
    case Rule::kInt32Text:
      // The value is narrowed before it is printed, so 4294967295 is sent as "-1".
      SweepFields::SetText(to, copy.appField,
                           std::to_string(Int32(SweepFields::Int(from, copy.sqlField))));
      break;
  }
  return true;
}

// The file records of an agent metadata record, each as its own class.
std::vector<SQLWex::SQLFileBackupInfo> FilesOf(SQLWex::SQLDBBackupMetadata& metadata) {
  // The result holds copies, so converting or serializing them does not touch the agent's record.
  // The order of the list is kept, which the lean form needs when it compares the lists of two
  // logs.
  std::vector<SQLWex::SQLFileBackupInfo> files;
  for (const WQMessageBase& item : SweepFields::List(metadata, kMetadataFiles)) {
    files.emplace_back();
    // The list holds plain base records, so the fields are assigned through the base class into an
    // element that already has the derived type.
    static_cast<WQMessageBase&>(files.back()) = item;
  }
  return files;
}

// A record's serialized text as the lean document carries it: declaration
// taken off, opening element renamed.
std::string Entity(std::string text, const char* recordElement, const char* entityName) {
  // The declaration must go first, because both calls work on the left end only and the element
  // name is not there until it is gone. A declaration followed by <App_SQLDbAfileInfo .../>
  // becomes <archFile .../>. Just the opening name is changed, so this suits a record written as
  // one self-closing element.
  FXString::RemoveLeftNoCase(text, kDeclaration);
  FXString::ReplaceLeftNoCase(text, recordElement, entityName);
  return text;
}

// Both forms build the archive file entry here, so they report the same four numbers for the same
// log.
App::SQLDbAfileInfo ArchiveFileRecord(const BackupMetadataFileData& place) {
  App::SQLDbAfileInfo record;
  SweepFields::SetInt(record, 1, static_cast<int64_t>(place.aFileId));
  SweepFields::SetInt(record, 2, static_cast<int64_t>(place.aOffset));
  SweepFields::SetInt(record, 3, static_cast<int64_t>(place.hubgroupId));
  SweepFields::SetInt(record, 4, static_cast<int64_t>(place.aGroupId));
  return record;
}

// Hands the document to the management server's stored procedure: success
// only when it ran and answered a Common::Ack of code 0.
CZuError Deliver(const std::string& document, const Database& database) {
  App_ExecuteSP procedure;
  std::string response;
  const int result = procedure.executeStoredProcedure(App::SqlBulkUpdateBackupInfo::kTag, document,
                                                      response, nullptr);
  // A result other than 0 means the call itself failed, so response is not looked at and the error
  // text comes from the procedure object.
  if (result != 0) {
    CZuError err = FXErrorUtil::ErrorHResult(
        FX_HERE, kFailed, "Failed to deliver sweep info to TS for db [%s] [%d]",
        PRINT_STR(database), result);
    return err.Push(FX_HERE, "%s", procedure.getErrorString().c_str());
  }
  Common::Ack ack;
  // The call can succeed and the server still refuse the update, so the answer has to be read too.
  // One that does not parse gets kNoAnswer, and its error carries a fixed text, because there is
  // no message in it to quote.
  const bool read = ack.unserialize(response) == kWQXmlOk;
  const int code = read ? static_cast<int>(SweepFields::Int(ack, 1)) : kNoAnswer;
  if (code == 0) return CZuError::Success();
  CZuError err = FXErrorUtil::ErrorHResult(
      FX_HERE, kFailed, "Failed to deliver sweep info to TS for db [%s] [%d]", PRINT_STR(database),
      code);
  return err.Push(FX_HERE, "%s",
                  read ? SweepFields::Text(ack, 2).c_str() : "the answer does not read");
}

// The agent's metadata of a swept log; an error when it was never read.
CZuError MetadataOf(const SweptLog& log, XmlSweepMetadata*& metadata) {
  // The pointer is borrowed from the log and must not be deleted or used after the log is gone. It
  // is not const because the conversions take their source by non-const reference.
  metadata = log.xmlMetadata.get();
  if (metadata == nullptr)
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "xmlMetadata is null");
  return CZuError::Success();
}

// One record of the full document made on the heap; null when out of memory.
template <typename T>
std::unique_ptr<T> Allocate() {
  return std::unique_ptr<T>(new (std::nothrow) T());
}

// One log of the full document: its converted backup information, its
// database files and its one archive file, recovery model 1.
CZuError FullLogRecord(const SqlLogSweep& sweep, const SweptLog& log,
                       App::ExtendedSqlBackupInfo& extended) {
  XmlSweepMetadata* metadata = nullptr;
  CZuError err = MetadataOf(log, metadata);
  if (err.IsError()) return err;
  // Set to the default whatever the agent reported, unlike in the lean form, which passes on the
  // agent's value.
  SweepFields::SetInt(extended, kExtendedRecoveryModel, kDefaultRecoveryModel);

  std::unique_ptr<App::SQLDbBackupInfo> dbInfo = Allocate<App::SQLDbBackupInfo>();
  if (!dbInfo)
    return FXErrorUtil::ErrorWin32(FX_HERE, kUpdateOutOfMemory, "Out of memory for App::SQLDbBackupInfo");
  err = sweep.ConvertSQLToApp(metadata->dbInfo, *dbInfo);
  if (err.IsError())
    return err.Push(FX_HERE,
                    "ConvertSQLToApp failed for backup info from sql to app "
                    "Xml->sqlBkpMetaData.getDbInfo");

  std::unique_ptr<App::SQLDBBackupMetadata> appMetadata = Allocate<App::SQLDBBackupMetadata>();
  if (!appMetadata)
    return FXErrorUtil::ErrorWin32(FX_HERE, kUpdateOutOfMemory,
                                   "Out of memory for App::SQLDBBackupMetadata");
  *SweepFields::Object(*appMetadata, kAppMetadataDbInfo, true) = *dbInfo;

  // The vector has the base type because that is what the message lists hold; each converted
  // record is stored as its base part.
  std::unique_ptr<std::vector<WQMessageBase>> files = Allocate<std::vector<WQMessageBase>>();
  if (!files)
    return FXErrorUtil::ErrorWin32(FX_HERE, kUpdateOutOfMemory,
                                   "Out of memory for vector App::SQLDbBackupFileInfo");
  // The list returned by FilesOf lives until the loop ends, so the references into it stay valid.
  // One file that fails to convert ends the whole update.
  for (SQLWex::SQLFileBackupInfo& file : FilesOf(metadata->sqlBkpMetaData)) {
    App::SQLDbBackupFileInfo appFile;
    err = sweep.ConvertSQLToApp(file, appFile);
    if (err.IsError()) return err.Push(FX_HERE, "ConvertSQLToApp failed for SQLDbBackupFileInfo");
    files->push_back(appFile);
  }

  std::unique_ptr<std::vector<WQMessageBase>> archFiles = Allocate<std::vector<WQMessageBase>>();
  if (!archFiles)
    return FXErrorUtil::ErrorWin32(FX_HERE, kUpdateOutOfMemory,
                                   "Out of memory for vector App::SQLDbAfileInfo");
  archFiles->push_back(ArchiveFileRecord(log.backupMetadata));

  // Both lists must be in appMetadata before the next assignment, which copies it into extended;
  // whatever is changed in appMetadata after that would not reach the document.
  SweepFields::List(*appMetadata, kAppMetadataArchFiles) = *archFiles;
  SweepFields::List(*appMetadata, kAppMetadataFiles) = *files;
  *SweepFields::Object(extended, kExtendedMetadata, true) = *appMetadata;
  return CZuError::Success();
}

// The full document of a database's logs: the bulk-update message, one
// extended record a log in list order, version 1, serialized whole.
CZuError BuildFullDocument(const SqlLogSweep& sweep, const Database& database,
                           const SweptDatabase& sweptDatabase, std::string& document) {
  App::SqlBulkUpdateBackupInfo update;
  // A reference into the message itself, so the records pushed below are part of update without
  // another assignment. An error leaves document unwritten, because serializing comes last.
  std::vector<WQMessageBase>& logs = SweepFields::List(update, kBulkLogs);
  for (const SweptLog& log : sweptDatabase.logs) {
    App::ExtendedSqlBackupInfo extended;
    CZuError err = FullLogRecord(sweep, log, extended);
    if (err.IsError()) return err;
    logs.push_back(extended);
  }
  SweepFields::SetInt(update, kBulkVersion, kFullVersion);
  if (update.serialize(document, false) != kWQXmlOk)
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed,
                                     "SqlBulkUpdateBackupInfo.serialize failed for %s",
                                     PRINT_STR(database));
  return CZuError::Success();
}

// The lean document of a database's logs (see the update's V2 form).
CZuError BuildLeanDocument(const SqlLogSweep& sweep, long long jobId,
                           const SweptDatabase& sweptDatabase, std::string& document) {
  // Takes the serialization failures, which are logged here even where the update goes on without
  // the failed record.
  Utils::DbgLogger errors;
  errors.setJobId(jobId);
  document = kDeclaration;
  document += "<App_SqlBulkUpdateBackupInfo version=\"2\">";
  // Serialized file list of the last log that had its files written. It lives across the loop so
  // that the list is repeated only when it changes: for logs with the lists A, A, B, A the files
  // are written for the first, third and fourth.
  std::string reference;
  for (const SweptLog& log : sweptDatabase.logs) {
    XmlSweepMetadata* found = nullptr;
    CZuError err = MetadataOf(log, found);
    if (err.IsError()) return err;
    XmlSweepMetadata& metadata = *found;
    std::vector<SQLWex::SQLFileBackupInfo> files = FilesOf(metadata.sqlBkpMetaData);

    std::string comparison;
    // The agent's file records are serialized here for comparison only and this text never enters
    // the document. A file that fails is left out of the comparison but is still converted below
    // if the list is written.
    for (const SQLWex::SQLFileBackupInfo& file : files) {
      std::string text;
      const int rc = file.serialize(text, false);
      if (rc != kWQXmlOk) {
        errors.error("DbSqlLogSweep(2097): -Error-: Failed to serialize fileInfo entity of "
                     "logical file: %s. Skipping it. Error: %d",
                     SweepFields::Text(file, kSqlLogicalName).c_str(), rc);
        continue;
      }
      comparison += text;
    }
    std::string fileEntities;
    // The comparison ignores letter case, so lists that differ in case alone count as the same. As
    // reference starts empty, a first log without files writes no file entries.
    if (::strcasecmp(comparison.c_str(), reference.c_str()) != 0) {
      reference = comparison;
      bool produced = false;
      for (SQLWex::SQLFileBackupInfo& file : files) {
        App::SQLDbBackupFileInfo appFile;
        CZuError err = sweep.ConvertSQLToApp(file, appFile);
        if (err.IsError())
          return err.Push(FX_HERE, "ConvertSQLToApp failed for SQLDbBackupFileInfo");
        std::string text;
        const int rc = appFile.serialize(text, false);
        if (rc != kWQXmlOk) {
          errors.error("DbSqlLogSweep(2121): -Error-: Failed to serialize fileInfo entity of "
                       "logical file: %s. Error: %d",
                       SweepFields::Text(file, kSqlLogicalName).c_str(), rc);
          // A failure before the first file was written ends the update, while a later one costs
          // only that file. If the second of three files fails, the first and third are still
          // written; if the first fails, the error is returned.
          if (!produced)
            return FXErrorUtil::ErrorWin32(FX_HERE, kEntityEmpty, "fileInfoEntity is empty");
          continue;
        }
        fileEntities += Entity(text, "<App_SQLDbBackupFileInfo", "<fileInfo");
        produced = true;
      }
    }

    std::string archFile;
    const int afileRc = ArchiveFileRecord(log.backupMetadata).serialize(archFile, false);
    if (afileRc != kWQXmlOk) {
      errors.error("DbSqlLogSweep(2142): -Error-: Failed to serialize archFile entity for "
                   "aFileId: %lu. Error: %d",
                   static_cast<unsigned long>(log.backupMetadata.aFileId), afileRc);
      // A failed serialization is fatal only when it left no text at all; the backup information
      // below is handled the same way.
      if (archFile.empty())
        return FXErrorUtil::ErrorWin32(FX_HERE, kEntityEmpty, "archFileEntity is empty");
    } else {
      archFile = Entity(archFile, "<App_SQLDbAfileInfo", "<archFile");
    }

    App::SQLDbBackupInfo appDbInfo;
    err = sweep.ConvertSQLToApp(metadata.dbInfo, appDbInfo);
    if (err.IsError())
      return err.Push(FX_HERE,
                      "ConvertSQLToApp failed for backup info from sql to app "
                      "Xml->sqlBkpMetaData.getDbInfo");
    std::string dbInfo;
    const int dbInfoRc = appDbInfo.serialize(dbInfo, false);
    if (dbInfoRc != kWQXmlOk) {
      errors.error("DbSqlLogSweep(2160): -Error-: Failed to serialize dbInfo entity for LSNs "
                   "[first: %s, last:  %s]. Error: %d",
                   SweepFields::Text(metadata.dbInfo, kSqlFirstLsn).c_str(),
                   SweepFields::Text(metadata.dbInfo, kSqlLastLsn).c_str(), dbInfoRc);
      if (dbInfo.empty())
        return FXErrorUtil::ErrorWin32(FX_HERE, kEntityEmpty, "dbInfoEntity is empty");
    } else {
      dbInfo = Entity(dbInfo, "<App_SQLDbBackupInfo", "<dbInfo");
    }

    // The agent's value is used whenever the field is set, even if it is 0: a value of 3 gives
    // recoveryModel="3", and an unset field gives 1.
    const bool modelSet = SweepFields::IsSet(metadata.dbInfo, kSqlRecoveryModel);
    const int recoveryModel =
        modelSet ? Int32(SweepFields::Int(metadata.dbInfo, kSqlRecoveryModel))
                 : kDefaultRecoveryModel;
    document += FXString::Format("<SqlBackups recoveryModel=\"%d\">", recoveryModel);
    // The order inside backupInfo is fixed: files, archive file, database information. An entry
    // without file elements normally means that its file list equals the last one written, so the
    // entries cannot be reordered or dropped independently.
    document += "<backupInfo>" + fileEntities + archFile + dbInfo + "</backupInfo></SqlBackups>";
  }
  document += "</App_SqlBulkUpdateBackupInfo>";
  return CZuError::Success();
}

// The frame of an update: the inputs tested, the document built, logged in
// full with the form's own line, written as the update file of the collect
// file's metadata folder and delivered; "Sent" only once the management
// server took it.
CZuError SendUpdate(const SqlLogSweep& sweep, long long jobId, const std::string& jobIdStr,
                    const DbLogsBkpCollectFileInfo& collectFile, const Database& database,
                    const SweptDatabase& sweptDatabase, bool fullForm,
                    const std::function<CZuError(std::string&)>& build) {
  // The checks come before the build so that an empty database name or a database without logs
  // never produces a document, a file or a call to the server.
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "db empty");
  if (sweptDatabase.logs.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "db LogFiles empty");
  FB_LOG(0, jobId, "Info--: Sending sweep info to TS for db [%s]", PRINT_STR(database));
  std::string document;
  // build runs exactly once, and before anything is written, so a document that cannot be built
  // leaves no update file and nothing delivered. fullForm does not influence the document; it only
  // picks the log line.
  CZuError err = build(document);
  if (err.IsError()) return err;
  if (fullForm)
    FB_LOG(0, jobId, "DbSqlLogSweep(1483): -Info--: TS update xml        =\n%s\n",
           document.c_str());
  else
    FB_LOG(0, jobId, "Info--: TS update xml        =\n%s\n", document.c_str());
  // Written before the delivery, so a refused update still has its document in the metadata
  // folder. A failed write stops the update before the server is called. The name holds only the
  // job id, so updates of several databases from one collect file use the same name.
  err = sweep.WriteXMLContentsToFile(collectFile, jobIdStr + ".xml", document);
  if (err.IsError()) return err.Push(FX_HERE, "WriteXMLContentsToFile failed");
  err = Deliver(document, database);
  if (err.IsError()) return err;
  FB_LOG(0, jobId, "Info--: Sent sweep info to TS for db [%s]", PRINT_STR(database));
  return CZuError::Success();
}

}  // namespace

bool UseLeanXML() {
  // Preset to true so that the lean form is the answer when getBoolean leaves the variable
  // untouched.
  bool lean = true;
  TXPlatformInfo registry;
  registry.getBoolean("MSSQLAgent", "useLeanXMLPayload", &lean);
  return lean;
}

// The form is chosen anew for each database, and both forms go through SendUpdate, so the checks,
// the update file and the delivery are the same whichever is taken.
CZuError SqlLogSweep::UpdateTSForDatabase(const DbLogsBkpCollectFileInfo& collectFile,
                                          const Database& database,
                                          const SweptDatabase& sweptDatabase) const {
  if (UseLeanXML()) return UpdateTSForDatabaseV2(collectFile, database, sweptDatabase);
  return UpdateTSForDatabaseV1(collectFile, database, sweptDatabase);
}

// Only the size row can fail, which is why the message names that one field. The row before it has
// been applied by then, so appDbInfo is partly filled after an error and must not be used.
CZuError SqlLogSweep::ConvertSQLToApp(SQLWex::SQLDBBackupInfo& sqlDbInfo,
                                      App::SQLDbBackupInfo& appDbInfo) const {
  for (const Copy& copy : kBackupInfo) {
    if (!Apply(copy, sqlDbInfo, appDbInfo))
      return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "sCompSize is empty");
  }
  SweepFields::SetInt(appDbInfo, kAppJob, m_jobId);
  SweepFields::SetInt(appDbInfo, kAppApplication, static_cast<int64_t>(m_appId));
  SweepFields::SetInt(appDbInfo, kAppInstance, static_cast<int64_t>(m_instanceId));
  // An agent field 19 of 5 is passed on as 5; when the field is not set the target gets 1010, so
  // it is never left unset.
  SweepFields::SetInt(appDbInfo, kAppField33,
                      SweepFields::IsSet(sqlDbInfo, kSqlField19)
                          ? Int32(SweepFields::Int(sqlDbInfo, kSqlField19))
                          : kDefaultField33);
  return CZuError::Success();
}

CZuError SqlLogSweep::ConvertSQLToApp(SQLWex::SQLFileBackupInfo& sqlFileInfo,
                                      App::SQLDbBackupFileInfo& appFileInfo) const {
  for (const Copy& copy : kFileInfo) Apply(copy, sqlFileInfo, appFileInfo);
  return CZuError::Success();
}

// Fills two targets: appDbInfo for the caller, and a copy of it nested in appMetadata. File
// records are not converted here; FullLogRecord and BuildLeanDocument do that themselves.
CZuError SqlLogSweep::ConvertSQLToApp(SQLWex::SQLDBBackupMetadata& sqlMetadata,
                                      App::SQLDBBackupMetadata& appMetadata,
                                      App::SQLDbBackupInfo& appDbInfo) const {
  SQLWex::SQLDBBackupInfo sqlDbInfo;
  // The lookup can give null when the agent's record has no backup information. sqlDbInfo then
  // stays empty, and the result carries only the job's values and the field 33 default.
  if (const WQMessageBase* nested = SweepFields::Object(sqlMetadata, kMetadataDbInfo, false))
    static_cast<WQMessageBase&>(sqlDbInfo) = *nested;
  CZuError err = ConvertSQLToApp(sqlDbInfo, appDbInfo);
  if (err.IsError())
    return err.Push(FX_HERE, "ConvertSQLToApp failed for backup info from sql to app");
  SweepFields::SetInt(appMetadata, kAppMetadataFlag, 0);
  if (WQMessageBase* slot = SweepFields::Object(appMetadata, kAppMetadataDbInfo, true))
    *slot = appDbInfo;
  return CZuError::Success();
}

// The lambda captures by reference, which holds because SendUpdate calls it before returning and
// does not store it.
CZuError SqlLogSweep::UpdateTSForDatabaseV1(const DbLogsBkpCollectFileInfo& collectFile,
                                            const Database& database,
                                            const SweptDatabase& sweptDatabase) const {
  return SendUpdate(*this, m_jobId, m_jobIdStr, collectFile, database, sweptDatabase,
                    true, [&](std::string& document) {
                      return BuildFullDocument(*this, database, sweptDatabase, document);
                    });
}

// Differs from the full form in the builder and the log line only. The job id goes to the builder
// as well, for the logger that reports records it could not serialize.
CZuError SqlLogSweep::UpdateTSForDatabaseV2(const DbLogsBkpCollectFileInfo& collectFile,
                                            const Database& database,
                                            const SweptDatabase& sweptDatabase) const {
  return SendUpdate(*this, m_jobId, m_jobIdStr, collectFile, database, sweptDatabase,
                    false, [&](std::string& document) {
                      return BuildLeanDocument(*this, m_jobId, sweptDatabase, document);
                    });
}

}  // namespace I2
