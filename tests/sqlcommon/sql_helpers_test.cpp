// SQL-agent helpers: kept and metadata names, LSN padding, time texts, and
// the lookups of the site (instance names, machine name, client ids).
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <memory>

#include "sitestore/site_store.h"
#include "sqlcommon/log_info_db.h"
#include "sqlcommon/sql_helpers.h"
#include "testsupport/site_fixture.h"

namespace {

// The kept name is the backup path plus ".txf". The metadata name replaces a trailing ".bak.txf",
// in either letter case, with ".xml" and leaves the rest of the path as it was.
TEST(SqlHelpersTest, KeptAndMetadataNames) {
  std::string kept, xml;
  ASSERT_FALSE(GetRestoreFileName("/a/db_log_backup_1.bak", kept).IsError());
  EXPECT_EQ("/a/db_log_backup_1.bak.txf", kept);
  // The cast is needed because 0x80070057 does not fit a positive int, while the error number is
  // compared as a signed one.
  EXPECT_EQ(static_cast<int>(0x80070057), FXErrorUtil::GetErrNo(GetRestoreFileName("", kept)));
  struct Case {
    const char* kept;
    const char* xml;  // null: refused
  } cases[] = {
      {"/a/db_log_backup_1.bak.txf", "/a/db_log_backup_1.xml"},
      {"/a/DB_LOG_BACKUP_1.BAK.txf", "/a/DB_LOG_BACKUP_1.xml"},
      {"/a/db_log_backup_1.log.txf", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    CZuError result = GetXMLFileNameFromRestoreFileName(c.kept, xml);
    if (c.xml == nullptr) {
      EXPECT_TRUE(result.IsError()) << c.kept;
    } else {
      ASSERT_FALSE(result.IsError()) << c.kept << ": " << result.AsString();
      EXPECT_EQ(c.xml, xml);
    }
  }
  CZuError noExt = GetXMLFileNameFromRestoreFileName("/a/db_log_backup_1.log.txf", xml);
  EXPECT_NE(std::string::npos, noExt.AsString().find("xmlFile does not have proper ext"));
}

TEST(SqlHelpersTest, PaddLSN) {
  // Zeros go on the left up to the width: "123" at width 5 becomes "00123". A width equal to the
  // length changes nothing, and a smaller one is refused instead of cutting digits off.
  struct Case {
    const char* in;
    size_t width;
    const char* out;  // null: refused
  } cases[] = {{"123", 5, "00123"}, {"123", 3, "123"}, {"123", 2, nullptr}, {"", 4, nullptr}};
  for (const Case& c : cases) {
    std::string out;
    CZuError result = PaddLSN(c.in, out, c.width);
    if (c.out == nullptr) {
      EXPECT_EQ(static_cast<int>(0x80070057), FXErrorUtil::GetErrNo(result)) << c.in;
    } else {
      EXPECT_FALSE(result.IsError());
      EXPECT_EQ(c.out, out);
    }
  }
}

TEST(SqlHelpersTest, TimeTextsInUtc) {
  const char* previous = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read the changed TZ; repeated after the restore so that later tests get
  // their own zone back.
  tzset();
  EXPECT_EQ("0 - 01/01/1970 12:00:00 AM", PRINT_TIMESTR(0));
  // One day plus 46800 s plus 5 s is 13:00:05 on January 2, shown on the 12-hour clock as 01:00:05
  // PM.
  EXPECT_EQ("01/02/1970 01:00:05 PM", GetTimeString(86400 + 13 * 3600 + 5));
  if (previous != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  std::string port;
  EXPECT_TRUE(GetDefaultSQLInstancePortNo("any", port));
  EXPECT_EQ("1433", port);
}

class SqlSiteLookupsTest : public testsupport::SiteFixture {
 protected:
  std::shared_ptr<SiteStore> Store() {
    std::shared_ptr<SiteStore> store;
    // EXPECT, since an ASSERT would need a function that returns void.
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    return store;
  }
};

TEST_F(SqlSiteLookupsTest, InstanceNamesAndClientIdsComeFromTheSite) {
  auto store = Store();
  ASSERT_FALSE(store->SetSqlInstance(7, "SQL2019").IsError());
  ASSERT_FALSE(store->SetClientId("node7", 42).IsError());
  std::string name;
  ASSERT_FALSE(GetSQLWexInstanceName(7, name).IsError());
  EXPECT_EQ("SQL2019", name);
  // Id 0 is refused with 1991, while a valid id the site does not know gives 1992.
  EXPECT_EQ(1991, FXErrorUtil::GetErrNo(GetSQLWexInstanceName(0, name)));
  std::string none;
  CZuError missing = GetSQLWexInstanceName(8, none);
  EXPECT_EQ(1992, FXErrorUtil::GetErrNo(missing));
  EXPECT_EQ(42u, GetClientId("node7"));
  // An unknown client is reported as id 0, not as an error.
  EXPECT_EQ(0u, GetClientId("unknown"));
}

TEST_F(SqlSiteLookupsTest, TheMachineNameOwnsTheLockFileOfEachStatement) {
  WriteSiteFile("registry.ini", "[]\nsPhysicalNodeName = node7\n");
  EXPECT_EQ("node7", GetCurrentMachineName());
  CLogInfoDB db(Root(), DB_LOCALITY_LOCAL);
  // Creating the schema runs under the file lock, which leaves the holder's name in
  // loginfo.db.lock.
  ASSERT_FALSE(db.CreateTablesSchema().IsError());
  std::ifstream in(Root() + "/loginfo.db.lock");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name is padded with spaces to 50 characters: 5 for "node7" and 45 blanks.
  EXPECT_EQ("node7" + std::string(45, ' '), content);
}

}  // namespace
