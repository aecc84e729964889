// TxProcess: starts one child program and waits for it to end.
//
// Programs are started directly (no shell), so arguments are passed as
// given. Wait limits run on the process clock. One object controls at most
// one running child at a time; it is used by one thread at a time. The
// destructor reaps a child that has already ended; a running one is left to
// run.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

class TxProcess {
 public:
  // flags of StartProcess: the child's stdout and stderr go to /dev/null.
  static constexpr int kQuiet = 1;

  TxProcess() = default;
  ~TxProcess();
  TxProcess(const TxProcess&) = delete;
  TxProcess& operator=(const TxProcess&) = delete;

  // Runs the program at path with the arguments of commandLine, which starts
  // with the program's own name (its argv[0]). Arguments are split at blanks and
  // tabs; double quotes group an argument ("a b" is one) and \" inside
  // quotes is a quote. Non-zero when the program started; 0 with message
  // set otherwise.
  int StartProcess(const std::string& path, const std::string& commandLine,
                   std::string& message, int flags);
  // Same with the arguments already split; argv[0] is the program's path.
  int StartProcess(const std::vector<std::string>& argv, std::string& message, int flags);

  // Waits up to timeout seconds of clock time (-1: no limit) for the child
  // to end and stores its exit status (128 + signal when a signal ended
  // it). False with error set when no child was started, the wait failed
  // or the limit ran out (the child is then still running).
  bool WaitForProcessToEnd(int& exitCode, std::string& error, int timeout);

  // The same, with the error text copied into errorBuffer when the wait
  // fails: at most size characters, with a NUL at position size - 1.
  bool WaitForProcessToEnd(int& exitCode, char* errorBuffer, int size, int timeout) {
    std::string error;
    bool ok = WaitForProcessToEnd(exitCode, error, timeout);
    if (!ok && errorBuffer != nullptr && size >= 1) {
      size_t n = std::min(error.size(), static_cast<size_t>(size));
      std::memcpy(errorBuffer, error.data(), n);
      if (n < static_cast<size_t>(size)) errorBuffer[n] = '\0';
      errorBuffer[size - 1] = '\0';
    }
    return ok;
  }

  // The running child's process id, or -1.
  int GetProcessId() const { return pid_; }
  // Sends signal to the running child; false when there is none or the
  // signal could not be sent.
  bool Signal(int signal);

  // Splits a command line as StartProcess does.
  static std::vector<std::string> SplitCommandLine(const std::string& commandLine);

 private:
  int Spawn(const std::string& path, const std::vector<std::string>& argv, std::string& message,
            int flags);
  void Forget();

  int pid_ = -1;
  int pidFd_ = -1;  // pollable handle of the child, when the kernel has one
};
