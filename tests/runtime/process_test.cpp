#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// The state letter of pid's main thread ('\0' once it cannot be read).
char MainThreadState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

// Polls until done() holds; false when kHangGuard passed first.
bool PollUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// A process whose main thread has ended still runs while another of its
// threads does (a killed host's threads end one by one, and its files and
// locks stay held until the last): its main thread reads as a zombie.
TEST(ProcessTest, IsAliveWhileAThreadOutlivesTheMainThread) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    pthread_t waiter;
    auto waitForGate = [](void* fd) -> void* {
      char byte;
      (void)::read(static_cast<int>(reinterpret_cast<intptr_t>(fd)), &byte, 1);
      ::_exit(0);
    };
    if (::pthread_create(&waiter, nullptr, waitForGate,
                         reinterpret_cast<void*>(static_cast<intptr_t>(gate[0]))) != 0)
      ::_exit(1);
    // The main thread alone ends, with nothing unwound or run at exit.
    ::syscall(SYS_exit, 0);
  }
  ::close(gate[0]);
  EXPECT_TRUE(PollUntil([&] { return MainThreadState(child) == 'Z'; }))
      << "the child's main thread to end";
  EXPECT_TRUE(MDProcess(child).isAlive());
  ::close(gate[1]);  // its last thread ends
  const bool ended = PollUntil([&] { return !MDProcess(child).isAlive(); });
  EXPECT_TRUE(ended) << "the child to read as ended once its last thread ended";
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
