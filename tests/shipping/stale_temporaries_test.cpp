// The sweep of left-over temporaries on a folder of the test, with a manual
// clock: only hidden ".<name>.<pid>.<n>.part" and ".tmp" files go, those of
// a writer that has ended at once and the others once unchanged for longer
// than the receive time-out; age is read against the clock seam's wall
// time, and links are not followed.
#include "shipping/stale_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/clock.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

class StaleTemporariesTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::SetClock(&clock_); }
  void TearDown() override { runtime::SetClock(nullptr); }

  std::string At(const std::string& relative) const { return temp_.Join(relative); }
  // Makes the file, last changed age before the clock's wall time.
  void Make(const std::string& relative, std::chrono::system_clock::duration age) const {
    const std::string path = At(relative);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    Age(path, age);
  }
  void Age(const std::string& path, std::chrono::system_clock::duration age) const {
    const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (clock_.WallNow() - age).time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when.count() / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(when.count() % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // A name's writer part: this process, which runs.
  static std::string Live() { return std::to_string(::getpid()); }
  // The id of a process that has ended.
  static std::string Gone() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::to_string(child);
  }

  runtime::ManualClock clock_;
  testsupport::TempDir temp_{"lmstaletmp"};
};

TEST_F(StaleTemporariesTest, OnlyOldTemporariesOfTheServicesOwnFormsGo) {
  struct Case {
    const char* path;
    std::chrono::system_clock::duration age;
    bool removed;
  };
  const std::string young = "job/db/s1/n1/c1/.ActionLog_5.al." + Live() + ".4.part";
  const Case cases[] = {
      {"job/db/s1/n1/c1/.ActionLog_3.al.4711.2.part", std::chrono::hours(2), true},
      {"job/db/s1/n1/c1/.ActionLog_4.al.4711.3.part", seconds(1801), true},
      {young.c_str(), seconds(1799), false},
      {"job/db/s1/n1/c1/.ActionLog.812.0.tmp", std::chrono::hours(5), true},
      {"job/.collect_file.txt.812.1.tmp", std::chrono::hours(5), true},
      {"Temp/PendingPlayback/.3f2a.xml.812.7.tmp", std::chrono::hours(5), true},
      {".top.1.2.part", std::chrono::hours(5), true},
      {"job/db/s1/n1/c1/ActionLog_1.al", std::chrono::hours(5), false},
      {"job/db/s1/n1/c1/ActionLog_1.al.part", std::chrono::hours(5), false},
      {"job/.hidden", std::chrono::hours(5), false},
      {"job/.name.1.2.txt", std::chrono::hours(5), false},
      {"job/.name.x.2.tmp", std::chrono::hours(5), false},
      {"job/.name.1.tmp", std::chrono::hours(5), false},
      {"job/.1.2.tmp", std::chrono::hours(5), false},
      {"job/name.1.2.tmp", std::chrono::hours(5), false},
      {"registry.ini.tmp812_3", std::chrono::hours(5), false},
  };
  for (const Case& c : cases) Make(c.path, c.age);
  // A folder of a temporary's form, and a link to a folder outside.
  fs::create_directories(At("job/.dir.1.2.tmp"));
  Age(At("job/.dir.1.2.tmp"), std::chrono::hours(5));
  testsupport::TempDir outside("lmstaleout");
  const std::string outsideTemp = outside.Join(".ActionLog.9.9.tmp");
  std::ofstream(outsideTemp) << "x";
  Age(outsideTemp, std::chrono::hours(5));
  fs::create_directory_symlink(outside.Path(), At("job/link"));

  size_t expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(I2::RemoveStaleTemporaries(temp_.Path()), expected);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(At(c.path)), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(At("job/.dir.1.2.tmp")));
  EXPECT_TRUE(fs::exists(outsideTemp)) << "a link was followed";
}

TEST_F(StaleTemporariesTest, AgeIsTheClockSeamsWallTime) {
  const std::string part = "c1/.ActionLog_1.al." + Live() + ".2.part";
  Make(part, minutes(29));
  EXPECT_EQ(I2::RemoveStaleTemporaries(temp_.Path()), 0u);
  clock_.Advance(minutes(2));
  EXPECT_EQ(I2::RemoveStaleTemporaries(temp_.Path()), 1u);
  EXPECT_FALSE(fs::exists(At(part)));
}

// A crash leaves the temporaries of a writer that has ended: they go at the
// next start whatever their age; a running writer's stay until the limit.
TEST_F(StaleTemporariesTest, ATemporaryOfAWriterThatEndedGoesAtOnce) {
  const std::string gone = "job/.collect_file.txt." + Gone() + ".1.tmp";
  const std::string running = "job/.collect_file.txt." + Live() + ".1.tmp";
  Make(gone, seconds(1));
  Make(running, seconds(1));
  EXPECT_EQ(I2::RemoveStaleTemporaries(temp_.Path()), 1u);
  EXPECT_FALSE(fs::exists(At(gone)));
  EXPECT_TRUE(fs::exists(At(running)));
}

}  // namespace
