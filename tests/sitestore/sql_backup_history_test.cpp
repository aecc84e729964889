// The management server's SQL backup history as site.db plays it: lean and
// full update documents delivered through App_ExecuteSP become one row per
// log, delivered again they add none, and what does not read is refused whole;
// lm-site records an application's SQL Server instance and lists the rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appmgr/application_id.h"
#include "appmgr/execute_sp.h"
#include "appmgr/ms_sql_instance.h"
#include "foundation/site.h"
#include "foundation/string_util.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "runtime/process.h"
#include "sitestore/site_store.h"
#include "testsupport/temp_dir.h"

namespace {

// Record tags for the field calls below. Each call names the tag of the record it writes next to
// the field's number and hash, so a constant has to be paired with its own record class.
constexpr uint32_t kDbInfo = App::SQLDbBackupInfo::kTag;
constexpr uint32_t kAfile = App::SQLDbAfileInfo::kTag;
constexpr uint32_t kFile = App::SQLDbBackupFileInfo::kTag;
constexpr uint32_t kMetadata = App::SQLDBBackupMetadata::kTag;
constexpr uint32_t kExtended = App::ExtendedSqlBackupInfo::kTag;
constexpr uint32_t kBulk = App::SqlBulkUpdateBackupInfo::kTag;
// Entity strips this text from the front of a serialized record and Document puts it back once, so
// it has to match what serialize writes, apart from letter case.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

// One swept log as the sweep reports it.
struct Log {
  // An empty name makes Records leave the name out of the backup information altogether, which is
  // how the cases without a database name are built.
  std::string db;
  std::string first;
  std::string last;
  int64_t afile;
  int64_t offset;
  // Block writes this value into the lean document. FullDocument ignores it and writes 1, so the
  // two forms can give equal rows only for logs that keep the default.
  int recoveryModel = 1;
};

// Works on the site from two sides: documents are delivered inside the test process, while set-up
// and listing run lm-site as a child process. A row that History shows has therefore reached the
// stored site and is not just state held in this process.
class SqlBackupHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Site({"init", site_}), 0);
    // Deliver and getInstance pass no site path, so they depend on this process-wide setting to
    // reach the site just made by lm-site init.
    PlatformSite::Set(site_, "");
  }
  // The setting is static and outlives the fixture, so it is cleared to keep a later test from
  // pointing at this test's directory.
  void TearDown() override { PlatformSite::Set("", ""); }

  // Runs lm-site with args; its exit status.
  static int Site(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LM_SITE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    TxProcess process;
    std::string message;
    // A result of 0 means that no process was started. The -1 returned then would satisfy the
    // tests that expect a nonzero status, so ADD_FAILURE is what makes such a test fail.
    if (process.StartProcess(argv, message, TxProcess::kQuiet) == 0) {
      ADD_FAILURE() << "lm-site did not start: " << message;
      return -1;
    }
    int exitCode = -1;
    std::string error;
    EXPECT_TRUE(process.WaitForProcessToEnd(exitCode, error, -1)) << error;
    return exitCode;
  }

  // What lm-site sql-history prints.
  std::string History(const std::string& db = "") const {
    // popen hands this line to a shell and nothing is quoted, so db has to be a plain word such as
    // Sales. An empty db leaves out --db and lists the rows of all databases.
    std::string command = std::string(LM_SITE_PROGRAM) + " sql-history " + site_;
    if (!db.empty()) command += " --db " + db;
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[512];
    // Only the bytes just read are appended, since the buffer has no terminating null; output
    // longer than 512 bytes arrives over several rounds.
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    ::pclose(pipe);
    return text;
  }

  // A record's serialized text with its declaration taken off and its
  // opening element renamed, as the lean document carries it.
  static std::string Entity(const WQMessageBase& record, const std::string& name) {
    // Example: a declaration followed by an element X with attribute a becomes an element fileInfo
    // with attribute a. The attributes stay exactly as serialize wrote them.
    std::string text;
    EXPECT_EQ(record.serialize(text, false), kWQXmlOk);
    // An XML declaration may stand only at the very start of a document, so it has to go before
    // the record is embedded in another one.
    EXPECT_TRUE(FXString::RemoveLeftNoCase(text, kDeclaration));
    const WQClassInfo* cls = WQCatalogue::FindByTag(record.getTagID());
    // Only the opening tag is renamed, so the result is well-formed only while the record is
    // serialized as one self-closing element. A record with child elements would keep its old
    // closing tag.
    EXPECT_TRUE(FXString::ReplaceLeftNoCase(text, "<" + cls->elementName, "<" + name));
    return text;
  }

  // The records of a swept log: one database file, its archive file and its
  // backup information.
  static void Records(const Log& log, App::SQLDbBackupFileInfo& file, App::SQLDbAfileInfo& afile,
                      App::SQLDbBackupInfo& info) {
    // Lean and full documents are both built from these three records, so a value changed here
    // changes in both forms. The numbers and the hash in one call have to name the same field.
    file.setstring(2, 2, log.db, kFile, WQFieldNameHash("logicalName"));
    afile.setint64(1, 1, log.afile, kAfile, WQFieldNameHash("aFileId"));
    afile.setint64(2, 2, log.offset, kAfile, WQFieldNameHash("aOffset"));
    // This 2 is listed as installation=2, and the 5 set next as group=5. They are the same for all
    // logs, so changing them means changing the expected rows.
    afile.setint64(3, 3, 2, kAfile, 0xabf829);
    afile.setint64(4, 4, 5, kAfile, WQFieldNameHash("aGroupId"));
    // An empty name leaves the field unset instead of storing an empty string, so the serialized
    // backup information has no such attribute at all.
    if (!log.db.empty()) info.setstring(1, 1, log.db, kDbInfo, 0x2e8c29);
    info.setstring(3, 3, log.first, kDbInfo, 0xf2cdb8);
    info.setstring(8, 8, log.last, kDbInfo, 0x082a9e);
    // Listed as job=4242; the two values after it come out as app=7 and instance=11. These too are
    // fixed parts of the expected rows.
    info.setint64(30, 30, 4242, kDbInfo, 0x9a9b8);
    info.setint64(31, 31, 7, kDbInfo, 0x8b7f1c);
    info.setint64(32, 32, 11, kDbInfo, WQFieldNameHash("sqlInstanceId"));
  }

  // Builds the lean form of one log. The order matters to the refusal tests, which cut and replace
  // text in it: they take the archive file to be everything from archFile up to dbInfo.
  static std::string Block(const Log& log) {
    App::SQLDbBackupFileInfo file;
    App::SQLDbAfileInfo afile;
    App::SQLDbBackupInfo info;
    Records(log, file, afile, info);
    return "<SqlBackups recoveryModel=\"" + std::to_string(log.recoveryModel) +
           "\"><backupInfo>" + Entity(file, "fileInfo") + Entity(afile, "archFile") +
           Entity(info, "dbInfo") + "</backupInfo></SqlBackups>";
  }

  // Puts one declaration and one root of version 2 around the blocks, in the order of the logs
  // given.
  static std::string Document(const std::vector<Log>& logs) {
    std::string text = std::string(kDeclaration) + "<App_SqlBulkUpdateBackupInfo version=\"2\">";
    for (const Log& log : logs) text += Block(log);
    return text + "</App_SqlBulkUpdateBackupInfo>";
  }

  // The full document of the logs, the bulk-update message serialized: per
  // log an extended record of recovery model 1 whose metadata holds the
  // log's records; spoil changes each extended record before it is added.
  static std::string FullDocument(const std::vector<Log>& logs,
                                  const std::function<void(WQMessageBase&)>& spoil = {}) {
    App::SqlBulkUpdateBackupInfo update;
    // This is a reference to the list inside update, so the records pushed below become part of
    // the message without being set again.
    std::vector<WQMessageBase>& items =
        update.getlistobject(1, 1, kBulk, WQFieldNameHash("extendedBackupInfos"), true);
    for (const Log& log : logs) {
      App::SQLDbBackupFileInfo file;
      App::SQLDbAfileInfo afile;
      App::SQLDbBackupInfo info;
      Records(log, file, afile, info);
      App::SQLDBBackupMetadata metadata;
      // The backup information is a single object, while the database files and archive files are
      // lists. That is why a full record can be given two archive files or an emptied list by the
      // refusal test.
      metadata.setObjectAccessor(info, 5, 5, kMetadata, WQFieldNameHash("dbInfo"));
      metadata.getlistobject(2, 2, kMetadata, WQFieldNameHash("fileInfos"), true).push_back(file);
      metadata.getlistobject(3, 3, kMetadata, WQFieldNameHash("archFileInfos"), true)
          .push_back(afile);
      App::ExtendedSqlBackupInfo extended;
      extended.setObjectAccessor(metadata, 1, 1, kExtended, WQFieldNameHash("sqlBackupMetadata"));
      extended.setint64(2, 2, 1, kExtended, WQFieldNameHash("recoveryModel"));
      // Runs before the push because the list stores its records by value: a change made to
      // extended afterwards would not reach the document.
      if (spoil) spoil(extended);
      items.push_back(extended);
    }
    // The full form carries version 1, while the lean form carries version 2.
    update.setint64(2, 2, 1, kBulk, WQFieldNameHash("version"));
    std::string text;
    EXPECT_EQ(update.serialize(text, false), kWQXmlOk);
    return text;
  }

  // The stored procedure's result, and the Ack's code in ackCode (-1 without one).
  static int Deliver(const std::string& document, int64_t& ackCode) {
    App_ExecuteSP sp;
    std::string response;
    // The result and the Ack answer different questions. An unreadable document gives a nonzero
    // result and no Ack, while one that reads but is refused by the testing switch gives result 0
    // and a nonzero Ack code.
    const int result =
        sp.executeStoredProcedure(App::SqlBulkUpdateBackupInfo::kTag, document, response, nullptr);
    Common::Ack ack;
    ackCode = ack.unserialize(response) == kWQXmlOk ? ack.getint64(1, Common::Ack::kTag, 0x9cb015)
                                                     : -1;
    return result;
  }

  // Declared before site_ because members are initialised in order of declaration and site_ is
  // built from temp_.
  testsupport::TempDir temp_{"sqlhistory"};
  const std::string site_ = temp_.Join("site");
};

// Delivers two logs, repeats them in the same document, repeats one in a smaller document, and
// then changes a single value to get a third row.
TEST_F(SqlBackupHistoryTest, EachLogIsOneRowAndADeliveryRepeatedAddsNone) {
  // The two logs share log numbers and archive file, but differ in the case of the name, the
  // offset and the recovery model. The first gives its model as 2 and the second takes the default
  // 1.
  const std::string document =
      Document({{"Sales", "100", "200", 31, 4096, 2}, {"sales", "100", "200", 31, 8192}});
  int64_t ack = -1;
  ASSERT_EQ(Deliver(document, ack), 0);
  EXPECT_EQ(ack, 0);
  // The rows are expected in the order of delivery, with offset and recovery carried over per log.
  const std::string rows =
      "instance=11 db=Sales first=100 last=200 job=4242 app=7 afile=31 group=5 installation=2 "
      "offset=4096 recovery=2\n"
      "instance=11 db=sales first=100 last=200 job=4242 app=7 afile=31 group=5 installation=2 "
      "offset=8192 recovery=1\n";
  EXPECT_EQ(History(), rows);

  ASSERT_EQ(Deliver(document, ack), 0);
  EXPECT_EQ(ack, 0);
  // Repeating one log in a document of its own shows that a repeat is recognised by log and not by
  // comparing whole documents.
  ASSERT_EQ(Deliver(Document({{"Sales", "100", "200", 31, 4096, 2}}), ack), 0);
  EXPECT_EQ(History(), rows) << "the same logs delivered again add no row";

  // Only the archive file changes here, from 31 to 32, apart from the recovery model falling back
  // to 1.
  ASSERT_EQ(Deliver(Document({{"Sales", "100", "200", 32, 4096}}), ack), 0);
  // The expected text is the first line of rows, newline included, plus the new row. The row of
  // the lower-case sales is missing because the filter does not match it.
  EXPECT_EQ(History("Sales"),
            rows.substr(0, rows.find('\n') + 1) +
                "instance=11 db=Sales first=100 last=200 job=4242 app=7 afile=32 group=5 "
                "installation=2 offset=4096 recovery=1\n")
      << "the same log in another archive file is another row; --db compares byte-wise";
}

// Most cases start from one good block and break a single thing in it. The good block is delivered
// by itself at the end, so that a refusal can be put down to the change and not to the block.
TEST_F(SqlBackupHistoryTest, WhatDoesNotReadIsRefusedWholeAndStoresNothing) {
  const std::string good = Block({"HR", "1", "2", 31, 0});
  const std::string head =
      std::string(kDeclaration) + "<App_SqlBulkUpdateBackupInfo version=\"2\">";
  const std::string tail = "</App_SqlBulkUpdateBackupInfo>";
  // Erases from the start of archFile through its closing slash and bracket. With the element at
  // 50 and its end found at 90, the count is 90 + 2 - 50 = 42 characters.
  auto withoutArchFile = [&]() {
    std::string block = good;
    const size_t from = block.find("<archFile");
    block.erase(from, block.find("/>", from) + 2 - from);
    return block;
  };
  // Copies the archive file element by relying on dbInfo following it directly, which is the order
  // Block writes.
  auto ArchFileOf = [](const std::string& block) {
    const size_t from = block.find("<archFile");
    return block.substr(from, block.find("<dbInfo") - from);
  };
  // Replaces the first match in a fresh copy of the good block. The text has to occur in it: a
  // failed find gives npos, and replace then throws out_of_range.
  auto replaced = [&](const std::string& what, const std::string& by) {
    std::string block = good;
    block.replace(block.find(what), what.size(), by);
    return block;
  };
  // The cases for a missing archive file and a missing database name put a good log in front of
  // the bad one. They would leave an HR row behind if logs were stored one by one as they are
  // read.
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"not well-formed", head + good},
      {"not a document at all", "HR"},
      {"version 1", std::string(kDeclaration) + "<App_SqlBulkUpdateBackupInfo version=\"1\">" +
                        good + tail},
      {"another root", std::string(kDeclaration) + "<App_Other version=\"2\">" + good +
                           "</App_Other>"},
      {"no log", head + tail},
      {"a log without its archive file", head + good + withoutArchFile() + tail},
      {"a log without its database name", head + good + Block({"", "1", "2", 31, 0}) + tail},
      {"two archive files", head + replaced("<dbInfo", ArchFileOf(good) + "<dbInfo") + tail},
      {"a field the record lacks", head + replaced("<archFile ", "<archFile bogus=\"1\" ") + tail},
      {"an entity that is not one element",
       head + replaced("<archFile ", "<archFile><x/></archFile><archFile ") + tail},
      {"no recovery model", head + replaced(" recoveryModel=\"1\"", "") + tail},
      {"an element of no record", head + replaced("<backupInfo>", "<backupInfo><other/>") + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t ack = -1;
    EXPECT_NE(Deliver(c.document, ack), 0);
    // No Ack could be read from the response; the refusal is told by the result alone.
    EXPECT_EQ(ack, -1);
  }
  // Checked once after all the cases, so a row left by one of them, including the good logs at
  // their front, would show here.
  EXPECT_EQ(History(), "");
  int64_t ack = -1;
  ASSERT_EQ(Deliver(head + good + tail, ack), 0) << "the cases differ from a good one only so";
  EXPECT_EQ(ack, 0);
}

// The switch names Sales, and the document that holds it still reads: the result is 0 and the
// refusal is carried by the Ack code.
TEST_F(SqlBackupHistoryTest, TheTestingSwitchRefusesItsDatabasesDocuments) {
  ASSERT_EQ(Site({"set", site_, "Testing", "RefuseSqlBackupUpdateFor", "Sales"}), 0);
  int64_t ack = -1;
  // HR is not the named database but shares the document with Sales, so it is refused with it; the
  // listing at the end has no HR row.
  EXPECT_EQ(Deliver(Document({{"HR", "1", "2", 31, 0}, {"Sales", "1", "2", 31, 64}}), ack), 0);
  EXPECT_NE(ack, 0);
  // The lower-case name is accepted, which shows that the switch compares names with regard to
  // case.
  EXPECT_EQ(Deliver(Document({{"sales", "1", "2", 31, 64}}), ack), 0);
  EXPECT_EQ(ack, 0);
  EXPECT_EQ(History(),
            "instance=11 db=sales first=1 last=2 job=4242 app=7 afile=31 group=5 "
            "installation=2 offset=64 recovery=1\n");
}

// Records an instance through lm-site, looks it up in this process, and then checks that refused
// commands leave the record as it was.
TEST_F(SqlBackupHistoryTest, AnApplicationsInstanceIsTheOneTheSiteRecords) {
  ASSERT_EQ(Site({"sql-instance", site_, "--installation", "2", "--app-id", "7", "--instance",
                  "11", "--name", "SQL1"}),
            0);
  // The caller owns the object that getInstance returns, hence the unique_ptr.
  std::unique_ptr<MsSqlInstance> instance(ApplicationId(2, 7).getInstance(nullptr));
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->getInstanceId(), 11u);
  std::string name;
  EXPECT_EQ(instance->getInstanceName(name, nullptr), 0);
  EXPECT_EQ(name, "SQL1");
  // This lookup differs from the recorded one in the application id only, and the next in the
  // installation only, so both parts have to match. Null is the answer for an application without
  // a record.
  EXPECT_EQ(ApplicationId(2, 8).getInstance(nullptr), nullptr);
  EXPECT_EQ(ApplicationId(3, 7).getInstance(nullptr), nullptr);

  // The refused commands are an instance id of 0, a missing name and an empty database filter. The
  // first two aim at the recorded application, so they could overwrite its instance if they were
  // let through.
  const std::vector<std::vector<std::string>> refused = {
      {"sql-instance", site_, "--installation", "2", "--app-id", "7", "--instance", "0", "--name",
       "X"},
      {"sql-instance", site_, "--installation", "2", "--app-id", "7", "--instance", "12"},
      {"sql-history", site_, "--db", ""},
  };
  for (const auto& args : refused) EXPECT_NE(Site(args), 0) << args[0];
  // Looked up anew, because the object fetched earlier might not show a change made since by the
  // child processes.
  instance.reset(ApplicationId(2, 7).getInstance(nullptr));
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->getInstanceId(), 11u);
}


// The full form gives the rows the lean form gives, its recovery model
// taken from the extended record.
TEST_F(SqlBackupHistoryTest, FullDocumentsGiveTheLeanFormsRows) {
  // Both logs keep recovery model 1, the value FullDocument writes, so that the lean document
  // delivered later describes the same rows.
  const std::vector<Log> logs = {{"Sales", "100", "200", 31, 4096}, {"HR", "5", "9", 31, 64}};
  int64_t ack = -1;
  ASSERT_EQ(Deliver(FullDocument(logs), ack), 0);
  EXPECT_EQ(ack, 0);
  const std::string rows = History();
  EXPECT_EQ(rows,
            "instance=11 db=Sales first=100 last=200 job=4242 app=7 afile=31 group=5 "
            "installation=2 offset=4096 recovery=1\n"
            "instance=11 db=HR first=5 last=9 job=4242 app=7 afile=31 group=5 installation=2 "
            "offset=64 recovery=1\n");
  ASSERT_EQ(Deliver(Document(logs), ack), 0);
  EXPECT_EQ(History(), rows) << "the lean form of the same logs adds no row";
}

// The full-form counterpart of the lean refusals. Most cases change the records through spoil
// before serializing, and the last two edit the finished text.
TEST_F(SqlBackupHistoryTest, FullDocumentsThatDoNotReadAreRefusedWhole) {
  const Log good{"HR", "1", "2", 31, 0};
  // Gives access to the metadata held inside the extended record, so an assignment through the
  // pointer changes the record itself.
  auto metadataOf = [](WQMessageBase& extended) {
    return extended.getObjectAccessor(true, true, 1, 1, kExtended,
                                      WQFieldNameHash("sqlBackupMetadata"),
                                      App::SQLDBBackupMetadata::kModule,
                                      App::SQLDBBackupMetadata::kNumber);
  };
  // The reference in the return type is needed: without it the lambda would return a copy of the
  // list, and clear or push_back would leave the record unchanged.
  auto archFiles = [&](WQMessageBase& extended) -> std::vector<WQMessageBase>& {
    return metadataOf(extended)->getlistobject(3, 3, kMetadata, WQFieldNameHash("archFileInfos"),
                                               true);
  };
  std::string withLeanBlock = FullDocument({good});
  // The lean block goes in front of the first extended record, inside the root, so the text stays
  // well-formed and just mixes the two forms.
  withLeanBlock.insert(withLeanBlock.find("<extendedBackupInfos>"), Block(good));
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"no log", FullDocument({})},
      {"a log without its recovery model",
       FullDocument({good, good},
                    [&](WQMessageBase& extended) {
                      // Copied by value because the reset on the next line empties the record that
                      // holds it. Putting back the metadata alone leaves the recovery model unset.
                      const WQMessageBase metadata = *metadataOf(extended);
                      extended.reset();
                      extended.setObjectAccessor(metadata, 1, 1, kExtended,
                                                 WQFieldNameHash("sqlBackupMetadata"));
                    })},
      {"a log without its metadata",
       FullDocument({good}, [](WQMessageBase& extended) {
         extended.reset();
         extended.setint64(2, 2, 1, kExtended, WQFieldNameHash("recoveryModel"));
       })},
      {"a log without its backup information",
       FullDocument({good},
                    [&](WQMessageBase& extended) {
                      // Copied by value before the metadata is replaced by an empty one, which
                      // drops the list along with everything else.
                      const std::vector<WQMessageBase> afiles = archFiles(extended);
                      *metadataOf(extended) = App::SQLDBBackupMetadata();
                      // With the archive file back in place, the record is not refused merely for
                      // lacking that.
                      archFiles(extended) = afiles;
                    })},
      {"a log without its archive file",
       FullDocument({good}, [&](WQMessageBase& extended) { archFiles(extended).clear(); })},
      {"two archive files", FullDocument({good}, [&](WQMessageBase& extended) {
         archFiles(extended).push_back(archFiles(extended).front());
       })},
      {"a log without its database name", FullDocument({good, {"", "1", "2", 31, 0}})},
      {"a lean block in it", withLeanBlock},
      {"version 3", [&] {
         std::string text = FullDocument({good});
         // The 11 is the length of the text searched for: 8 characters for version and the equals
         // sign, 3 for the quoted digit. The declaration's version 1.0 does not match, because
         // there a dot follows the 1 and not a quote.
         text.replace(text.find("version=\"1\""), 11, "version=\"3\"");
         return text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t ack = -1;
    EXPECT_NE(Deliver(c.document, ack), 0) << c.document;
    EXPECT_EQ(ack, -1);
  }
  // Also covers the case that puts a good log in front of one without a database name: the good
  // one must not have been stored.
  EXPECT_EQ(History(), "");
  int64_t ack = -1;
  ASSERT_EQ(Deliver(FullDocument({good}), ack), 0) << "the cases differ from a good one only so";
  EXPECT_EQ(ack, 0);
}

}  // namespace
