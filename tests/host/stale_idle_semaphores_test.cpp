// The start-up's removal of idle semaphores whose host is gone: a host
// that has ended goes, also one its parent (the launcher that started it)
// has not yet reaped; a host that runs keeps its semaphore.
#include "stale_idle_semaphores.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_options.h"
#include "runtime/named_semaphore.h"

namespace {

constexpr char kSemaphoreService[] = "LogManager_1";

enum class HostState { kRunning, kEndedNotReaped, kEndedAndReaped };

class StaleIdleSemaphoresTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const std::string& name : names_) TxNamedSemaphore::Remove(name);
  }

  // A host process in the given state, and its idle semaphore made.
  std::string HostWithSemaphore(HostState state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (state == HostState::kRunning) ::pause();
      ::_exit(0);
    }
    if (state == HostState::kEndedAndReaped) {
      ::waitpid(pid, nullptr, 0);
    } else {
      children_.push_back(pid);
    }
    if (state == HostState::kEndedNotReaped) {
      // Ended: only its exit status waits for this parent.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    const std::string name = lmhost::DefaultIdleSemaphoreName(client_, kSemaphoreService, pid);
    TxNamedSemaphore made(name, 0, nullptr, false);
    names_.push_back(name);
    return name;
  }

  const std::string client_ = "stale" + std::to_string(::getpid());
  std::vector<pid_t> children_;
  std::vector<std::string> names_;
};

TEST_F(StaleIdleSemaphoresTest, RemovesThoseOfEndedHostsAlsoNotYetReapedAndKeepsRunningOnes) {
  struct Case {
    HostState state;
    bool removed;
  };
  const std::vector<Case> cases = {{HostState::kRunning, false},
                                   {HostState::kEndedNotReaped, true},
                                   {HostState::kEndedAndReaped, true}};
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(HostWithSemaphore(c.state));
  const std::vector<std::string> removed = lmhost::RemoveStaleIdleSemaphores(client_, kSemaphoreService);
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool gone = std::find(removed.begin(), removed.end(), names[i]) != removed.end();
    EXPECT_EQ(gone, cases[i].removed) << names[i];
  }
}

}  // namespace
