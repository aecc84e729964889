/*
 * Starts one child program at a time with posix_spawn, waits for its end and sends it signals. A
 * positive pid_ means a child is held: Spawn sets it, and Forget clears it once the child is
 * reaped or found not to be waitable. Starting another is refused until then. A pidfd, where
 * available, lets a wait with a deadline wake as soon as the child ends.
 */
#include "runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "runtime/clock.h"

extern char** environ;

namespace {

// Longest real pause between two checks when the child cannot be polled.
constexpr runtime::Duration kPollPause = std::chrono::milliseconds(10);

std::string Errno(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// A normal exit gives its own code, a death by signal 128 plus the signal number: exit(3) gives 3,
// SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TxProcess::~TxProcess() {
  if (pid_ > 0) {
    // Reaps a child that has already ended, so no zombie stays. WNOHANG keeps the destructor from
    // blocking; a child still running is left to run.
    int status = 0;
    (void)waitpid(pid_, &status, WNOHANG);
  }
  Forget();
}

void TxProcess::Forget() {
  if (pidFd_ >= 0) ::close(pidFd_);
  pidFd_ = -1;
  // Once a child is reaped its pid may be reused, so Signal must no longer reach it.
  pid_ = -1;
}

// Splits on spaces and tabs outside double quotes. Quotes may begin mid-argument, and a backslash
// escapes a quote only inside them. The input a "b c" "" gives three arguments: a, b c and an
// empty one. An unclosed quote runs to the end.
std::vector<std::string> TxProcess::SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  bool quoted = false;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    char c = commandLine[i];
    if (quoted) {
      if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        current += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
    } else {
      // Set even for a bare quote, which is how "" yields an empty argument.
      inArg = true;
      if (c == '"') {
        quoted = true;
      } else {
        current += c;
      }
    }
  }
  if (inArg) args.push_back(current);
  return args;
}

int TxProcess::StartProcess(const std::string& path, const std::string& commandLine,
                            std::string& message, int flags) {
  std::vector<std::string> argv = SplitCommandLine(commandLine);
  if (argv.empty()) argv.push_back(path);
  return Spawn(path, argv, message, flags);
}

int TxProcess::StartProcess(const std::vector<std::string>& argv, std::string& message,
                            int flags) {
  return Spawn(argv.empty() ? std::string() : argv[0], argv, message, flags);
}

int TxProcess::Spawn(const std::string& path, const std::vector<std::string>& argv,
                     std::string& message, int flags) {
  if (pid_ > 0) {
    message = "A process is already running [" + std::to_string(pid_) + "]";
    return 0;
  }
  if (path.empty() || argv.empty()) {
    message = "No program to start";
    return 0;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if ((flags & kQuiet) != 0) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    message = Errno(("Failed to start [" + path + "]").c_str(), rc);
    return 0;
  }
  pid_ = pid;
  // On failure this is -1, and WaitForProcessToEnd falls back to short pauses.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return 1;
}

// Fills exitCode and returns true once the child is reaped. A negative timeout blocks in waitpid;
// otherwise waitpid only looks, and the waiting happens in poll. After a timeout the child is
// still held, so the call can be repeated.
bool TxProcess::WaitForProcessToEnd(int& exitCode, std::string& error, int timeout) {
  if (pid_ <= 0) {
    error = "No process has been started";
    return false;
  }
  runtime::TimePoint deadline = timeout < 0
                                    ? runtime::kNoDeadline
                                    : runtime::DeadlineAfter(std::chrono::seconds(timeout));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, deadline == runtime::kNoDeadline ? 0 : WNOHANG);
    if (r == pid_) {
      exitCode = ExitCodeOf(status);
      Forget();
      return true;
    }
    if (r < 0) {
      int err = errno;
      if (err == EINTR) continue;
      error = Errno(("Failed to wait for process [" + std::to_string(pid_) + "]").c_str(), err);
      // The child can no longer be waited for, so holding on to it would block later starts.
      if (err == ECHILD) Forget();
      return false;
    }
    runtime::Duration slice = runtime::ExternalWaitSlice(deadline);
    if (slice <= runtime::Duration::zero()) {
      error = "Timed out after " + std::to_string(timeout) + " seconds waiting for process [" +
              std::to_string(pid_) + "]";
      return false;
    }
    if (pidFd_ < 0) slice = std::min(slice, kPollPause);
    // Rounded up, since a slice of 0.4 ms cut to 0 would make the loop spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    int pollMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
    if (pidFd_ >= 0) {
      struct pollfd pfd = {pidFd_, POLLIN, 0};
      (void)::poll(&pfd, 1, pollMs);
    } else {
      (void)::poll(nullptr, 0, pollMs);
    }
  }
}

bool TxProcess::Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }
