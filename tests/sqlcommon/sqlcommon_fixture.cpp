/*
 * Runs the store tests on a clock they move themselves and takes file locks from other processes.
 * The fixture installs its clock, log level and log tap before each test and removes them
 * afterwards; its helpers move time only while a thread is parked. Both lock holders return from
 * Hold once the other process has confirmed the lock, so a test can rely on it being held.
 * Separate processes are needed because classic fcntl locks belong to a process and never conflict
 * within one.
 */
#include "sqlcommon_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "runtime/ev_debug.h"
#include "testsupport/wait_until.h"

namespace sqltest {

void ClockFixture::SetUp() {
  runtime::SetClock(&clock_);
  previousLevel_ = EvDebug::getDebugLevel();
  EvDebug::SetDebugLevel(2);
  tap_ = std::make_unique<LogWriterTap>();
}

void ClockFixture::TearDown() {
  // Undoes SetUp in reverse; the clock must be uninstalled before clock_ is destroyed with the
  // fixture.
  tap_.reset();
  EvDebug::SetDebugLevel(previousLevel_);
  runtime::SetClock(nullptr);
}

void ClockFixture::AwaitParked(const std::string& what) {
  ASSERT_TRUE(clock_.WaitForWaiters(1, testsupport::kWaitGuard))
      << "gave up waiting for a thread parked on the clock: " << what;
}

void ClockFixture::StepUntil(const std::function<bool()>& done, runtime::Duration step,
                             const std::string& what) {
  // done() is asked before each step, and time stands still while no thread is parked, so a busy
  // thread does not miss a deadline it has yet to set.
  testsupport::WaitUntil(
      [&] {
        if (done()) return true;
        if (clock_.Waiters() > 0) clock_.Advance(step);
        return false;
      },
      testsupport::kWaitGuard, what);
}

namespace {

bool TryClassicLock(int fd) {
  // Zeroed start and length make the lock cover the whole file.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  // F_SETLK fails at once on a conflict instead of waiting.
  return ::fcntl(fd, F_SETLK, &request) == 0;
}

}  // namespace

ForkedHolder::~ForkedHolder() { Release(); }

void ForkedHolder::Hold(const std::string& lockPath) {
  // The child reports over locked and then blocks reading release, so it keeps its lock until the
  // parent closes the write end.
  int locked[2], release[2];
  ASSERT_EQ(0, ::pipe(locked));
  ASSERT_EQ(0, ::pipe(release));
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    char ok = (fd >= 0 && TryClassicLock(fd)) ? 'L' : 'F';
    (void)!::write(locked[1], &ok, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  release_ = release[1];
  char answer = 0;
  // A child that died without answering gives end of file, so the read returns 0 and the assertion
  // fails instead of hanging.
  ASSERT_EQ(1, ::read(locked[0], &answer, 1));
  ::close(locked[0]);
  ASSERT_EQ('L', answer) << "the forked holder could not lock " << lockPath;
}

void ForkedHolder::Release() {
  // Makes a second call harmless, such as the destructor's after an explicit Release.
  if (pid_ <= 0) return;
  ::close(release_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void AgentHolder::Hold(const std::string& lockPath) {
  std::string dir = lockPath.substr(0, lockPath.rfind('/'));
  std::string error;
  ASSERT_TRUE(agent_.Start({LM_SIM_SQLAGENT_PROGRAM, dir, "hold-lock"}, dir + "/agent.err", error))
      << error;
  std::string line;
  ASSERT_TRUE(agent_.WaitForLine("locked", line, testsupport::kWaitGuard))
      << "lm-sim-sqlagent did not report holding the lock";
}

void AgentHolder::Release() {
  if (agent_.Pid() <= 0) return;
  ::kill(agent_.Pid(), SIGTERM);
  std::string line;
  ASSERT_TRUE(agent_.WaitForLine("released", line, testsupport::kWaitGuard))
      << "lm-sim-sqlagent did not report releasing the lock";
  int status = -1;
  ASSERT_TRUE(agent_.WaitForExit(status, testsupport::kWaitGuard));
  EXPECT_EQ(0, status);
}

std::vector<std::string> RunAgent(const std::vector<std::string>& args) {
  testsupport::ChildProcess agent;
  std::vector<std::string> argv{LM_SIM_SQLAGENT_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  if (!agent.Start(argv, "/dev/null", error)) {
    ADD_FAILURE() << "lm-sim-sqlagent did not start: " << error;
    return {};
  }
  int status = -1;
  if (!agent.WaitForExit(status, testsupport::kWaitGuard)) {
    ADD_FAILURE() << "lm-sim-sqlagent did not end";
    return {};
  }
  std::string line;
  // Collects output still in the pipe after the exit, until 100 ms pass without another line.
  while (agent.WaitForLine("", line, std::chrono::milliseconds(100))) {
  }
  EXPECT_EQ(0, status) << "lm-sim-sqlagent " << args.at(1) << " failed";
  return agent.Lines();
}

bool LockableFromOtherProcess(const std::string& path) {
  // The probe must be another process: here the lock would not conflict with our own, and closing
  // the descriptor would drop the locks we hold on the file.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Without O_CREAT a missing file counts as not lockable and is not created by the probe.
    int fd = ::open(path.c_str(), O_RDWR);
    ::_exit(fd >= 0 && TryClassicLock(fd) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sqltest
