/*
 * Keeps a map entry for a directory only while someone waits for or holds its turn. Take counts
 * its caller in, then loops until the turn is free, the limit has passed or quit is asked. Give
 * frees the turn, drops the count and wakes the waiters. DirectoryTurn pairs the two calls for a
 * scope.
 */
#include "shipping/directory_turns.h"

#include <algorithm>
#include <chrono>

namespace I2 {

namespace {

// Clock time between two looks at the quit flag while a turn is awaited.
constexpr runtime::Duration kQuitPollSlice = std::chrono::seconds(1);

}  // namespace

DirectoryTurns& DirectoryTurns::Instance() {
  static DirectoryTurns* const turns = new DirectoryTurns();
  return *turns;
}

CZuError DirectoryTurns::Take(const std::string& dir, runtime::Duration limit,
                              const Utils::QuitFlagChecker_t& quit) {
  const runtime::TimePoint deadline = runtime::DeadlineAfter(limit);
  std::unique_lock<std::mutex> guard(lock_);
  // The reference stays valid through the waits: map nodes do not move, and this taker's count
  // keeps others from erasing the entry.
  Turn& turn = turns_[dir];
  ++turn.users;
  for (;;) {
    // Tested before quit and deadline, so a free turn is taken even with a limit of zero.
    if (!turn.held) {
      turn.held = true;
      return CZuError::Success();
    }
    const bool quitting = quit.ShouldQuit();
    if (quitting || runtime::GetClock().Now() >= deadline) {
      if (--turn.users == 0) turns_.erase(dir);
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s the turn of directory [%s]",
                                     quitting ? "Service shut down while waiting for"
                                              : "Timed out waiting for",
                                     dir.c_str());
    }
    // With 2.5 seconds left the waits last 1, 1 and 0.5 seconds, with quit checked between them.
    const runtime::TimePoint slice =
        std::min(deadline, runtime::DeadlineAfter(kQuitPollSlice));
    runtime::WaitUntil(guard, turnFree_, slice, [&turn] { return !turn.held; });
  }
}

void DirectoryTurns::Give(const std::string& dir) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = turns_.find(dir);
    if (it == turns_.end()) return;
    it->second.held = false;
    if (--it->second.users == 0) turns_.erase(it);
  }
  // One condition variable serves all directories, so waking a single thread could pick a waiter
  // for another directory.
  turnFree_.notify_all();
}

DirectoryTurn::~DirectoryTurn() {
  if (held_) DirectoryTurns::Instance().Give(dir_);
}

CZuError DirectoryTurn::Take(const std::string& dir, runtime::Duration limit,
                             const Utils::QuitFlagChecker_t& quit) {
  CZuError err = DirectoryTurns::Instance().Take(dir, limit, quit);
  if (err.IsError()) return err.Push(FX_HERE);
  dir_ = dir;
  held_ = true;
  return CZuError::Success();
}

}  // namespace I2
