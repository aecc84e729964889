/*
 * Runs a background thread that alternates between a pass over the due directories and a timed
 * wait. Start loads the records before the thread exists, so the first pass already sees them.
 * Stop sets stopping_, wakes the wait and joins; lock_ guards only the flag and the checker, never
 * the work of a pass.
 */
#include "shipping/pending_playback_retry.h"

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "common/logging.h"
#include "shipping/directory_turns.h"
#include "shipping/pending_playbacks.h"
#include "shipping/playback_handoff.h"

namespace I2 {

namespace {

// Clock time a pass waits for a directory's turn: a receipt holds it only
// for its hand-off.
constexpr runtime::Duration kTurnWait = std::chrono::seconds(1800);

}  // namespace

PendingPlaybackRetry& PendingPlaybackRetry::Instance() {
  static PendingPlaybackRetry* const instance = new PendingPlaybackRetry();
  return *instance;
}

CZuError PendingPlaybackRetry::Start(Utils::QuitFlagChecker_t quit, int intervalSecs) {
  // A thread object that is still joinable must not be assigned to, as that ends the process; Stop
  // joins an earlier one first.
  Stop();
  Utils::DbgLogger log;
  CZuError err = PendingPlaybacks::Instance().Load();
  // Not fatal: the thread still starts and serves the records made from now on.
  if (err.IsError())
    LM_LOG(log, -1, "Failed to read pending playbacks, err [%s]", err.AsString().c_str());
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = false;
    quit_ = quit;
  }
  try {
    thread_ = std::thread(&PendingPlaybackRetry::Run, this, quit,
                          runtime::Duration(std::chrono::seconds(intervalSecs)));
  } catch (const std::system_error& e) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot start the retry of pending playbacks: %s",
                                   e.what());
  }
  return CZuError::Success();
}

void PendingPlaybackRetry::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under lock_, so the change cannot fall between the waiting thread's test and its sleep
    // and be missed.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Utils::QuitFlagChecker_t PendingPlaybackRetry::Quit() {
  std::lock_guard<std::mutex> guard(lock_);
  return quit_;
}

void PendingPlaybackRetry::Pass(const Utils::QuitFlagChecker_t& quit) {
  Utils::DbgLogger log;
  for (const std::string& dir : PendingPlaybacks::Instance().DirectoriesDue()) {
    if (quit.ShouldQuit()) return;
    DirectoryTurn turn;
    CZuError err = turn.Take(dir, kTurnWait, quit);
    if (!err.IsError()) err = PlayDueFiles(dir, "", quit);
    // One directory's failure does not keep the others from their turn.
    if (err.IsError()) LM_LOG(log, 2, "%s", err.AsString().c_str());
  }
}

void PendingPlaybackRetry::Run(Utils::QuitFlagChecker_t quit, runtime::Duration interval) {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_ && !quit.ShouldQuit()) {
    // Unlocked for the pass, so that Stop and Quit need not wait for its hand-offs.
    guard.unlock();
    Pass(quit);
    guard.lock();
    runtime::WaitUntil(guard, wake_, runtime::DeadlineAfter(interval),
                       [this] { return stopping_; });
  }
}

}  // namespace I2
