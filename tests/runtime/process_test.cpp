#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "runtime/md_process.h"
#include "runtime/process.h"
#include "test_support.h"

TEST(ProcessTest, ReportsTheChildsExitCode) {
  struct Case {
    std::string path;
    std::string commandLine;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"/bin/true", "true", 0},
      {"/bin/false", "false", 1},
      {"/bin/sh", "\"/bin/sh\" -c \"exit 7\"", 7},
      {"/bin/sh", "sh -c \"kill -9 $$\"", 128 + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    TxProcess process;
    std::string message;
    ASSERT_NE(process.StartProcess(c.path, c.commandLine, message, TxProcess::kQuiet), 0)
        << message;
    int exitCode = -1;
    std::string error;
    ASSERT_TRUE(process.WaitForProcessToEnd(exitCode, error, -1)) << error;
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(process.GetProcessId(), -1);
  }
}

TEST(ProcessTest, SplitsCommandLinesWithoutAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"a \"b c\"  d", {"a", "b c", "d"}},
      {"\"x\\\"y\" $HOME;rm", {"x\"y", "$HOME;rm"}},
      {"\"\" tail", {"", "tail"}},
      {" \t ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TxProcess::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(ProcessTest, StartFailsForAMissingProgram) {
  TxProcess process;
  std::string message;
  EXPECT_EQ(process.StartProcess("/nonexistent/tool", "tool -x", message, 0), 0);
  EXPECT_NE(message.find("/nonexistent/tool"), std::string::npos);
  int exitCode = 0;
  std::string error;
  EXPECT_FALSE(process.WaitForProcessToEnd(exitCode, error, -1));
}

TEST(ProcessTest, ErrorBufferIsCutToItsSizeWithATerminatingNul) {
  TxProcess process;  // nothing started: the wait fails with a long text
  char buffer[16];
  std::memset(buffer, 'X', sizeof buffer);
  int exitCode = 0;
  EXPECT_FALSE(process.WaitForProcessToEnd(exitCode, buffer, 8, -1));
  EXPECT_STREQ(buffer, "No proc");
  for (size_t i = 8; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'X') << i;
}

// A process runs while it has not ended: this one does; a child that ended
// does not, reaped or not yet; ids that name no process do not.
TEST(ProcessTest, IsAliveOnlyForARunningProcess) {
  EXPECT_TRUE(MDProcess(::getpid()).isAlive());
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  const pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(reaped, &status, 0), reaped);
  // The zombie has ended once its state reads so; a bounded poll.
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = !MDProcess(zombie).isAlive();
    if (!ended) ::usleep(1000);
  }
  EXPECT_TRUE(ended) << "the zombie child to read as ended";
  EXPECT_FALSE(MDProcess(reaped).isAlive());
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
  for (int64_t id : {int64_t{0}, int64_t{-1}, int64_t{1} << 40})
    EXPECT_FALSE(MDProcess(id).isAlive()) << id;
}
