// ChildProcess: one child program of a test (a host, a simulated peer). Its stdout is read line by line
// through a pipe; its stderr goes to a file. Every wait takes a real-time
// limit that only keeps a broken test from hanging. The destructor kills
// and reaps a child still running. A child that ended by a signal (a test
// killed it) has the named semaphores it made removed once it is reaped
// (RemoveShmLeftBy). One owner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path. False (with the reason in error) when it
  // could not be started. A child given "--site DIR --client NAME" on a site
  // with an authority gets machine NAME's credentials first when it has none
  // (GiveMachineCredentials), as lm-site add-machine would issue them.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrPath,
             std::string& error);

  // Reads stdout until a line starting with prefix (returned in line).
  // False at end of output or when limit passes first.
  bool WaitForLine(const std::string& prefix, std::string& line, std::chrono::milliseconds limit);
  // Waits for the child to end: its exit status, or 128 + signal. False
  // when it still runs after limit.
  bool WaitForExit(int& status, std::chrono::milliseconds limit);
  // Every stdout line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }

  pid_t Pid() const { return pid_; }

 private:
  // Reads what stdout has until limit; false when limit passed with no
  // complete line and no end of output.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;           // read end of the child's stdout
  bool outEnded_ = false;  // the child closed its stdout
  std::string partial_;    // bytes after the last complete line
  std::vector<std::string> lines_;
  size_t consumed_ = 0;  // lines already handed out by WaitForLine
};

}  // namespace testsupport
