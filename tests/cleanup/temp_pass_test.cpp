// The temporary folder pass: markers, restore vectors, aged leftovers, the
// service's own entries and symbolic links.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "cleanup_fixture.h"

namespace cleanuptest {
namespace {

// One second as a fraction of a day, the unit of SetAge.
constexpr double kTempSecond = 1.0 / kDay;

// Only builds the path of an entry in the temporary folder; the rows create the file or folder
// themselves.
std::string Temp(const CleanupFixture& f, const std::string& name) {
  return f.Cache("Temp/" + name);
}

// The id of a child process that has ended and been reaped.
pid_t ReapedChild() {
  // The child leaves through _exit, so it neither runs the exit handlers of the test program nor
  // flushes its copied output buffers a second time.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The id is usable only after waitpid: until it is reaped, an ended child remains in the process
  // table and still looks alive to a check by signal.
  return pid;
}

// One entry of the temporary folder and its fate. The row returns the path because some names,
// such as those made from process ids, are known only at run time.
struct TempPassRow {
  const char* name;
  std::function<std::string(CleanupFixture&)> arrange;  // the entry's path
  const char* reason;  // nullptr: skipped
};

const TempPassRow kTempPassRows[] = {
    {"MarkerOfAReapedChild",
     [](CleanupFixture& f) {
       // Neither an age nor a retention is set, so the ended process alone has to be the ground
       // for removal.
       const std::string path = Temp(f, std::to_string(ReapedChild()) + ".pid");
       f.WriteFile(path, "");
       return path;
     },
     "Process is not alive"},
    {"MarkerOfALiveProcess",
     [](CleanupFixture& f) {
       // The test's own process id is certain to be alive. Thirty days against a limit of one
       // would remove any ordinary entry, so the living process is what keeps this one.
       const std::string path = Temp(f, std::to_string(::getpid()) + ".pid");
       f.MakeDir(path);
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
       f.SetAge(path, 30);
       return path;
     },
     nullptr},
    {"RestoreVectorOfARunningJob",
     [](CleanupFixture& f) {
       // The job number matches the name 77.rv. The entry is far past retention, and only the
       // running job protects it; the next row drops the job and the same name goes.
       f.Running(77);
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
       const std::string path = Temp(f, "77.rv");
       f.WriteFile(path, "x");
       f.SetAge(path, 30);
       return path;
     },
     nullptr},
    {"RestoreVectorOfAnEndedJob",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
       const std::string path = Temp(f, "77.rv");
       f.WriteFile(path, "x");
       // One second past the one day limit, while ExactlyAtRetention shows that an age equal to
       // the limit is kept.
       f.SetAge(path, 1 + kTempSecond);
       return path;
     },
     "Folder met default retention"},
    {"ExactlyAtRetention",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 7);
       const std::string path = Temp(f, "left");
       f.MakeDir(path + "/inner");
       // Set after "inner" is made, because creating it would renew the folder's own modification
       // time.
       f.SetAge(path, 7);
       return path;
     },
     nullptr},
    {"TwoDaysOldNormally",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 7);
       const std::string path = Temp(f, "left");
       f.MakeDir(path + "/inner");
       f.SetAge(path, 2);
       return path;
     },
     nullptr},
    {"TwoDaysOldInEmergency",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 7);
       // The forced target is the only difference from the row before. It puts the pass into
       // emergency mode, where two days are enough for removal although the setting says seven.
       f.Target(kSetA, kDb1, 1);
       const std::string path = Temp(f, "left");
       f.MakeDir(path + "/inner");
       f.SetAge(path, 2);
       return path;
     },
     "Folder met emergency cleanup retention "},
    {"ProcessLocksInEmergency",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
       // This row and the three after it are 30 days old, with a limit of one day and emergency
       // mode on. Both age rules would remove them, so the entry's name alone must protect it.
       f.Target(kSetA, kDb1, 1);
       const std::string path = Temp(f, "IdxProcLocks");
       f.MakeDir(path + "/LogManager");
       f.SetAge(path, 30);
       return path;
     },
     nullptr},
    {"PendingPlaybackInEmergency",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
       f.Target(kSetA, kDb1, 1);
       const std::string path = Temp(f, "PendingPlayback");
       // The folder is given content, as an entry in use would have, and has to survive with it.
       f.WriteFile(path + "/pending", "x");
       f.SetAge(path, 30);
       return path;
     },
     nullptr},
    {"HeldJobCommitsInEmergency",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
       f.Target(kSetA, kDb1, 1);
       const std::string path = Temp(f, "HeldJobCommits");
       f.WriteFile(path + "/0000000000000001.held", "x");
       f.SetAge(path, 30);
       return path;
     },
     nullptr},
    {"HeldJobLogsInEmergency",
     [](CleanupFixture& f) {
       f.Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
       f.Target(kSetA, kDb1, 1);
       const std::string path = Temp(f, "HeldJobLogs");
       f.WriteFile(path + "/0000000000000001.held", "x");
       f.SetAge(path, 30);
       return path;
     },
     nullptr},
};

class TempPassTest : public CleanupFixture, public ::testing::WithParamInterface<TempPassRow> {};

// Each entry must leave exactly one of two traces, a skip line or a removal line with its reason,
// and the disk must agree with it.
TEST_P(TempPassTest, DecidesTheEntry) {
  const TempPassRow& row = GetParam();
  const std::string path = row.arrange(*this);
  ASSERT_FALSE(RunTemp().IsError()) << Dump();
  if (row.reason == nullptr) {
    const auto line = Find("Skipped cleaned up for path [" + path + "].");
    ASSERT_TRUE(line.has_value()) << Dump();
    EXPECT_EQ(line->level, 3);
    EXPECT_TRUE(Exists(path));
    return;
  }
  // The closing bracket directly after the reason makes this an exact match, so the trailing space
  // in the emergency reason counts.
  const auto line = Find("Cleaned up path [" + path + "]. Reason:[" + row.reason + "]");
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_EQ(line->level, 3);
  EXPECT_FALSE(Exists(path));
}

INSTANTIATE_TEST_SUITE_P(Branches, TempPassTest, ::testing::ValuesIn(kTempPassRows),
                         [](const auto& info) { return std::string(info.param.name); });

using TempPassCases = CleanupFixture;

// A link to a folder outside the cache goes as a link; what it points to
// stays whole.
TEST_F(TempPassCases, LinkIsRemovedAsALink) {
  testsupport::TempDir outside("lmoutside");
  WriteFile(outside.Join("precious/file"), "keep");
  MakeDir(Cache("Temp"));
  const std::string link = Temp(*this, "link");
  ASSERT_EQ(::symlink(outside.Join("precious").c_str(), link.c_str()), 0);
  Setting("CLEANUP_TEMP_RETENTION_DAYS", 1);
  // Thirty days against a limit of one makes the link due for removal, so the test reaches the
  // deletion itself.
  SetAge(link, 30);
  ASSERT_FALSE(RunTemp().IsError());
  EXPECT_FALSE(Exists(link)) << Dump();
  EXPECT_TRUE(Exists(outside.Join("precious/file")));
}

// An empty temporary folder: nothing asked, nothing logged.
TEST_F(TempPassCases, EmptyFolderSaysNothing) {
  MakeDir(Cache("Temp"));
  ASSERT_FALSE(RunTemp().IsError());
  // Holds for the whole captured log, so even a start or summary line from this pass would fail
  // the test.
  EXPECT_TRUE(lines_.empty()) << Dump();
}

}  // namespace
}  // namespace cleanuptest
