// The database pass: one row per decision branch on a fresh site, and the
// index directory's other folders.
#include <sys/time.h>

#include <cerrno>
#include <functional>

#include "cleanup_fixture.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"

namespace cleanuptest {
namespace {

std::string IndexDir(const CleanupFixture& f) { return f.Cache("IdxDb/1"); }
// Only folders under kSetA come from here; a test that needs kSetB builds its path from IndexDir.
std::string DbDir(const CleanupFixture& f, const std::string& db = kDb1) {
  return IndexDir(f) + "/" + kSetA + "/" + db;
}

// A database folder with its properties file, the database time daysAgo.
void Database(CleanupFixture& f, double daysAgo, const std::string& db = kDb1) {
  Indexing::DbProps props;
  // The clock is the runtime's, which Advance is there to move, not the system's, so ages written
  // here agree with what the pass measures.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          runtime::GetClock().WallNow().time_since_epoch())
                          .count();
  // The product is taken in double and cast afterwards, so 0.5 gives half of kDay; casting daysAgo
  // first would give 0 and lose the within-retention case.
  props.setint64(1, 1, now - static_cast<int64_t>(daysAgo * kDay), Indexing::DbProps::kTag,
                 0x64d587);
  std::string xml;
  (void)props.serialize(xml, false);
  f.WriteFile(DbDir(f, db) + "/.dbInfo", xml);
}

struct Row {
  const char* name;
  std::function<void(CleanupFixture&)> arrange;
  const char* reason;  // nullptr: no decision line
  // Also tells the test whether the folder must be gone. It is not compared when reason is null,
  // so the 0 in that row has no meaning.
  int level;           // -1 removed, 3 kept
};

const Row kRows[] = {
    {"ServedHere",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       // Thirty days old and still kept: for a database assigned to client1, age alone does not
       // remove it.
       Database(f, 30);
     },
     "Active Database.", 3},
    {"ServedElsewhereExpired",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client2");
       f.Setting("CLEANUP_TEMP_DB_DAYS", 1);
       // Two days against a retention of one is expired; the next row's half day is not.
       Database(f, 2);
     },
     "Temporary Database and Retention time for this Database expired.", -1},
    {"ServedElsewhereWithinRetention",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client2");
       f.Setting("CLEANUP_TEMP_DB_DAYS", 1);
       Database(f, 0.5);
     },
     "Temporary Database but Retention time is not expired.", 3},
    {"ServedElsewhereWithoutProperties",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client2");
       // A folder with no .dbInfo goes at once, with no retention set. The next row differs only
       // in having a file that does not parse, and that one is kept.
       f.MakeDir(DbDir(f));
     },
     "dbinfo file missing.", -1},
    {"UnreadableProperties",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client2");
       f.WriteFile(DbDir(f) + "/.dbInfo", "not xml");
     },
     "Unreadable properties", 3},
    {"NoServerKnownOldProperties",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_DB_DAYS", 1);
       Database(f, 0);
       // The database time inside the file is now, so only the file's own age, 3 days against a
       // retention of 1, can make this row expire.
       f.SetAge(DbDir(f) + "/.dbInfo", 3);
     },
     "Temporary Database and Retention time for this Database expired.", -1},
    {"SiteStoreUnreachable",
     [](CleanupFixture& f) {
       Database(f, 300);
       // The lookup fails rather than finding no server. At 300 days the database would be an easy
       // removal if the two were confused, so the row expects it kept, with the error's text as
       // the reason.
       f.hooks_.indexServerLookup = [](const std::string&, const std::string&, std::string&) {
         return FXErrorUtil::ErrorSQLite(FX_HERE, 14, "unable to open database file");
       };
     },
     "unable to open database file", 3},
    {"PrunedServedHere",
     [](CleanupFixture& f) {
       // Assigned to client1 as in ServedHere, yet removed at two days: the _Pruned suffix makes
       // it temporary despite its server.
       f.Assign(kSetA, kDb1 + "_Pruned", "client1");
       Database(f, 2, kDb1 + "_Pruned");
     },
     "Temporary Database and Retention time for this Database expired.", -1},
    {"Reconstruction",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client2");
       Database(f, 300);
       // The task is keyed as set:database. Without it this database, served elsewhere and 300
       // days old, would be due for removal; with it the pass leaves the folder and logs no
       // decision.
       f.hooks_.reconTaskExists = [](const std::string& key) { return key == kSetA + ":" + kDb1; };
     },
     nullptr, 0},
    {"Forced",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       Database(f, 0);
       // Served here and brand new, so nothing but the forced target can remove it.
       f.Target(kSetA, kDb1, 1);
     },
     "forced.", -1},
};

class DbPassTest : public CleanupFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(DbPassTest, DecidesTheDatabase) {
  const Row& row = GetParam();
  row.arrange(*this);
  ASSERT_FALSE(RunDb().IsError()) << Dump();
  // Each row arranges a single database, so the first decision line found is the one to check.
  const auto line = Find("] for reason [");
  if (row.reason == nullptr) {
    EXPECT_FALSE(line.has_value()) << Dump();
    EXPECT_TRUE(Exists(IndexDir(*this) + "/" + kSetA)) << Dump();
    return;
  }
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_NE(line->text.find(row.reason), std::string::npos) << Dump();
  EXPECT_EQ(line->level, row.level) << Dump();
  const bool removed = row.level == -1;
  EXPECT_NE(line->text.find(removed ? "[Cleaned]" : "[Active]"), std::string::npos) << Dump();
  // The backup-set folder goes with its last database.
  EXPECT_EQ(Exists(IndexDir(*this) + "/" + kSetA), !removed) << Dump();
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Branches, DbPassTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

using DbPassCases = CleanupFixture;

// Folders that are no backup set: removed unless a recent copy of one.
TEST_F(DbPassCases, UnknownFoldersGoUnlessARecentCopy) {
  Setting("CLEANUP_TEMP_DB_DAYS", 1);
  MakeDir(IndexDir(*this) + "/abc/x");
  MakeDir(IndexDir(*this) + "/Temp/keep");
  // The content is not valid properties, so a copy is judged by the age of this file: fresh here,
  // two days against a retention of one for the .old folder below, and no file at all in .empty,
  // which goes too.
  WriteFile(IndexDir(*this) + "/" + kSetA + ".copy/" + kDb1 + "/.dbInfo", "x");
  WriteFile(IndexDir(*this) + "/" + kSetB + ".old/" + kDb1 + "/.dbInfo", "x");
  SetAge(IndexDir(*this) + "/" + kSetB + ".old/" + kDb1 + "/.dbInfo", 2);
  MakeDir(IndexDir(*this) + "/" + kSetB + ".empty");
  ASSERT_FALSE(RunDb().IsError());
  EXPECT_FALSE(Exists(IndexDir(*this) + "/abc")) << Dump();
  EXPECT_TRUE(Exists(IndexDir(*this) + "/Temp/keep"));
  EXPECT_TRUE(Exists(IndexDir(*this) + "/" + kSetA + ".copy")) << Dump();
  EXPECT_FALSE(Exists(IndexDir(*this) + "/" + kSetB + ".old")) << Dump();
  EXPECT_FALSE(Exists(IndexDir(*this) + "/" + kSetB + ".empty")) << Dump();
  EXPECT_TRUE(Find("No Dbs found in TxIdxDB").has_value()) << Dump();
}

// A failed index-directory lookup gives "": nothing is listed or removed,
// and the pass fails rather than walk the working directory.
TEST_F(DbPassCases, EmptyOrRelativeIndexDirectoryIsRefused) {
  // "." can be listed, so its failure shows that the path is refused for being relative, not
  // because a listing failed.
  for (const std::string dir : {"", "IdxDb/1", "."}) {
    lines_.clear();
    CZuError err = Run([&](I2::IdxCleanup& w) { return w.doDbCleanup(dir); });
    EXPECT_TRUE(err.IsError()) << dir;
    EXPECT_FALSE(Find("Starting Index DB Cleanup").has_value()) << Dump();
  }
}

// The switch keeps everything and asks nothing.
TEST_F(DbPassCases, DisabledPassTouchesNothing) {
  MakeDir(IndexDir(*this) + "/abc");
  Setting("CLEANUP_DB_DISABLE", 1);
  ASSERT_FALSE(RunDb().IsError());
  ASSERT_EQ(lines_.size(), 1u) << Dump();
  // The same folder is removed when the pass is enabled, as the unknown-folders test shows.
  EXPECT_TRUE(Exists(IndexDir(*this) + "/abc"));
}

// The examined databases and their properties reach the action-log pass
// of the same request: a checkpoint recorded in the properties decides.
TEST_F(DbPassCases, PropertiesFeedTheCheckpointTest) {
  Assign(kSetA, kDb1, "client1");
  IndexCheckpoint(kSetA, kDb1, 5000, "app-guid");
  // Job time 4000 lies before the checkpoint at 5000, so its logs can go; job 2 at 6000 lies after
  // it and must stay.
  MakeJob(kSetA, 1, kDb1, 0, "app-guid", true, 4000);
  MakeJob(kSetA, 2, kDb1, 0, "app-guid", true, 6000);
  // Both the clock and the directory ages must pass the 7 days kept on the index server. SetAge
  // alone is not enough: the log pass keeps a directory aged 8 days when the clock has moved only
  // 6.
  Advance(8);
  SetAge(JobDir(kSetA, 1), 8);
  SetAge(JobDir(kSetA, 2), 8);
  ASSERT_FALSE(RunDbThenLog().IsError());
  EXPECT_FALSE(Exists(JobDir(kSetA, 1))) << Dump();
  EXPECT_TRUE(Exists(JobDir(kSetA, 2))) << Dump();
  EXPECT_TRUE(Find(":1] is [Cleaned] for reason [index is check pointed]").has_value()) << Dump();
}


// A backup-set folder that cannot be listed is kept whole, its databases
// with it, and says why; so is a recent-copy folder that cannot be listed.
TEST_F(DbPassCases, UnlistableFoldersAreKeptWithTheError) {
  // Served elsewhere and 30 days old, the database would be removed if its folder could be listed.
  Assign(kSetA, kDb1, "client2");
  Database(*this, 30);
  WriteFile(IndexDir(*this) + "/" + kSetB + ".copy/" + kDb1 + "/.dbInfo", "x");
  FailListing(IndexDir(*this) + "/" + kSetA, EMFILE);
  ASSERT_FALSE(RunDb().IsError());
  EXPECT_TRUE(Exists(DbDir(*this))) << Dump();
  const auto line = Find("Backup set folder [" + IndexDir(*this) + "/" + kSetA +
                         "] is kept for reason [");
  ASSERT_TRUE(line.has_value()) << Dump();
  // Here -1 goes with a kept folder; the table's reading of -1 as removed holds for decision lines
  // only.
  EXPECT_EQ(line->level, -1);
  EXPECT_NE(line->text.find(std::to_string(EMFILE)), std::string::npos) << Dump();
  EXPECT_FALSE(Find("is [Cleaned]").has_value()) << Dump();

  // Drops the first run's lines so that the searches below see only the second run.
  lines_.clear();
  FailListing(IndexDir(*this) + "/" + kSetB + ".copy", EIO);
  ASSERT_FALSE(RunDb().IsError());
  // The copy is recent and would stay in any case; the reason line checked next is what shows that
  // the failed listing was noticed.
  EXPECT_TRUE(Exists(IndexDir(*this) + "/" + kSetB + ".copy")) << Dump();
  EXPECT_TRUE(Find("Unknown folder [" + IndexDir(*this) + "/" + kSetB +
                   ".copy] is kept for reason [").has_value())
      << Dump();
}

// The properties file's times are printed as 32-bit values.
TEST_F(DbPassCases, PropertiesFileTimesArePrintedAs32BitValues) {
  Database(*this, 30);
  const std::string props = DbDir(*this) + "/.dbInfo";
  // utimes takes the access time first, then the modification time. Each is 2^32 plus a small
  // number, so cutting to 32 bits leaves 100 and 200. It must run after Database, since writing
  // the file sets its times again.
  const timeval times[2] = {{(int64_t{1} << 32) + 100, 0}, {(int64_t{1} << 32) + 200, 0}};
  ASSERT_EQ(::utimes(props.c_str(), times), 0);
  ASSERT_FALSE(RunDb().IsError());
  // The search stops at ctime because utimes cannot set that one; its value is whatever the system
  // gave.
  const auto line = Find("File [" + props + "], ctime[");
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_NE(line->text.find("mtime[200] atime[100]"), std::string::npos) << Dump();
}

}  // namespace
}  // namespace cleanuptest
