// The management server's update of one database's swept logs: the lean
// document built from the agent's ".xml" files (checked-in fixtures in,
// checked-in documents out), the record conversions, and the delivery to
// the management server's stored procedure (played by site.db) without
// which no log may leave the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/site.h"
#include "messages/xml_tree.h"
#include "runtime/ev_debug.h"
#include "runtime/log_writer.h"
#include "sitestore/site_store.h"
#include "sweep/sweep_fields.h"
#include "sweep_update_fixture.h"

namespace sweeptest {
namespace {

using I2::SweepFields::Int;
using I2::SweepFields::IsSet;
using I2::SweepFields::SetInt;
using I2::SweepFields::SetText;
using I2::SweepFields::Text;

// Drives the update of one database's swept logs through the sweep and judges it by what it leaves
// behind. The fixture lays agent files in the sweep path and reads them as logs. The update turns
// these into one XML file in the metadata folder, named after the job, and then delivers it. The
// tests compare that file with checked-in documents, read the history rows back from the site
// store and count log lines. Failure tests make the site refuse a database or take the site away,
// and put it back before reading the history.
constexpr uint32_t kInvalidArgument = 0x80070057u;
constexpr uint32_t kFailed = 0x80004005u;

TEST_F(SweepUpdate, LeanDocumentsOfTheAgentsFilesAreTheCheckedInOnes) {
  const struct {
    const char* database;
    std::vector<std::string> xmlNames;
    const char* golden;
    // A list equal to that of the log just before it, letter case aside, is not written again. In
    // Sales, logs 2 and 3 therefore expect 0 where they hold 2 records. Log 5 has none of its own,
    // and log 6 expects 3 again because its neighbour is the empty log 5, not log 4.
    std::vector<size_t> fileInfos;  // fileInfo entities of each log's block
    // The attribute is expected on each block. A log that names no recovery model, the fourth of
    // Sales, is written as "1".
    std::vector<std::string> recoveryModels;
  } cases[] = {
      // Same list twice, the same in other letter case, a longer list, none,
      // the longer one again; the fourth log names no recovery model.
      {"Sales",
       {"Sales_log_backup_1.xml", "Sales_log_backup_2.xml", "Sales_log_backup_3.xml",
        "Sales_log_backup_4.xml", "Sales_log_backup_5.xml", "Sales_log_backup_6.xml"},
       "Sales.update.xml",
       {2, 0, 0, 3, 0, 3},
       {"1", "1", "2", "1", "1", "1"}},
      // Every field of the agent's backup information, escaped texts too.
      {"HR & Pay", {"HR_log_backup_1.xml"}, "HR.update.xml", {1}, {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const I2::SweptDatabase logs = Logs(c.xmlNames);
    // History builds up over the cases of this test, so each case counts from its own start: 0 to
    // 6 for Sales, then 6 to 7 for HR & Pay.
    const size_t rowsBefore = History().size();
    LogWriterTap tap;
    // The lean form is called directly, so the registry's choice between the two forms plays no
    // part here.
    CZuError err = sweep_->UpdateTSForDatabaseV2(record_, I2::Database{c.database}, logs);
    ASSERT_FALSE(err.IsError()) << err.AsString();

    const std::string document = Slurp(UpdateFile());
    EXPECT_EQ(document, Slurp(Fixture(c.golden)));
    struct stat st {};
    // lstat does not follow a symbolic link, so the mode is that of the update file itself: read
    // and write for its owner, nothing for others.
    ASSERT_EQ(::lstat(UpdateFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    WQXmlElement root;
    std::string why;
    ASSERT_EQ(WQReadXmlTree(document, root, &why), kWQXmlOk) << why;
    EXPECT_EQ(root.name, "App_SqlBulkUpdateBackupInfo");
    // One block per log in the order of the logs, which lets index i pair a block with its
    // expectations below.
    ASSERT_EQ(root.children.size(), c.xmlNames.size());
    for (size_t i = 0; i < root.children.size(); ++i) {
      const WQXmlElement& block = root.children[i];
      ASSERT_NE(block.Attribute("recoveryModel"), nullptr);
      EXPECT_EQ(*block.Attribute("recoveryModel"), c.recoveryModels[i]) << i;
      ASSERT_EQ(block.children.size(), 1u);
      const std::vector<WQXmlElement>& entities = block.children[0].children;
      // The two extra entities are the closing archFile and dbInfo, present even when the file
      // list is left out: the first Sales log has 2 + 2 = 4, the second 0 + 2 = 2. The assertion
      // also keeps the size() - 2 index below from wrapping around.
      ASSERT_EQ(entities.size(), c.fileInfos[i] + 2) << i;
      for (size_t e = 0; e < c.fileInfos[i]; ++e) EXPECT_EQ(entities[e].name, "fileInfo");
      EXPECT_EQ(entities[entities.size() - 2].name, "archFile");
      EXPECT_EQ(entities.back().name, "dbInfo");
    }

    EXPECT_EQ(History().size(), rowsBefore + c.xmlNames.size()) << "delivered, one row a log";
    EXPECT_EQ(tap.Count(std::string("Info--: Sent sweep info to TS for db [") + c.database + "]"),
              1u);
    // The same logs carry the same archive file and offsets as before, so a repeated delivery must
    // succeed without adding rows.
    err = sweep_->UpdateTSForDatabaseV2(record_, I2::Database{c.database}, logs);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(History().size(), rowsBefore + c.xmlNames.size()) << "delivered twice, no new row";
  }
  const std::vector<std::string> rows = History();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows.front(), "Sales 37000000016800001-37000000017200001 @1000");
}

// Each table row sets at most one field of the agent's record, converts it and looks at one field
// of the result. Values that the table cannot express, such as a text that is set but empty,
// follow after the loop.
TEST_F(SweepUpdate, BackupInformationConversions) {
  const struct {
    const char* name;
    uint32_t sqlField;  // 0: none set
    std::string text;   // set as text when sqlField is a text field
    int64_t number;
    uint32_t appField;
    // Sizes follow C number prefixes: "0x10" gives 16 and "010" gives 8. A 32-bit field keeps the
    // low 32 bits as a signed number, so 4294967295 becomes 4294967295 - 4294967296 = -1, while a
    // 64-bit field keeps 5000000000.
    std::string expected;  // the App field as text or number; "absent"
  } cases[] = {
      {"hexadecimal size", 31, "0x10", 0, 2, "16"},
      {"octal size", 31, "010", 0, 2, "8"},
      {"decimal size", 31, "4096", 0, 2, "4096"},
      {"no size", 0, "", 0, 2, "absent"},
      {"field 19 absent", 0, "", 0, 33, "1010"},
      {"field 19 given", 19, "", 7, 33, "7"},
      {"32-bit value wraps", 2, "", 4294967295ll, 5, "-1"},
      {"64-bit value kept", 9, "", 5000000000ll, 13, "5000000000"},
      {"32-bit value as text", 32, "", 4294967294ll, 16, "-2"},
      {"database id", 38, "", 12, 10, "12"},
      {"checkpoint LSN", 13, "37000000016800001", 0, 21, "37000000016800001"},
      {"job", 0, "", 0, 30, "4711"},
      {"application", 0, "", 0, 31, "7"},
      {"instance", 0, "", 0, 32, "11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQLWex::SQLDBBackupInfo sql;
    // A non-empty text decides that the field is set as text, otherwise the number is used. A row
    // with field 0 sets nothing and shows what the conversion adds by itself, such as the
    // application 7 and instance 11 that SetUp gave the sweep.
    if (c.sqlField != 0 && !c.text.empty()) SetText(sql, c.sqlField, c.text);
    if (c.sqlField != 0 && c.text.empty()) SetInt(sql, c.sqlField, c.number);
    App::SQLDbBackupInfo app;
    CZuError err = sweep_->ConvertSQLToApp(sql, app);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // An absent size must stay absent rather than turn into 0. Of the fields checked here, 16 and
    // 21 are read as text and the others as numbers.
    if (c.expected == "absent") {
      EXPECT_FALSE(IsSet(app, c.appField));
    } else if (c.appField == 16 || c.appField == 21) {
      EXPECT_EQ(Text(app, c.appField), c.expected);
    } else {
      EXPECT_EQ(std::to_string(Int(app, c.appField)), c.expected);
    }
  }

  SQLWex::SQLDBBackupInfo emptySize;
  SetText(emptySize, 31, "");
  SetText(emptySize, 16, "Sales");
  // The size counts as set although its text is empty. That separates this failure from the "no
  // size" row above, which converts without error.
  ASSERT_TRUE(IsSet(emptySize, 31));
  App::SQLDbBackupInfo app;
  CZuError err = sweep_->ConvertSQLToApp(emptySize, app);
  EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), kInvalidArgument);
  EXPECT_NE(err.AsString().find("sCompSize is empty"), std::string::npos) << err.AsString();

  // File records follow the same width rules: the value of field 2 wraps to -1, that of field 3
  // stays 64 bits wide, and a target field with no source value stays unset.
  SQLWex::SQLFileBackupInfo file;
  SetInt(file, 2, 4294967295ll);
  SetInt(file, 3, 5000000000ll);
  SetText(file, 8, "Sales_log");
  App::SQLDbBackupFileInfo appFile;
  ASSERT_FALSE(sweep_->ConvertSQLToApp(file, appFile).IsError());
  EXPECT_EQ(Int(appFile, 1), -1);
  EXPECT_EQ(Text(appFile, 2), "Sales_log");
  EXPECT_EQ(Int(appFile, 3), 5000000000ll);
  EXPECT_FALSE(IsSet(appFile, 4));

  SQLWex::SQLDBBackupMetadata metadata;
  // Passing true creates the nested object so that it can be filled; the lookup with false further
  // down can return null and is checked first.
  SetText(*I2::SweepFields::Object(metadata, 1, true), 16, "Sales");
  App::SQLDBBackupMetadata appMetadata;
  App::SQLDbBackupInfo appDbInfo;
  ASSERT_FALSE(sweep_->ConvertSQLToApp(metadata, appMetadata, appDbInfo).IsError());
  // Field 4 is set to an explicit 0 although the source gave nothing for it, so both its presence
  // and its value are checked.
  EXPECT_TRUE(IsSet(appMetadata, 4));
  EXPECT_EQ(Int(appMetadata, 4), 0);
  const WQMessageBase* nested = I2::SweepFields::Object(appMetadata, 5, false);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(Text(*nested, 1), "Sales");
  // The nested record goes through the same conversion as a single one, so the 1010 used when
  // field 19 is absent shows up here too.
  EXPECT_EQ(Int(*nested, 33), 1010);
}

TEST_F(SweepUpdate, NothingIsWrittenOrDeliveredForAnEmptyDatabaseOrLogList) {
  const I2::SweptDatabase logs = Logs({"Sales_log_backup_1.xml"});
  const struct {
    const char* name;
    std::string database;
    // Each case lacks just one of the two inputs, so the error text can be tied to that input.
    bool withLogs;
    const char* text;
  } cases[] = {
      {"no database name", "", true, "db empty"},
      {"no logs", "Sales", false, "db LogFiles empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CZuError err = sweep_->UpdateTSForDatabase(record_, I2::Database{c.database},
                                               c.withLogs ? logs : I2::SweptDatabase{});
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), kInvalidArgument);
    EXPECT_NE(err.AsString().find(c.text), std::string::npos) << err.AsString();
  }
  EXPECT_FALSE(There(UpdateFile()));
  EXPECT_TRUE(History().empty());
}

// A database file record that cannot be written (a character XML forbids)
// is left out after another record of its log; first in its log it fails
// the update. A second database rewrites the one update file.
TEST_F(SweepUpdate, UnwritableFileRecordsAndASecondDatabase) {
  const struct {
    const char* name;
    size_t badRecord;    // which file record of the log gets a control character
    bool fails;
    size_t fileInfos;    // fileInfo entities written when it does not fail
  } cases[] = {
      {"second record", 1, false, 1},
      {"first record", 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logs are read anew on each pass because the bad text is written into their records in
    // place.
    I2::SweptDatabase logs = Logs({"Sales_log_backup_1.xml"});
    std::vector<WQMessageBase>& files =
        I2::SweepFields::List(logs.logs.front().xmlMetadata->sqlBkpMetaData, 2);
    ASSERT_EQ(files.size(), 2u);
    // The hexadecimal escape ends at "n", which is not a hexadecimal digit. A name starting with a
    // to f would be drawn into the escape and change the character.
    SetText(files[c.badRecord], 6, "/data/bad\x01name");
    // Clears the file of an earlier pass, so that its absence after the failing case really
    // belongs to that case. Removing a file that does not exist is no error.
    std::filesystem::remove(UpdateFile());
    CZuError err = sweep_->UpdateTSForDatabaseV2(record_, I2::Database{"Sales"}, logs);
    if (c.fails) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(err), 0x10D2) << err.AsString();
      EXPECT_NE(err.AsString().find("fileInfoEntity is empty"), std::string::npos);
      EXPECT_FALSE(There(UpdateFile()));
      continue;
    }
    ASSERT_FALSE(err.IsError()) << err.AsString();
    WQXmlElement root;
    ASSERT_EQ(WQReadXmlTree(Slurp(UpdateFile()), root), kWQXmlOk);
    ASSERT_EQ(root.children.size(), 1u);
    // One fileInfo remains of the two records, and with archFile and dbInfo the block holds 1 + 2
    // = 3 entities.
    EXPECT_EQ(root.children[0].children[0].children.size(), c.fileInfos + 2);
  }

  // The same sweep object goes on after the failed update, and the next database's document must
  // still match its checked-in one exactly, with nothing of Sales in it.
  ASSERT_FALSE(sweep_->UpdateTSForDatabaseV2(record_, I2::Database{"HR & Pay"},
                                             Logs({"HR_log_backup_1.xml"}))
                   .IsError());
  EXPECT_EQ(Slurp(UpdateFile()), Slurp(Fixture("HR.update.xml")));
}

// The delivery's failures: the management server refusing the database, or
// not answering at all. The update file is written, "Sent" never logged.
TEST_F(SweepUpdate, AnUndeliveredUpdateFails) {
  const I2::SweptDatabase logs = Logs({"Sales_log_backup_1.xml"});
  // The refusal stays in force for both passes, but in the second the site is gone before it could
  // refuse anything.
  SetRegistry("Testing", "RefuseSqlBackupUpdateFor", "Sales");
  for (bool siteAnswers : {true, false}) {
    SCOPED_TRACE(siteAnswers ? "refused" : "no answer");
    std::filesystem::remove(UpdateFile());
    if (!siteAnswers) PlatformSite::Set("", "");
    LogWriterTap tap;
    CZuError err = sweep_->UpdateTSForDatabase(record_, I2::Database{"Sales"}, logs);
    // The site is restored right after the call, since the history read at the end needs it.
    if (!siteAnswers) PlatformSite::Set(Root(), ClientName());
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), kFailed);
    EXPECT_NE(err.AsString().find("Failed to deliver sweep info to TS for db [Sales] [22]"),
              std::string::npos)
        << err.AsString();
    // The file is written before delivery is tried, so it is there after either failure.
    EXPECT_TRUE(There(UpdateFile()));
    EXPECT_EQ(tap.Count("Info--: Sending sweep info to TS for db [Sales]"), 1u);
    EXPECT_EQ(tap.Count("Sent sweep info"), 0u);
  }
  EXPECT_TRUE(History().empty());
}

// Through the post-backup of a collect file: the refused database keeps
// every file and the collect file stays for a restart, which then reports
// it without reporting again what was delivered.
TEST_F(SweepUpdate, ARefusedDatabaseKeepsItsFilesUntilARestartDeliversIt) {
  const std::string copy = dir_ + "/collecttot1_4711.txf";
  MakeFile(record_.collectFile, "lines\n");
  MakeFile(copy, "lines\n");
  std::vector<std::string> names;
  // The order matters: BackUp places the logs at offsets 1000, 2000, 3000 and 4000 in the order of
  // names, which the history rows below rely on. The last pair differs from the second in letter
  // case only.
  for (const auto& [db, n] : {std::pair<std::string, int>{"HR", 1}, {"Sales", 1}, {"Sales", 2},
                              {"sales", 1}}) {
    MakeAgentPair(dir_, db, n);
    names.push_back(db + "_log_backup_" + std::to_string(n) + ".bak");
  }
  BackUp(*sweep_, record_, names);
  SetRegistry("Testing", "RefuseSqlBackupUpdateFor", "Sales");

  LogWriterTap tap;
  CZuError err = sweep_->OnCollectFile(record_);
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("Could not update TS for db Sales"), std::string::npos)
      << err.AsString();
  // HR was delivered before the refusal ended the run with an error, so its row stands and its log
  // may leave the disk.
  EXPECT_EQ(History(), std::vector<std::string>{"HR 10010-10019 @1000"});
  EXPECT_FALSE(There(dir_ + "/HR_log_backup_1.bak"));
  for (const std::string name :
       {"Sales_log_backup_1", "Sales_log_backup_2", "sales_log_backup_1"}) {
    // A log that was not delivered keeps its backup, its agent file and its entry in the metadata
    // folder, which the restart works from.
    EXPECT_TRUE(There(dir_ + "/" + name + ".bak")) << name;
    EXPECT_TRUE(There(dir_ + "/" + name + ".xml")) << name;
    EXPECT_TRUE(There(meta_ + "/" + name + ".bak")) << name;
  }
  EXPECT_TRUE(There(record_.collectFile));
  EXPECT_TRUE(There(copy));
  EXPECT_EQ(tap.Count("Info--: Sent sweep info to TS for db [HR]"), 1u);
  EXPECT_EQ(tap.Count("Info--: Sent sweep info to TS for db [Sales]"), 0u);

  SetRegistry("Testing", "RefuseSqlBackupUpdateFor", "");
  // A new tap counts the lines of the second run alone.
  LogWriterTap restart;
  err = sweep_->OnCollectFile(record_);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(restart.Count("Sending sweep info to TS for db [HR]"), 0u);
  // HR appears once, and the held-back logs arrive with the offsets of the first backup, as
  // nothing is backed up again in between. The row of the lower-case database keeps its own
  // spelling.
  EXPECT_EQ(History(), (std::vector<std::string>{"HR 10010-10019 @1000", "Sales 10010-10019 @2000",
                                                 "Sales 10020-10029 @3000",
                                                 "sales 10010-10019 @4000"}));
  for (const std::string& name : names) EXPECT_FALSE(There(dir_ + "/" + name)) << name;
  EXPECT_FALSE(There(record_.collectFile));
  EXPECT_FALSE(There(meta_));
}

}  // namespace
}  // namespace sweeptest
