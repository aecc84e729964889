// The SQL agent's files as lm-sim-sqlagent leaves them: each ".xml" is an
// agent metadata record the message library reads (or lacks the member
// asked for), a sized ".bak" repeats its bytes for the same name, the pair
// can come without loginfo.db, and a marker's time is set back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "sqlcommon_fixture.h"
#include "testsupport/temp_dir.h"

namespace {

using sqltest::RunAgent;

constexpr uint32_t kInfo = SQLWex::SQLDBBackupInfo::kTag;

// Yields an empty string when the file cannot be opened, so a missing file shows up as a failed
// size or parse check and not as an error here.
std::string ReadAgentFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SqlAgentFilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Join(name); }

  void AddLog(const std::string& db, const std::string& file,
              const std::vector<std::string>& options) {
    std::vector<std::string> args = {dir_.Path(), "add-log", "SQL1", db, file, "100", "200",
                                     "1700000000", "1700000060"};
    // The options follow the positional arguments, which are the same for each log apart from the
    // database and file names.
    args.insert(args.end(), options.begin(), options.end());
    RunAgent(args);
  }

  // The agent's record of a log, read back through the message library.
  SQLWex::SQLDBBackupMetadata Metadata(const std::string& xmlName) const {
    SQLWex::SQLDBBackupMetadata metadata;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
    // parse the test goes on with whatever was read.
    EXPECT_EQ(metadata.unserialize(ReadAgentFileText(Path(xmlName))), kWQXmlOk);
    return metadata;
  }

  testsupport::TempDir dir_{"lmsqlagent"};
};

TEST_F(SqlAgentFilesTest, MetadataReadsAsTheAgentsRecordWithTheMemberLeftOutAsked) {
  // Each row pairs the agent's spelling of a member with the numbers the message library finds it
  // by. The first row leaves nothing out and has ordinal 0, which skips the isSet check.
  const struct {
    const char* missing;  // --bad-xml, or "" for none
    uint32_t ordinal, index;
    uint32_t hash;
    bool text;
  } cases[] = {
      {"", 0, 0, 0, false},
      {"databaseName", 16, 37, 0x2e8c29, true},
      {"first_lsn", 11, 17, 0xf2cdb8, true},
      {"last_lsn", 12, 21, 0x082a9e, true},
      {"checkpoint_lsn", 13, 25, WQFieldNameHash("checkpointLSN"), true},
      {"full_bkup_lsn", 14, 29, WQFieldNameHash("fullBackupLSN"), true},
      {"databaseId", 38, 98, WQFieldNameHash("databaseId"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // The counter gives each case its own pair, from Sales_log_backup_1 to Sales_log_backup_7, so
    // no case reads the files of another.
    const std::string stem = "Sales_log_backup_" + std::to_string(++n);
    std::vector<std::string> options = {"--files-only", "--size", "1000"};
    if (*c.missing != '\0') options.insert(options.end(), {"--bad-xml", c.missing});
    AddLog("Sales", stem + ".bak", options);
    SQLWex::SQLDBBackupMetadata metadata = Metadata(stem + ".xml");
    // info is a reference obtained from metadata, so metadata is kept as a named local for as long
    // as info is used.
    WQMessageBase*& info = metadata.getObjectAccessor(
        true, false, 1, 1, SQLWex::SQLDBBackupMetadata::kTag, WQFieldNameHash("dbInfo"),
        SQLWex::SQLDBBackupInfo::kModule, SQLWex::SQLDBBackupInfo::kNumber);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(metadata
                  .getlistobject(2, 2, SQLWex::SQLDBBackupMetadata::kTag,
                                 WQFieldNameHash("fileInfos"), true)
                  .size(),
              2u);
    EXPECT_EQ(info->getstring(31, 85, kInfo, WQFieldNameHash("compressedSize")), "1000");
    EXPECT_EQ(info->getint64(99, kInfo, WQFieldNameHash("recoveryModel")), 1);
    // The field must be empty in the first_lsn case and filled in all the others, which shows that
    // leaving out one member does not take this one with it.
    EXPECT_EQ(info->getstring(11, 17, kInfo, 0xf2cdb8).empty(),
              std::string(c.missing) == "first_lsn");
    if (c.ordinal != 0) {
      // isSet tells a member that is absent from one that is present but empty, which its text
      // alone could not.
      EXPECT_FALSE(info->isSet(c.ordinal, kInfo, c.hash));
    }
    EXPECT_EQ(ReadAgentFileText(Path(stem + ".bak")).size(), 1000u);
  }
  // Checked after all seven runs, so a database made by any of them would be found.
  EXPECT_NE(::access(Path("loginfo.db").c_str(), F_OK), 0) << "--files-only adds no row";
  // The record must be left under its final name only, with no partial file beside it.
  EXPECT_NE(::access(Path("Sales_log_backup_1.xml.part").c_str(), F_OK), 0);
}

TEST_F(SqlAgentFilesTest, SizedBytesFollowTheNameAndMarkersAreAged) {
  testsupport::TempDir other("lmsqlagent2");
  AddLog("HR", "HR_log_backup_1.bak", {"--files-only", "--size", "70000"});
  AddLog("HR", "HR_log_backup_2.bak", {"--files-only", "--size", "70000"});
  // The name and size are the same as in the first call, but the directory and the four numbers
  // differ. Equal bytes therefore show that the content depends on none of those.
  RunAgent({other.Path(), "add-log", "SQL1", "HR", "HR_log_backup_1.bak", "1", "2", "3", "4",
            "--files-only", "--size", "70000"});
  const std::string first = ReadAgentFileText(Path("HR_log_backup_1.bak"));
  EXPECT_EQ(first, ReadAgentFileText(other.Join("HR_log_backup_1.bak")));
  // Same size but another name gives other bytes. This also rules out that the equal contents
  // above were both empty.
  EXPECT_NE(first, ReadAgentFileText(Path("HR_log_backup_2.bak")));

  RunAgent({dir_.Path(), "marker", "hr_1", "--age", "86400"});
  struct stat st {};
  ASSERT_EQ(::stat(Path("hr_1.rmf").c_str(), &st), 0);
  const long long age = static_cast<long long>(std::time(nullptr) - st.st_mtime);
  // The time of day moves on between the agent's run and this reading, which can only add to the
  // age, so 86400 is a firm lower bound. The 600 s above it leave room for a slow machine.
  EXPECT_GE(age, 86400);
  EXPECT_LT(age, 86400 + 600);
}

}  // namespace
