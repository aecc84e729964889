// SiteChildren: the long-running children of one test (hosts, simulated
// peers), each with its stderr in <folder>/child<index>.err. Every wait is
// bounded by the guard given at construction, which only keeps a broken
// test from hanging. A child stays listed once it ended, so that its
// output can still be read. One owner thread; the destructor kills and
// reaps what still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/wait_until.h"

namespace testsupport {

class SiteChildren {
 public:
  explicit SiteChildren(std::chrono::milliseconds guard = kWaitGuard) : guard_(guard) {}

  // Where the children's stderr files go (the site's folder); set before
  // the first Start.
  void SetFolder(const std::string& folder) { folder_ = folder; }

  // Starts argv and, unless ready is empty, waits for its stdout line
  // starting with ready: its index, or -1 after adding a test failure (the
  // child is listed either way, as index Count() - 1).
  int Start(const std::vector<std::string>& argv, const std::string& ready);
  // Sends signal to child i unless it has ended already, and reaps it;
  // its exit status (or 128 + signal) in status. False after adding a test
  // failure when there is no child i or it does not end.
  bool Stop(int i, int signal, int* status = nullptr);
  // Waits for child i to end by itself and reaps it: its exit status, or
  // -1 after adding a test failure; every line of its stdout in lines.
  int Finish(int i, std::vector<std::string>& lines);
  // Ends (SIGTERM) every child still running, newest first.
  void StopAll();

  size_t Count() const { return children_.size(); }
  ChildProcess& Child(int i) { return *children_.at(static_cast<size_t>(i)); }
  // Started and not reaped yet.
  bool Running(int i) const;
  // The child's process id; -1 once it was reaped.
  pid_t Pid(int i) const { return children_.at(static_cast<size_t>(i))->Pid(); }
  std::string ErrPath(int i) const;
  // What child i wrote to stderr so far.
  std::string ErrText(int i) const;

 private:
  std::chrono::milliseconds guard_;
  std::string folder_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace testsupport
