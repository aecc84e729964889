// Fixtures of the log-information store tests: a temporary folder, a manual
// clock that only the test moves, a tap on the log writer at detail level 2,
// a lock holder in another process (forked, or the SQL agent program), and
// helpers that step the clock while a thread waits on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/log_writer.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace sqltest {

class ClockFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits (real-time guarded) until a thread is parked on the clock.
  void AwaitParked(const std::string& what);
  // Advances the clock by step whenever a thread is parked, until done().
  void StepUntil(const std::function<bool()>& done, runtime::Duration step,
                 const std::string& what);
  size_t LogCount(const std::string& part) const { return tap_->Count(part); }
  std::string Path(const std::string& name) const { return dir_.Join(name); }

  runtime::ManualClock clock_;
  testsupport::TempDir dir_{"lmsql"};
  std::unique_ptr<LogWriterTap> tap_;

 private:
  int previousLevel_ = 0;
};

// Holds a classic write lock on a file from another process until Release.
class LockHolder {
 public:
  virtual ~LockHolder() = default;
  virtual void Hold(const std::string& lockPath) = 0;
  virtual void Release() = 0;
};

// A forked child of this test.
class ForkedHolder : public LockHolder {
 public:
  ~ForkedHolder() override;
  void Hold(const std::string& lockPath) override;
  void Release() override;

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // write end: closing it lets the child end
};

// lm-sim-sqlagent DIR hold-lock.
class AgentHolder : public LockHolder {
 public:
  void Hold(const std::string& lockPath) override;
  void Release() override;

 private:
  testsupport::ChildProcess agent_;
};

// Runs lm-sim-sqlagent with args; its stdout lines. Fails the test on a
// non-zero status.
std::vector<std::string> RunAgent(const std::vector<std::string>& args);

// True when another process can take a classic write lock on path now.
bool LockableFromOtherProcess(const std::string& path);

}  // namespace sqltest
