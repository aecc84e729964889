// The log-information database against the SQL agent (lm-sim-sqlagent): its
// schema texts, one serial for a database added by two processes, the
// collect file for the sweep with hostile rows, values with quotes, and the
// database left intact.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sqlcommon/log_info_db.h"
#include "sqlcommon_fixture.h"
#include "testsupport/publication_log.h"

namespace {

using sqltest::ClockFixture;
using sqltest::RunAgent;

// A file that cannot be opened gives an empty string, so a caller cannot tell a missing file from
// an empty one by this result.
std::string ReadDbFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the two bytes are written and
// the file closed before the next step looks at it. An existing file is truncated.
void Touch(const std::string& path) { std::ofstream(path) << "x\n"; }

class LogInfoDbTest : public ClockFixture {
 protected:
  // The agent's rows: name, and whether it writes the .bak and the .xml.
  void AgentAddsLog(const std::string& db, const std::string& file) {
    // The agent adds the row alone, which lets each test decide which half of a pair exists on
    // disk.
    RunAgent({dir_.Path(), "add-log", "inst1", db, file, "100", "200", "1", "2", "--no-bak",
              "--no-xml"});
  }
  // name -> "swept=<n> refcount=<n>" from the agent's view.
  std::map<std::string, std::string> AgentRows() {
    std::map<std::string, std::string> rows;
    for (const std::string& line : RunAgent({dir_.Path(), "show"})) {
      // Four leading characters are dropped, then the line is cut at the last " swept=", because
      // file names here may hold spaces and quotes. From "a.bak swept=1 refcount=0" the key is
      // "a.bak" and the value "swept=1 refcount=0".
      std::string rest = line.substr(4);
      size_t cut = rest.rfind(" swept=");
      rows[rest.substr(0, cut)] = rest.substr(cut + 1);
    }
    return rows;
  }
  std::string Collect() const { return Path("collect_file.txt"); }

  CLogInfoDB db_{dir_.Path(), DB_LOCALITY_LOCAL};
};

TEST_F(LogInfoDbTest, TheSchemaIsTheAgentsTextForText) {
  ASSERT_FALSE(db_.CreateTablesSchema().IsError());
  ASSERT_FALSE(db_.CreateTablesSchema().IsError()) << "a second creation must change nothing";
  // Reads the schema through a raw connection, leaving out SQLite's own objects and the automatic
  // indexes that have no SQL text. Ordering by name puts Databases before IDX_Logs_FileName before
  // Logs, the order the expected list must keep.
  auto schemaOf = [](const std::string& path) {
    FX::CSQLite3DB raw(path);
    auto rows = raw.ExecQuerySetup(
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
        "'sqlite_%' ORDER BY name");
    std::vector<std::string> out;
    while (rows->NextRow()) {
      out.push_back(rows->GetStringField(0) + "|" + rows->GetStringField(1) + "|" +
                    rows->GetStringField(2));
    }
    return out;
  };
  // SQLite keeps the body of a CREATE statement as it was written, so the spaces, quotes and
  // brackets in these strings count in the comparison.
  std::vector<std::string> expected = {
      std::string("table|Databases|CREATE TABLE \"Databases\" ( ") + CLogInfoDB::kDatabasesSchema +
          ")",
      "index|IDX_Logs_FileName|CREATE INDEX [IDX_Logs_FileName] ON \"Logs\" (FileName ASC)",
      std::string("table|Logs|CREATE TABLE \"Logs\" ( ") + CLogInfoDB::kLogsSchema + ")",
  };
  EXPECT_EQ(expected, schemaOf(db_.GetFullDatabaseName()));

  // The agent creates its database in a separate directory; in dir_ it would meet the tables
  // already made by db_.
  testsupport::TempDir agentDir("lmagent");
  RunAgent({agentDir.Path(), "init"});
  EXPECT_EQ(expected, schemaOf(agentDir.Join("loginfo.db")));
}

TEST_F(LogInfoDbTest, TwoProcessesAddingOneDatabaseGetOneRowAndOneSerial) {
  ASSERT_FALSE(db_.CreateTablesSchema().IsError());
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 2; ++i) {
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      // The child has its own copy of the fixture's clock, and nothing in the child steps it, so a
      // wait for the lock could hang on it.
      runtime::SetClock(nullptr);
      // The child opens the database through an object of its own, since a SQLite connection must
      // not be carried across a fork.
      CLogInfoDB mine(dir_.Path(), DB_LOCALITY_LOCAL);
      unsigned int serial = 0;
      CZuError err = mine.InsertDBRecord("Inst1", 4, "Sales", serial);
      std::string answer = err.IsError() ? "error" : std::to_string(serial);
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end by now, so the read below meets end of file
    // if the child dies without answering.
    children.emplace_back(pid, out[0]);
  }
  std::set<std::string> serials;
  for (auto& [pid, fd] : children) {
    char buffer[32] = {};
    // The read blocks until the child writes or exits. A serial has at most ten digits, so one
    // read takes it whole, and a failed or empty read becomes an empty string.
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    serials.insert(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0));
  }
  // One entry means that both answers are equal, which two failures would be as well. The next
  // check rules out "error", and the comparison with the stored serial rules out two empty
  // answers.
  ASSERT_EQ(1u, serials.size());
  EXPECT_NE("error", *serials.begin());
  EXPECT_EQ(1, db_.GetTotalRows("Databases", ""));
  unsigned int serial = 0;
  // The row was added as "Inst1" and "Sales"; this lookup finds it with an empty instance name and
  // the database name in capitals.
  ASSERT_FALSE(db_.GetDatabaseSerialNo("", "SALES", serial).IsError());
  EXPECT_EQ(*serials.begin(), std::to_string(serial));
}

TEST_F(LogInfoDbTest, CollectFileListsOnlyRegularPairsInsideTheDirectory) {
  RunAgent({dir_.Path(), "init"});
  testsupport::TempDir outside("lmoutside");
  const std::string absolute = outside.Join("abs_log_backup_1.bak");
  struct Row {
    std::string db;
    std::string name;
    std::vector<std::string> files;  // made in the directory (relative) or absolute
    bool listed;
  } rows[] = {
      {"db1", "a_log_backup_2.bak", {"a_log_backup_2.bak", "a_log_backup_2.xml"}, true},
      {"db1", "A_log_backup_1.bak", {"A_log_backup_1.bak", "A_log_backup_1.xml"}, true},
      {"db1", "b_log_backup_1.bak", {"b_log_backup_1.bak"}, false},          // no .xml
      {"db1", "c_log_backup_1.bak.TXF", {"c_log_backup_1.bak.TXF", "c_log_backup_1.xml"}, true},
      {"db1", "e_log_backup_1.bak", {}, false},                              // no .bak
      {"db2", "../x_log_backup_1.bak", {"../x_log_backup_1.bak", "../x_log_backup_1.xml"}, false},
      {"db2", absolute, {absolute, outside.Join("abs_log_backup_1.xml")}, false},
      {"db2", "link_log_backup_1.bak", {"link_log_backup_1.xml"}, false},    // .bak is a link
      // A control character: the name would split its line or hide in it.
      {"db2", "n\nl_log_backup_1.bak", {"n\nl_log_backup_1.bak", "n\nl_log_backup_1.xml"}, false},
      {"db2", "c\rr_log_backup_1.bak", {"c\rr_log_backup_1.bak", "c\rr_log_backup_1.xml"}, false},
      {"db2", "t\tb_log_backup_1.bak", {"t\tb_log_backup_1.bak", "t\tb_log_backup_1.xml"}, false},
      {"db2", "s\x01h_log_backup_1.bak", {"s\x01h_log_backup_1.bak", "s\x01h_log_backup_1.xml"},
       false},
      {"db2", "d\x7f_log_backup_1.bak", {"d\x7f_log_backup_1.bak", "d\x7f_log_backup_1.xml"},
       false},
  };
  for (const Row& row : rows) {
    AgentAddsLog(row.db, row.name);
    // Absolute names are used as they are and the others are joined to the directory. The "../x"
    // pair therefore lands beside the temporary directory, which is why the test unlinks it by
    // hand at the end.
    for (const std::string& f : row.files) Touch(f[0] == '/' ? f : Path(f));
  }
  // The link's target is a regular file, so a check that followed links would accept this row; its
  // .xml exists too, which leaves the link as the only reason to refuse it.
  ASSERT_EQ(0, ::symlink(outside.Join("target.bak").c_str(), Path("link_log_backup_1.bak").c_str()));
  Touch(outside.Join("target.bak"));
  // A link planted where the collect file goes is replaced, never followed.
  ASSERT_EQ(0, ::symlink(outside.Join("planted").c_str(), Collect().c_str()));

  CZuError result = db_.GenerateCollectFileForSweep(Collect());
  ASSERT_FALSE(result.IsError()) << result.AsString();
  // The list does not follow insertion order: "a_log_backup_2.bak" was added before
  // "A_log_backup_1.bak" but comes after it. For "c_log_backup_1.bak.TXF" the partner is
  // "c_log_backup_1.xml", with the whole ".bak.TXF" ending replaced.
  EXPECT_EQ(Path("A_log_backup_1.bak") + "\n" + Path("a_log_backup_2.bak") + "\n" +
                Path("c_log_backup_1.bak.TXF") + "\n",
            ReadDbFileText(Collect()));
  struct stat st;
  // lstat looks at the name itself, so a planted link left in place would show up as a link and
  // not as the file behind it.
  ASSERT_EQ(0, ::lstat(Collect().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Writing through the planted link would have created this file.
  EXPECT_NE(0, ::access(outside.Join("planted").c_str(), F_OK));
  EXPECT_EQ(1u, LogCount("The xml file [" + Path("b_log_backup_1.xml") + "] was not found"));
  EXPECT_EQ(1u, LogCount("The bak file [" + Path("e_log_backup_1.bak") + "] was not found"));
  EXPECT_EQ(1u, LogCount("[../x_log_backup_1.bak] is not a plain file name"));
  EXPECT_EQ(1u, LogCount("[" + absolute + "] is not a plain file name"));
  EXPECT_EQ(1u, LogCount("The bak file [" + Path("link_log_backup_1.bak") + "] is not a regular"));
  // Control characters reach the log as escapes, so a name cannot break a log line: "n", newline,
  // "l" is shown as "n\x0al". Each name must be reported exactly once.
  for (const char* shown : {"n\\x0al", "c\\x0dr", "t\\x09b", "s\\x01h", "d\\x7f"})
    EXPECT_EQ(1u, LogCount(std::string("The file name [") + shown +
                           "_log_backup_1.bak] is not a plain file name"))
        << shown;
  // Of the thirteen rows three are listed; the other ten are each accounted for by one of the
  // messages checked above.
  EXPECT_EQ(1u, LogCount("Added 3 entries to collect file [collect_file.txt]"));
  ::unlink(Path("../x_log_backup_1.bak").c_str());
  ::unlink(Path("../x_log_backup_1.xml").c_str());
}

TEST_F(LogInfoDbTest, NoUnsweptPairLeavesNoCollectFile) {
  RunAgent({dir_.Path(), "init"});
  // A collect file from an earlier run is put in place first, so the test shows that it is removed
  // and not merely left unwritten.
  Touch(Collect());
  AgentAddsLog("db1", "gone_log_backup_1.bak");
  ASSERT_FALSE(db_.GenerateCollectFileForSweep(Collect()).IsError());
  EXPECT_NE(0, ::access(Collect().c_str(), F_OK));
  EXPECT_EQ(1u, LogCount("No log entry found in [" + db_.GetFullDatabaseName() +
                         "] for sweeping. Nothing added to collect file [collect_file.txt]"));
  // An empty path is an error, unlike a database with nothing to sweep, which succeeds.
  EXPECT_EQ(static_cast<int>(0x80070057),
            FXErrorUtil::GetErrNo(db_.GenerateCollectFileForSweep("")));
}

// The collect file the sweep and its cleanup go by is published durably:
// written, synced, renamed, its folder synced.
TEST_F(LogInfoDbTest, TheCollectFileIsSyncedRenamedAndItsFolderSynced) {
  RunAgent({dir_.Path(), "init"});
  Touch(Path("p_log_backup_1.bak"));
  Touch(Path("p_log_backup_1.xml"));
  AgentAddsLog("db1", "p_log_backup_1.bak");
  PublicationLog os;
  {
    // The inner block ends the override before the recorded steps are read, so the log holds only
    // what happened during the call.
    FXOsOverride seam(os);
    ASSERT_FALSE(db_.GenerateCollectFileForSweep(Collect()).IsError());
  }
  EXPECT_EQ(os.StepsOf(Collect()), PublicationLog::Durable());
}

TEST_F(LogInfoDbTest, QuotedValuesRoundTripAndAMarkChangesItsOwnRowOnly) {
  RunAgent({dir_.Path(), "init"});
  unsigned int serial = 0;
  ASSERT_FALSE(db_.InsertDBRecord("in'st", 3, "o'brien", serial).IsError());
  unsigned int again = 0;
  ASSERT_FALSE(db_.GetDatabaseSerialNo("IN'ST", "O'Brien", again).IsError());
  EXPECT_EQ(serial, again);

  // Pasted into the SQL text, this name would close its literal and add a condition that is true
  // for every row. It has to travel as a bound value.
  const std::string hostile = "x' OR '1'='1_log_backup_1.bak";
  SQLWex::SQLDBBackupInfo info;
  const uint32_t tag = SQLWex::SQLDBBackupInfo::kTag;
  info.setstring(11, 17, "0000001'", tag, 0xF2CDB8);
  info.setstring(12, 21, "0000002", tag, 0x082A9E);
  // Both times are wider than a signed 32-bit column value: 0x100000005 is read back below as 5,
  // its low 32 bits, and 3000000000 as 3000000000 - 4294967296 = -1294967296.
  info.setint64(5, 6, 0x100000005ll, tag, 0x77D828);
  info.setint64(6, 7, 3000000000ll, tag, 0x31B4FD);
  ASSERT_FALSE(db_.InsertLogRecord(serial, hostile, info).IsError());
  // This second row is the one a condition leaking out of the hostile name would mark too; the
  // count of 1 and the agent's view both show it untouched.
  AgentAddsLog("o'brien", "plain_log_backup_1.bak");
  ASSERT_FALSE(db_.InsertLogRecord(serial, "X' or '1'='1_LOG_BACKUP_1.BAK", info).IsError())
      << "a name present in another case is kept, not an error";

  int64_t marked = 0;
  ASSERT_FALSE(db_.Update("Logs", "Swept = 1", marked, "FileName = ?", SqlValues{hostile})
                   .IsError());
  EXPECT_EQ(1, marked);
  std::map<std::string, std::string> expected = {{hostile, "swept=1 refcount=0"},
                                                 {"plain_log_backup_1.bak", "swept=0 refcount=0"}};
  EXPECT_EQ(expected, AgentRows());

  // A raw connection shows the stored column values themselves, without going through the class
  // under test.
  FX::CSQLite3DB raw(db_.GetFullDatabaseName());
  auto row = raw.ExecQuerySetup("SELECT FirstLSN, StartTime, EndTime FROM Logs WHERE FileName = ?",
                                {hostile});
  ASSERT_TRUE(row->NextRow());
  EXPECT_EQ("0000001'", row->GetStringField(0));
  EXPECT_EQ(5, row->GetInt64Field(1));
  EXPECT_EQ(-1294967296ll, row->GetInt64Field(2));
}

TEST_F(LogInfoDbTest, RetentionAgainstTheAgentLeavesAnIntactDatabase) {
  RunAgent({dir_.Path(), "init"});
  for (const char* name : {"r1_log_backup_1.bak", "r2_log_backup_1.bak", "r3_log_backup_1.bak"}) {
    RunAgent({dir_.Path(), "add-log", "inst1", "db1", name, "1", "2", "3", "4"});
  }
  RunAgent({dir_.Path(), "set-ref", "r2_log_backup_1.bak", "2", "500"});
  RunAgent({dir_.Path(), "set-ref", "r3_log_backup_1.bak", "1", "5000"});
  // The collect file is made before the rows are marked, since it lists unswept logs only.
  ASSERT_FALSE(db_.GenerateCollectFileForSweep(Collect()).IsError());
  for (const char* name : {"r1_log_backup_1.bak", "r2_log_backup_1.bak", "r3_log_backup_1.bak"}) {
    int64_t marked = 0;
    ASSERT_FALSE(db_.Update("Logs", "Swept = 1", marked, "FileName = ?", SqlValues{std::string(name)})
                     .IsError());
  }
  int64_t deleted = 0;
  // r1 goes by the first clause, with a reference count of 0. r2 still has 2 references but goes
  // by the second, as 500 <= 1000. r3 stays, as it has 1 reference and 5000 > 1000.
  ASSERT_FALSE(db_.Delete(deleted,
                          "(Swept = 1 AND ReferenceCount = 0) OR (Swept = 1 AND ReferenceTime <= ?)",
                          SqlValues{int64_t{1000}})
                   .IsError());
  EXPECT_EQ(2, deleted);
  EXPECT_EQ((std::map<std::string, std::string>{{"r3_log_backup_1.bak", "swept=1 refcount=1"}}),
            AgentRows());
  // The records are written to the log and not returned, so the surviving row is looked for there.
  ASSERT_FALSE(db_.GetLogRecords("Swept = 1", 0xFFFFFFFFu).IsError());
  EXPECT_EQ(1u, LogCount("Info--: r3_log_backup_1.bak"));
  // The agent, a separate program, checks the file after both sides have written to it.
  EXPECT_EQ(std::vector<std::string>{"integrity ok"}, RunAgent({dir_.Path(), "check"}));
}

}  // namespace
