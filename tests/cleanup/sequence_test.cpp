// The order of a request's passes, the retention helpers on the manual
// clock, and hostile trees: links out of the cache in every folder a pass
// walks, and a forced target "..".
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cleanup/cleanup_sequence.h"
#include "cleanup/retention.h"
#include "cleanup_fixture.h"

namespace cleanuptest {
namespace {


struct SequenceRow {
  const char* name;
  int64_t flags;
  std::function<void(CleanupFixture&)> arrange;
  std::vector<const char*> expected;  // lines in this order
  std::vector<const char*> absent;
};

void SomethingEverywhere(CleanupFixture& f) {
  f.Assign(kSetA, kDb1, "client1");
  f.MakeJob(kSetA, 100, kDb1);
  f.MakeDir(f.ReportDir(kSetA, "100"));
  f.MakeDir(f.MaintenanceEntry(kSetA) + "/m1");
  f.WriteFile(f.Cache("Temp/left"), "x");
}

const SequenceRow kSequenceRows[] = {
    {"FlagsZero", 0, SomethingEverywhere,
     {"Flag not received for Index Cache database cleanup.",
      "Flag not received for Index Cache log cleanup",
      "Flag not received for Index Cache report cleanup", "Database [" /* maintenance */,
      "Triggering clean-up for Temp Folder"},
     {"Starting Index DB Cleanup", "Logdirs found", "Action Report ["}},
    {"Flags0x98", 0x98, SomethingEverywhere,
     {"Flag received for Index Cache DB cleanup", "Starting Index DB Cleanup",
      "Flag received for Index Cache log cleanup", "Logdirs found in TxIdxLogs",
      "Flag received for Index Cache Report cleanup", "Action Report [", "Database [",
      "Triggering clean-up for Temp Folder"},
     {"Unable to do"}},
    {"FailingLogPassStopsTheRest", 0x98,
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client1");
       f.MakeDir(f.ReportDir(kSetA, "100"));
       f.WriteFile(f.Cache("Temp/left"), "x");
       f.Setting("CLEANUP_DB_DISABLE", 1);
       // The log directory cannot be listed: it is a file.
       f.WriteFile(f.Cache("JobLogs"), "x");
     },
     {"Database cleanup from Index cache is disabled", "Unable to do log cleanup. Error ["},
     {"Action Report [", "Triggering clean-up for Temp Folder"}},
};

class SequenceTest : public CleanupFixture, public ::testing::WithParamInterface<SequenceRow> {};

TEST_P(SequenceTest, RunsThePassesInOrder) {
  const SequenceRow& row = GetParam();
  row.arrange(*this);
  Request(row.flags);
  ASSERT_FALSE(Run([&](I2::IdxCleanup& w) {
                 I2::RunCleanupPasses(w, w.Log(), row.flags);
                 return CZuError::Success();
               }).IsError());
  size_t at = 0;
  for (const char* text : row.expected) {
    while (at < lines_.size() && lines_[at].text.find(text) == std::string::npos) ++at;
    ASSERT_LT(at, lines_.size()) << "missing or out of order: " << text << "\n" << Dump();
  }
  for (const char* text : row.absent) EXPECT_FALSE(Find(text).has_value()) << text << Dump();
}

INSTANTIATE_TEST_SUITE_P(Flags, SequenceTest, ::testing::ValuesIn(kSequenceRows),
                         [](const auto& info) { return std::string(info.param.name); });

using RetentionTest = CleanupFixture;

// The limit itself is not expired; one second later it is. Days past
// 24,855 do not wrap.
TEST_F(RetentionTest, LimitsToTheSecond) {
  const long long now = I2::CleanupNow();
  EXPECT_FALSE(HasRetentionDaysExpired(now - kDay, 1));
  EXPECT_TRUE(HasRetentionDaysExpired(now - kDay - 1, 1));
  EXPECT_FALSE(HasRetentionDaysExpired(now, 0));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(HasRetentionDaysExpired(now, 0));
  EXPECT_FALSE(HasRetentionDaysExpired(now - 30 * kDay, 30000));
  EXPECT_FALSE(HasCreationAndAccessTimeExpired(now - 10 * kDay, now, 7));
  EXPECT_FALSE(HasCreationAndAccessTimeExpired(now, now - 10 * kDay, 7));
  EXPECT_TRUE(HasCreationAndAccessTimeExpired(now - 10 * kDay, now - 8 * kDay, 7));
}

using HostileTest = CleanupFixture;

// A link to a folder outside the cache in every folder a pass walks, all
// passes run with everything old and unknown to the site: the links may
// go, what they point to stays.
TEST_F(HostileTest, LinksOutOfTheCacheAreNeverFollowed) {
  testsupport::TempDir outside("lmoutside");
  WriteFile(outside.Join("precious/" + kDb1 + "/.dbInfo"), "keep");
  WriteFile(outside.Join("precious/" + kSetA + "/JobCommit.xml"), "keep");
  const std::string target = outside.Join("precious");
  const std::vector<std::string> folders = {
      Cache("IdxDb/1"),          Cache("IdxDb/1/" + kSetA), Cache("JobLogs"),
      Cache("JobLogs/1"),        Cache("JobLogs/1/" + kSetA), Cache("JobLogs/1/" + kSetA + "/100"),
      Cache("Reports"),          Cache("Reports/2"),        ReportDir(kSetA, ""),
      Cache("Maintenance"),      Cache("Maintenance/2"),    Cache("Temp")};
  MakeDir(Cache("IdxDb/1/" + kSetA + "/" + kDb2));
  for (const std::string& folder : folders) {
    MakeDir(folder);
    const std::string link = folder + "/" + kSetB;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/100").c_str()), 0);
  }
  Setting("CLEANUP_TEMP_RETENTION_DAYS", 0);
  Setting("CLEANUP_REPORT_RETENTION_IN_DAYS", 0);
  Setting("CLEANUP_MAINTENANCE_DIR_RETENTION_IN_DAYS", 0);
  Advance(400);
  Target(kSetA, kSetA, 1);
  Request(0x98);
  Target(kSetA, kSetA, 1);
  ASSERT_FALSE(Run([&](I2::IdxCleanup& w) {
                 I2::RunCleanupPasses(w, w.Log(), 0x98);
                 return CZuError::Success();
               }).IsError());
  EXPECT_TRUE(Exists(outside.Join("precious/" + kDb1 + "/.dbInfo"))) << Dump();
  EXPECT_TRUE(Exists(outside.Join("precious/" + kSetA + "/JobCommit.xml"))) << Dump();
}

// A forced target ".." (or a path) names no backup set: nothing outside
// the cache changes, and nothing of the cache is forced.
TEST_F(HostileTest, ForcedTargetDotDotForcesNothing) {
  testsupport::TempDir outside("lmoutside");
  WriteFile(ReportDir(kSetA, "100/r"), "x");
  WriteFile(MaintenanceEntry(kSetA) + "/m1/x", "x");
  Assign(kSetA, kDb1, "client1");
  MakeJob(kSetA, 100, kDb1);
  for (const std::string name : {"..", "../..", "/"}) {
    Request(0x98);
    Target(name, name, 1);
    ASSERT_FALSE(Run([&](I2::IdxCleanup& w) {
                   I2::RunCleanupPasses(w, w.Log(), 0x98);
                   return CZuError::Success();
                 }).IsError());
  }
  EXPECT_TRUE(Exists(ReportDir(kSetA, "100/r"))) << Dump();
  EXPECT_TRUE(Exists(MaintenanceEntry(kSetA) + "/m1/x")) << Dump();
  EXPECT_TRUE(Exists(JobDir(kSetA, 100))) << Dump();
  EXPECT_TRUE(Exists(MachineDir())) << Dump();
  EXPECT_FALSE(Find("forced.").has_value()) << Dump();
}

}  // namespace
}  // namespace cleanuptest
