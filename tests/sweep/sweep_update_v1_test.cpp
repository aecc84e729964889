// The full (V1) form of the management server's update: the bulk-update
// message built from the agent's ".xml" files (checked-in fixtures in,
// checked-in documents out), recovery model 1 for every log, its failures,
// and the history the management server's stored procedure (played by
// site.db) keeps of it: the lean form's rows but for the recovery model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "messages/message_classes.h"
#include "runtime/log_writer.h"
#include "sweep/sweep_fields.h"
#include "sweep_update_fixture.h"

namespace sweeptest {
namespace {

using I2::SweepFields::Int;
using I2::SweepFields::IsSet;
using I2::SweepFields::List;
using I2::SweepFields::Object;
using I2::SweepFields::SetText;
using I2::SweepFields::Text;

constexpr uint32_t kV1InvalidArgument = 0x80070057u;
constexpr uint32_t kV1Failed = 0x80004005u;

const std::vector<std::string> kSales = {"Sales_log_backup_1.xml", "Sales_log_backup_2.xml",
                                         "Sales_log_backup_3.xml", "Sales_log_backup_4.xml",
                                         "Sales_log_backup_5.xml", "Sales_log_backup_6.xml"};

class SweepUpdateV1 : public SweepUpdate {
 protected:
  // The update file read back as the bulk-update message.
  App::SqlBulkUpdateBackupInfo Written() const {
    App::SqlBulkUpdateBackupInfo update;
    EXPECT_EQ(update.unserialize(Slurp(UpdateFile())), kWQXmlOk);
    return update;
  }

  // "db first-last afile@offset installation/group job app instance recovery"
  static std::string Row(const SiteSqlBackup& row, int64_t recoveryModel) {
    return row.dbName + " " + row.firstLsn + "-" + row.lastLsn + " " +
           std::to_string(row.afileId) + "@" + std::to_string(row.offset) + " " +
           std::to_string(row.installationId) + "/" + std::to_string(row.afileGroup) + " " +
           std::to_string(row.jobId) + " " + std::to_string(row.appId) + " " +
           std::to_string(row.instanceId) + " " + std::to_string(recoveryModel);
  }
};

TEST_F(SweepUpdateV1, FullDocumentsOfTheAgentsFilesAreTheCheckedInOnes) {
  const struct {
    const char* database;
    std::vector<std::string> xmlNames;
    const char* golden;
    std::vector<size_t> fileInfos;  // every file record of each log, none left out
  } cases[] = {
      // Recovery models 1, 1, 2, none, 1, 1 in the agent's files; lists
      // equal, equal but for letter case, longer, empty, longer again.
      {"Sales", kSales, "Sales.update.v1.xml", {2, 2, 2, 3, 0, 3}},
      // Every field of the agent's backup information, escaped texts too;
      // recovery model 3 in the agent's file.
      {"HR & Pay", {"HR_log_backup_1.xml"}, "HR.update.v1.xml", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const I2::SweptDatabase logs = Logs(c.xmlNames);
    LogWriterTap tap;
    CZuError err = sweep_->UpdateTSForDatabaseV1(record_, I2::Database{c.database}, logs);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(Slurp(UpdateFile()), Slurp(Fixture(c.golden)));

    App::SqlBulkUpdateBackupInfo update = Written();
    EXPECT_EQ(Int(update, 2), 1);
    std::vector<WQMessageBase>& extended = List(update, 1);
    ASSERT_EQ(extended.size(), c.xmlNames.size());
    for (size_t i = 0; i < extended.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Int(extended[i], 2), 1) << "recovery model 1 whatever the agent says";
      WQMessageBase* metadata = Object(extended[i], 1, false);
      ASSERT_NE(metadata, nullptr);
      EXPECT_FALSE(IsSet(*metadata, 4));
      EXPECT_EQ(List(*metadata, 2).size(), c.fileInfos[i]);
      std::vector<WQMessageBase>& afiles = List(*metadata, 3);
      ASSERT_EQ(afiles.size(), 1u);
      EXPECT_EQ(Int(afiles[0], 1), 901);
      EXPECT_EQ(Int(afiles[0], 2), static_cast<int64_t>(1000 * (i + 1)));
      WQMessageBase* dbInfo = Object(*metadata, 5, false);
      ASSERT_NE(dbInfo, nullptr);
      EXPECT_EQ(Int(*dbInfo, 30), 4711);
    }
    EXPECT_EQ(tap.Count("DbSqlLogSweep(1483): -Info--: TS update xml        =\n<?xml"), 1u);
    EXPECT_EQ(tap.Count(std::string("Info--: Sent sweep info to TS for db [") + c.database + "]"),
              1u);
  }
  EXPECT_EQ(History().size(), 7u) << "delivered, one row a log";
}

// The stored procedure keeps of a full document the rows of the lean one,
// but for the recovery model, which the full form always states as 1. The
// full form goes to archive file 902 so that its rows are new ones.
TEST_F(SweepUpdateV1, HistoryRowsAreTheLeanFormsButForTheRecoveryModel) {
  for (const auto& [database, names] :
       {std::pair<std::string, std::vector<std::string>>{"Sales", kSales},
        {"HR & Pay", {"HR_log_backup_1.xml"}}}) {
    I2::SweptDatabase logs = Logs(names);
    ASSERT_FALSE(sweep_->UpdateTSForDatabaseV2(record_, I2::Database{database}, logs).IsError());
    for (I2::SweptLog& log : logs.logs) log.backupMetadata.aFileId = 902;
    CZuError err = sweep_->UpdateTSForDatabaseV1(record_, I2::Database{database}, logs);
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }
  std::vector<std::string> lean, full;
  std::vector<int64_t> leanModels;
  for (SiteSqlBackup row : HistoryRows()) {
    if (row.afileId == 902) {
      row.afileId = 901;
      full.push_back(Row(row, row.recoveryModel));
    } else {
      leanModels.push_back(row.recoveryModel);
      lean.push_back(Row(row, 1));
    }
  }
  ASSERT_EQ(lean.size(), 7u);
  EXPECT_EQ(full, lean);
  EXPECT_EQ(leanModels, (std::vector<int64_t>{1, 1, 2, 1, 1, 1, 3}));
  EXPECT_EQ(full.front(), "Sales 37000000016800001-37000000017200001 901@1000 2/5 4711 7 11 1");
}

TEST_F(SweepUpdateV1, FailuresWriteNothing) {
  const I2::SweptDatabase good = Logs({"Sales_log_backup_1.xml", "Sales_log_backup_2.xml"});
  I2::SweptDatabase emptySize = Logs({"Sales_log_backup_1.xml", "Sales_log_backup_2.xml"});
  SetText(emptySize.logs.back().xmlMetadata->dbInfo, 31, "");
  I2::SweptDatabase unwritable = Logs({"Sales_log_backup_1.xml", "Sales_log_backup_2.xml"});
  SetText(List(unwritable.logs.back().xmlMetadata->sqlBkpMetaData, 2)[1], 6, "/data/bad\x01name");
  const struct {
    const char* name;
    std::string database;
    const I2::SweptDatabase* logs;
    uint32_t code;
    std::vector<std::string> texts;
  } cases[] = {
      {"no database name", "", &good, kV1InvalidArgument, {"db empty"}},
      {"no logs", "Sales", nullptr, kV1InvalidArgument, {"db LogFiles empty"}},
      {"an empty size text in the second log",
       "Sales",
       &emptySize,
       kV1InvalidArgument,
       {"sCompSize is empty",
        "ConvertSQLToApp failed for backup info from sql to app Xml->sqlBkpMetaData.getDbInfo"}},
      // The full form is serialized whole: no record is left out.
      {"a file record XML cannot hold",
       "Sales",
       &unwritable,
       kV1Failed,
       {"SqlBulkUpdateBackupInfo.serialize failed for Sales"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWriterTap tap;
    CZuError err = sweep_->UpdateTSForDatabaseV1(record_, I2::Database{c.database},
                                                 c.logs ? *c.logs : I2::SweptDatabase{});
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), c.code) << err.AsString();
    for (const std::string& text : c.texts)
      EXPECT_NE(err.AsString().find(text), std::string::npos) << err.AsString();
    EXPECT_EQ(tap.Count("TS update xml"), 0u);
    EXPECT_EQ(tap.Count("Sent sweep info"), 0u);
  }
  EXPECT_FALSE(There(UpdateFile()));
  EXPECT_TRUE(History().empty());
}

// A second database of the collect file rewrites the one update file.
TEST_F(SweepUpdateV1, ASecondDatabaseRewritesTheUpdateFile) {
  ASSERT_FALSE(
      sweep_->UpdateTSForDatabaseV1(record_, I2::Database{"Sales"}, Logs(kSales)).IsError());
  ASSERT_FALSE(sweep_->UpdateTSForDatabaseV1(record_, I2::Database{"HR & Pay"},
                                             Logs({"HR_log_backup_1.xml"}))
                   .IsError());
  EXPECT_EQ(Slurp(UpdateFile()), Slurp(Fixture("HR.update.v1.xml")));
  EXPECT_EQ(History().size(), 7u);
}

// "useLeanXMLPayload" is read again for every database: false gives the
// full form through the post-backup of a collect file, whose logs then
// leave the disk; true gives the lean form again.
TEST_F(SweepUpdateV1, TheRegistryChoosesTheFormAtEachUpdate) {
  MakeFile(record_.collectFile, "lines\n");
  MakeAgentPair(dir_, "Sales", 1);
  MakeAgentPair(dir_, "HR", 1);
  BackUp(*sweep_, record_, {"Sales_log_backup_1.bak", "HR_log_backup_1.bak"});
  SetRegistry("MSSQLAgent", "useLeanXMLPayload", "false");
  LogWriterTap tap;
  CZuError err = sweep_->OnCollectFile(record_);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(tap.Count("DbSqlLogSweep(1483): -Info--: TS update xml        =\n"), 2u);
  EXPECT_EQ(tap.Count("version=\"2\""), 0u);
  EXPECT_EQ(History(),
            (std::vector<std::string>{"HR 10010-10019 @2000", "Sales 10010-10019 @1000"}));
  for (const SiteSqlBackup& row : HistoryRows()) EXPECT_EQ(row.recoveryModel, 1) << row.dbName;
  for (const char* gone : {"Sales_log_backup_1.bak", "Sales_log_backup_1.xml",
                           "HR_log_backup_1.bak", "HR_log_backup_1.xml"})
    EXPECT_FALSE(There(dir_ + "/" + gone)) << gone;
  EXPECT_FALSE(There(record_.collectFile));

  MakeDir(meta_);
  SetRegistry("MSSQLAgent", "useLeanXMLPayload", "true");
  err = sweep_->UpdateTSForDatabase(record_, I2::Database{"Sales"},
                                    Logs({"Sales_log_backup_1.xml"}));
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(Slurp(UpdateFile()).find("?><App_SqlBulkUpdateBackupInfo version=\"2\"><SqlBackups"),
            53u);
}

}  // namespace
}  // namespace sweeptest
