/*
 * Checks the logger by writing lines and reading the log files back from a temporary site folder,
 * and checks how an event gathers its arguments. The level, log name, size limit and version count
 * are shared by the whole process, so the fixture saves them before a test and restores them
 * afterwards. Lines are stamped from the manual clock, which makes their milliseconds predictable.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/site.h"
#include "runtime/ev_debug.h"
#include "runtime/ev_event.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Splits at runs of whitespace, so a message of several words yields several fields: "stamped 1"
// gives two.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool Digits(const std::string& text, size_t from, size_t count) {
  // Text that is too short yields false instead of being read past its end.
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test must come first, since the unsigned subtraction would wrap for a tail longer
  // than the text.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

class LoggerTest : public ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "lm_runtime_log_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and pattern then holds the real folder name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    PlatformSite::Set(root_, "client1");
    // The current settings have to be read before the two setters below change them.
    savedLevel_ = EvDebug::getDebugLevel();
    savedName_ = EvDebug::GetProcessLogName();
    savedBytes_ = EvDebug::GetMaxLogBytes();
    savedVersions_ = EvDebug::GetDefaultMaxVersions();
    EvDebug::SetProcessLogName("Test");
    EvDebug::SetDebugLevel(1);
  }

  void TearDown() override {
    EvDebug::SetDebugLevel(savedLevel_);
    EvDebug::SetProcessLogName(savedName_);
    EvDebug::SetMaxLogBytes(savedBytes_);
    // The setter is a member function, so a temporary default logger is used to reach the shared
    // version count.
    EvDebug().setDefaultMaxVersion(static_cast<int>(savedVersions_));
    PlatformSite::Set("", "");
    std::filesystem::remove_all(root_);
    ManualClockTest::TearDown();
  }

  // Version 0 is the file being written; rotated ones carry a suffix, so version 2 of Test ends in
  // "Test.log.2".
  std::string LogPath(const std::string& name, int version = 0) const {
    std::string path = root_ + "/machines/client1/logs/" + name + ".log";
    return version == 0 ? path : path + "." + std::to_string(version);
  }

  // A file that doesn't exist gives an empty list, not a failure.
  std::vector<std::string> Lines(const std::string& name, int version = 0) const {
    std::vector<std::string> lines;
    std::ifstream in(LogPath(name, version));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Searches the current file only, so a line that has been rotated away is not found.
  bool Contains(const std::string& name, const std::string& text) const {
    for (const std::string& line : Lines(name)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string root_;
  int savedLevel_ = 0;
  std::string savedName_;
  size_t savedBytes_ = 0;
  size_t savedVersions_ = 0;
};

TEST_F(LoggerTest, LinesAreWrittenOnlyUpToTheDebugLevel) {
  EvDebug log;
  struct Case {
    const char* text;
    std::function<void()> write;
    bool written;
  };
  // SetUp left the level at 1, so levels 0 and 1 are written and level 2 is dropped, whichever
  // overload is used. No text may occur inside another case's line, because the check is a plain
  // substring search.
  const std::vector<Case> cases = {
      {"error lower", [&] { log.error("error lower"); }, true},
      {"error upper", [&] { log.Error("", "error upper"); }, true},
      {"plain zero", [&] { log.Debug("", "plain zero"); }, true},
      {"debug zero", [&] { log.debug("debug zero"); }, true},
      {"lvl one", [&] { log.DebugLvl("", 1, "lvl one"); }, true},
      {"lvl two", [&] { log.DebugLvl("", 2, "lvl two"); }, false},
      {"debug two", [&] { log.debug(2, "debug two"); }, false},
      {"debugLvl one", [&] { log.debugLvl(1, "debugLvl one"); }, true},
      {"job two", [&] { log.DebugJob(2, "", 77, "job two"); }, false},
      {"[77] job one", [&] { log.DebugJob(1, "", 77, "job one"); }, true},
      {"[78] lvl job", [&] { log.DebugLvl("", 1, 78LL, "lvl job"); }, true},
  };
  for (const Case& c : cases) c.write();
  for (const Case& c : cases) EXPECT_EQ(Contains("Test", c.text), c.written) << c.text;

  // The function name is passed on only from level 2; at level 1 it becomes an empty string and
  // the line has no prefix.
  EXPECT_STREQ(EvDebug::FunctionText("void f()"), "");
  EvDebug::SetDebugLevel(2);
  EXPECT_STREQ(EvDebug::FunctionText("void f()"), "void f()");
  log.Debug(EvDebug::FunctionText("void f()"), "with function");
  EXPECT_TRUE(Contains("Test", "void f(): with function"));
}

TEST_F(LoggerTest, LineCarriesClockTimePidThreadAndJob) {
  // 1234 ms is one second and 234 ms, which gives the ".234" expected below as the manual calendar
  // starts on a whole second.
  clock_.Advance(1234ms);
  EvDebug log;
  log.setJobId(55);
  log.Debug("", "stamped %d", 1);
  std::vector<std::string> lines = Lines("Test");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> f = Fields(lines[0]);
  // Date, time, process id, thread, job, and the two words of the message make seven.
  ASSERT_EQ(f.size(), 7u) << lines[0];
  EXPECT_TRUE(Digits(f[0], 0, 4) && f[0][4] == '/' && Digits(f[0], 5, 2) && f[0][7] == '/' &&
              Digits(f[0], 8, 2) && f[0].size() == 10)
      << f[0];
  EXPECT_TRUE(Digits(f[1], 0, 2) && Digits(f[1], 3, 2) && Digits(f[1], 6, 2) && f[1].size() == 12)
      << f[1];
  EXPECT_EQ(f[1].substr(8), ".234");  // milliseconds from the clock
  EXPECT_EQ(f[2], std::to_string(getpid()));
  EXPECT_TRUE(Digits(f[3], 0, f[3].size())) << f[3];
  EXPECT_EQ(f[4], "[55]");
  EXPECT_EQ(f[5] + " " + f[6], "stamped 1");
}

TEST_F(LoggerTest, ThreadRedirectionSendsOnlyThatThreadsLinesToItsFile) {
  EvDebugFileInstance instance;
  EvDebug bound(&instance);
  EXPECT_FALSE(bound.IsInitialized());
  ASSERT_TRUE(bound.initialize(&instance, EvDebug::getLogId("archiveIndex"), 0, false, ""));
  EXPECT_TRUE(bound.IsInitialized());
  EXPECT_EQ(instance.path, LogPath("archiveIndex"));

  std::thread worker([&] {
    {
      // While this object lives, even a logger built without an instance writes to the instance's
      // file on this thread; the closing brace ends that before the next line is written.
      ThLvlEvDebugFileInstance redirect(&instance);
      EvDebug().Debug("", "from worker");
    }
    EvDebug().Debug("", "after redirect");
  });
  // May run before, during or after the worker's redirection; the checks hold in each case because
  // redirection is per thread.
  EvDebug().Debug("", "from main");
  worker.join();

  EXPECT_TRUE(Contains("archiveIndex", "from worker"));
  EXPECT_FALSE(Contains("archiveIndex", "from main"));
  EXPECT_FALSE(Contains("archiveIndex", "after redirect"));
  EXPECT_TRUE(Contains("Test", "from main"));
  EXPECT_TRUE(Contains("Test", "after redirect"));
  EXPECT_FALSE(Contains("Test", "from worker"));
}

TEST_F(LoggerTest, RotationKeepsTheConfiguredVersions) {
  EvDebug::SetMaxLogBytes(400);
  EvDebug log;
  log.setDefaultMaxVersion(2);
  EXPECT_EQ(EvDebug::GetDefaultMaxVersions(), 2u);
  // The message text alone is 36 bytes, so 60 lines need at least 2160, over five times the
  // 400-byte limit: enough to push the oldest lines out of the three files kept.
  for (int i = 0; i < 60; ++i) log.Debug("", "rotation line %02d padding padding end", i);

  EXPECT_TRUE(std::filesystem::exists(LogPath("Test", 1)));
  EXPECT_TRUE(std::filesystem::exists(LogPath("Test", 2)));
  EXPECT_FALSE(std::filesystem::exists(LogPath("Test", 3)));
  // Oldest to newest, the kept lines are one unbroken run ending at 59.
  std::vector<std::string> kept;
  // The highest version is the oldest, so this order restores the order of writing.
  for (int version : {2, 1, 0}) {
    for (const std::string& line : Lines("Test", version)) kept.push_back(line);
  }
  ASSERT_FALSE(kept.empty());
  const std::string marker = " rotation line ";
  // With 15 lines kept, for example, the run must start at 45 to end at 59; a lost or repeated
  // line at a file boundary breaks the count.
  int expected = 60 - static_cast<int>(kept.size());
  for (const std::string& line : kept) {
    size_t at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_TRUE(EndsWith(line, " padding padding end")) << line;
    EXPECT_EQ(std::stoi(line.substr(at + marker.size(), 2)), expected++) << line;
  }
}

TEST_F(LoggerTest, MaxVersionOfAnUninitialisedLoggerChangesNothing) {
  size_t before = EvDebug::GetDefaultMaxVersions();
  EvDebugFileInstance instance;
  EvDebug unbound(&instance);
  // The logger is bound to an instance that was never initialised, so the call must be ignored;
  // adding 4 makes sure that a change would show.
  unbound.setDefaultMaxVersion(static_cast<int>(before) + 4);
  EXPECT_EQ(EvDebug::GetDefaultMaxVersions(), before);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  const int kThreads = 8;
  const int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      EvDebug log;
      for (int j = 0; j < kLines; ++j)
        log.Debug("", "T%d L%d %s end", t, j, std::string(100, 'x').c_str());
    });
  }
  for (std::thread& w : writers) w.join();
  // Reads the current file only, so all 1600 lines must fit within the size limit in force.
  std::vector<std::string> lines = Lines("Test");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::vector<std::string> f = Fields(line);
    // No job is set, so the job field is absent and the message starts at index 4, after date,
    // time, process id and thread. A line broken into by another thread would change the field
    // count or one of the fields below.
    ASSERT_EQ(f.size(), 8u) << line;
    ASSERT_EQ(f[4][0], 'T') << line;
    ASSERT_EQ(f[5][0], 'L') << line;
    ASSERT_EQ(f[6], std::string(100, 'x')) << line;
    ASSERT_EQ(f[7], "end") << line;
  }
}

TEST_F(LoggerTest, EventCollectsArgumentsForTheNextMajorEvent) {
  EvEvent event;
  event << "first" << "second";
  // The second argument is the kind stored with the text, whereas << stores kTextArgument.
  event.addArgument("third", 3);
  ASSERT_EQ(event.arguments().size(), 3u);
  EXPECT_EQ(event.arguments()[0].kind, EvEvent::kTextArgument);
  EXPECT_EQ(event.arguments()[2].kind, 3);

  // Raising the event moves the collected arguments into its record and leaves the pending list
  // empty, so the next event doesn't inherit them. The log line shows the job in brackets and the
  // code as eight lowercase hex digits.
  event.MajorEvent(0x0E0000CE, 42, 0);
  EXPECT_TRUE(event.arguments().empty());
  ASSERT_EQ(event.raised().size(), 1u);
  EXPECT_EQ(event.raised()[0].eventCode, 0x0E0000CE);
  EXPECT_EQ(event.raised()[0].jobId, 42);
  EXPECT_EQ(event.raised()[0].arguments.size(), 3u);
  EXPECT_TRUE(Contains("Test", "[42] Major event [0x0e0000ce]"));
}
