// The report and maintenance passes: one row per decision branch on a
// fresh site, with the retention limits to the second.
#include <functional>

#include "cleanup_fixture.h"

namespace cleanuptest {
namespace {

// Ages in the rows are in days, so one second is the fraction 1/kDay: 5 + kSecond means five days
// and one second, the smallest step past a five day limit.
constexpr double kSecond = 1.0 / kDay;

// Takes the place of the index server lookup in rows where the site store must fail. It leaves its
// output string alone and returns an SQLite error whose text the rows then look for in the log
// line.
CZuError Unreachable(const std::string&, const std::string&, std::string&) {
  return FXErrorUtil::ErrorSQLite(FX_HERE, 14, "unable to open database file");
}

// One decision of a pass. The reason is matched as a substring of the logged line, and removed
// drives the expected state, log level and presence on disk. The report test also reads gone,
// where only "set" has an effect; "entry" and "" both mean that the backup set's folder stays.
struct MaintenanceRow {
  const char* name;
  std::function<void(CleanupFixture&)> arrange;
  const char* reason;
  bool removed;
  const char* gone;  // what a removal takes: "entry" or "set"
};

// Each row sets up the site so that one condition decides. Rows that call Assign make the backup
// set known first, because a set the site does not know is removed whatever its age.
const MaintenanceRow kReportRows[] = {
    {"PastRetentionNotRunning",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.Setting("CLEANUP_REPORT_RETENTION_IN_DAYS", 5);
       f.MakeDir(f.ReportDir(kSetA, "100"));
       // Five days and one second against a limit of five days: expired. The next row, at five
       // days sharp, is kept, so the pair pins the comparison as strictly greater.
       f.SetAge(f.ReportDir(kSetA, "100"), 5 + kSecond);
     },
     "Job is not running and didnt meet retention", true, "entry"},
    {"ExactlyAtRetention",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.Setting("CLEANUP_REPORT_RETENTION_IN_DAYS", 5);
       f.MakeDir(f.ReportDir(kSetA, "100"));
       f.SetAge(f.ReportDir(kSetA, "100"), 5);
     },
     "is [Active] for reason []", false, ""},
    {"PastRetentionRunning",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       // The running job has the number of the report folder, 100. At nine days against a limit of
       // five the folder is past retention, so only the running job keeps it.
       f.Running(100);
       f.Setting("CLEANUP_REPORT_RETENTION_IN_DAYS", 5);
       f.MakeDir(f.ReportDir(kSetA, "100"));
       f.SetAge(f.ReportDir(kSetA, "100"), 9);
     },
     "Running Job.", false, ""},
    {"RetentionUnset",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.MakeDir(f.ReportDir(kSetA, "100"));
       // No retention setting is made here, and even 900 days do not remove the folder.
       f.SetAge(f.ReportDir(kSetA, "100"), 900);
     },
     "is [Active] for reason []", false, ""},
    {"BackupSetUnknown",
     [](CleanupFixture& f) { f.MakeDir(f.ReportDir(kSetA, "100")); },
     "Backupset is deleted from HubVane. Reason: ", true, "set"},
    {"SiteStoreUnreachable",
     [](CleanupFixture& f) {
       f.MakeDir(f.ReportDir(kSetA, "100"));
       // The set is not assigned here either, as in the row above, but now the lookup fails
       // instead of finding nothing. A failed lookup must keep the folder: taking it for an
       // unknown set would delete live data whenever the store is down.
       f.hooks_.indexServerLookup = Unreachable;
     },
     "unable to open database file", false, ""},
    {"Forced",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.MakeDir(f.ReportDir(kSetA, "100"));
       // The set is known, the folder is given no age and no retention is set, so the forced
       // target is the only ground for removal. It takes the whole folder of the set, not just
       // report 100.
       f.Target(kSetA, kSetA, 1);
     },
     "forced.", true, "set"},
};

// The same branches for the maintenance pass, which judges the entry of a backup set as a whole.
// Every removal here therefore takes the "entry", also for unknown and forced sets.
const MaintenanceRow kMaintenanceRows[] = {
    {"FolderPastRetention",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.Setting("CLEANUP_MAINTENANCE_DIR_RETENTION_IN_DAYS", 4);
       f.MakeDir(f.MaintenanceEntry(kSetA) + "/inner");
       // The age is set on the entry after "inner" has been made, since creating a child renews
       // the modification time of its parent folder.
       f.SetAge(f.MaintenanceEntry(kSetA), 4 + kSecond);
     },
     "Maintenance directory for backupset has past retention time", true, "entry"},
    {"FolderExactlyAtRetention",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.Setting("CLEANUP_MAINTENANCE_DIR_RETENTION_IN_DAYS", 4);
       f.MakeDir(f.MaintenanceEntry(kSetA));
       f.SetAge(f.MaintenanceEntry(kSetA), 4);
     },
     "is Active.", false, ""},
    {"OldPlainFile",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.Setting("CLEANUP_MAINTENANCE_DIR_RETENTION_IN_DAYS", 4);
       // A plain file stands where the set's folder would be. Forty days against a limit of four
       // still keep it: retention applies to folders here.
       f.WriteFile(f.MaintenanceEntry(kSetA), "x");
       f.SetAge(f.MaintenanceEntry(kSetA), 40);
     },
     "is Active.", false, ""},
    {"BackupSetUnknown",
     [](CleanupFixture& f) { f.MakeDir(f.MaintenanceEntry(kSetA) + "/inner"); },
     "Backupset is deleted from HubVane. Reason: ", true, "entry"},
    {"SiteStoreUnreachable",
     [](CleanupFixture& f) {
       f.MakeDir(f.MaintenanceEntry(kSetA));
       f.hooks_.indexServerLookup = Unreachable;
     },
     "unable to open database file", false, ""},
    {"Forced",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.MakeDir(f.MaintenanceEntry(kSetA) + "/inner");
       f.Target(kSetA, kSetA, 1);
     },
     "forced.", true, "entry"},
};

// Two classes over one row type, so that each pass can be instantiated with its own table.
class ReportPassTest : public CleanupFixture, public ::testing::WithParamInterface<MaintenanceRow> {};
class MaintenancePassTest : public CleanupFixture, public ::testing::WithParamInterface<MaintenanceRow> {};

TEST_P(ReportPassTest, DecidesTheReportFolder) {
  const MaintenanceRow& row = GetParam();
  row.arrange(*this);
  ASSERT_FALSE(RunReport().IsError()) << Dump();
  // The folder "100" under the set is reported as [set:100]. The text stops before the state so
  // that the line is found for both outcomes.
  const auto line = Find("Action Report [" + kSetA + ":100] is [");
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_NE(line->text.find(row.reason), std::string::npos) << Dump();
  EXPECT_NE(line->text.find(row.removed ? "[Cleaned]" : "[Active]"), std::string::npos);
  // Removals are logged at level 0, kept folders at level 3.
  EXPECT_EQ(line->level, row.removed ? 0 : 3);
  EXPECT_EQ(Exists(ReportDir(kSetA, "100")), !row.removed) << Dump();
  // Removing one expired report leaves the set's folder in place, even when it is then empty; only
  // "set" rows expect it to be gone.
  EXPECT_EQ(Exists(ReportDir(kSetA, "")), std::string(row.gone) != "set") << Dump();
}

TEST_P(MaintenancePassTest, DecidesTheMaintenanceEntry) {
  const MaintenanceRow& row = GetParam();
  row.arrange(*this);
  ASSERT_FALSE(RunMaintenance().IsError()) << Dump();
  const auto line = Find("Database [" + kSetA + "] is ");
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_NE(line->text.find(row.reason), std::string::npos) << Dump();
  // A kept entry has two levels: 3 when the line gives a reason, 5 for the plain "is Active."
  // line. A removed one is at level 0.
  EXPECT_EQ(line->level, row.removed ? 0 : (line->text.find("for reason") != std::string::npos
                                                ? 3 : 5)) << Dump();
  // A removed folder goes with everything in it.
  EXPECT_EQ(Exists(MaintenanceEntry(kSetA)), !row.removed) << Dump();
}

// The row names become test names, so they must be unique within a table and hold only letters,
// digits and underscores. Both tables may use "Forced", as the suites differ.
INSTANTIATE_TEST_SUITE_P(Branches, ReportPassTest, ::testing::ValuesIn(kReportRows),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Branches, MaintenancePassTest, ::testing::ValuesIn(kMaintenanceRows),
                         [](const auto& info) { return std::string(info.param.name); });

using ReportMaintenanceCases = CleanupFixture;

// A forced target narrows the removals to its own backup set: the other
// set's reports and maintenance entries stay while the site knows it.
TEST_F(ReportMaintenanceCases, ForcedTargetKeepsOtherSets) {
  // Makes the second set known to the site. Without this its folders would go as those of an
  // unknown set, and the test would say nothing about the target.
  Assign(kSetB, kDb2, "client1");
  MakeDir(ReportDir(kSetA, "100"));
  MakeDir(ReportDir(kSetB, "200"));
  MakeDir(MaintenanceEntry(kSetA));
  MakeDir(MaintenanceEntry(kSetB));
  Target(kSetA, kSetA, 1);
  ASSERT_FALSE(RunReport().IsError());
  ASSERT_FALSE(RunMaintenance().IsError());
  EXPECT_FALSE(Exists(ReportDir(kSetA, ""))) << Dump();
  EXPECT_FALSE(Exists(MaintenanceEntry(kSetA))) << Dump();
  EXPECT_TRUE(Exists(ReportDir(kSetB, "200"))) << Dump();
  EXPECT_TRUE(Exists(MaintenanceEntry(kSetB))) << Dump();
}

// Folders outside the collector's layout (no installation folder) are no
// report or maintenance items: kept, and never taken for a backup set.
TEST_F(ReportMaintenanceCases, FoldersOutsideTheLayoutAreKept) {
  // The set is not assigned, so if either path were taken for a backup set's folder, the pass
  // would delete it as unknown.
  MakeDir(Cache("Reports/" + kSetA + "/100/r"));
  MakeDir(Cache("Maintenance/" + kSetA + "/m1"));
  ASSERT_FALSE(RunReport().IsError());
  ASSERT_FALSE(RunMaintenance().IsError());
  EXPECT_TRUE(Exists(Cache("Reports/" + kSetA + "/100/r"))) << Dump();
  EXPECT_TRUE(Exists(Cache("Maintenance/" + kSetA + "/m1"))) << Dump();
  EXPECT_TRUE(Find("for reason [This is not a job directory].").has_value()) << Dump();
  EXPECT_FALSE(Find("Cleaned").has_value()) << Dump();
}

// A second report of a removed backup set reads as already gone.
TEST_F(ReportMaintenanceCases, ReportsOfARemovedSetReadAsGone) {
  // The set is unknown, so handling report 100 removes the whole set folder, and 101 with it. The
  // pass still comes to 101 and has to report it without an error.
  MakeDir(ReportDir(kSetA, "100"));
  MakeDir(ReportDir(kSetA, "101"));
  ASSERT_FALSE(RunReport().IsError());
  EXPECT_TRUE(Find(":101] is [Cleaned] for reason [Backupset path was deleted already.]")
                  .has_value()) << Dump();
}

}  // namespace
}  // namespace cleanuptest
