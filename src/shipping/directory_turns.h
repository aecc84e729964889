// DirectoryTurns: one turn per stream directory of the index cache. Whoever
// hands files of a directory to the index server (a file receipt once its
// file is in place, the retry of pending playbacks) holds the directory's
// turn for that hand-off only, never across a transfer, so the files of one
// directory go out one hand-off after another.
//
// Ownership and threads: one process-wide table (Instance), never
// destroyed; any thread. A taken turn belongs to its taker until Give.
// Lock order: the table's lock is a leaf (waits release it through the
// clock seam).
// Failures: Take gives error 22 when the limit passed or the quit checker
// says quit before the turn was free; nothing is held then.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "runtime/clock.h"

namespace I2 {

class DirectoryTurns {
 public:
  static DirectoryTurns& Instance();

  // Waits, at most limit of clock time and while quit does not ask to stop,
  // until dir's turn is free, and takes it.
  [[nodiscard]] CZuError Take(const std::string& dir, runtime::Duration limit,
                              const Utils::QuitFlagChecker_t& quit);
  // Gives back a turn taken by Take.
  void Give(const std::string& dir);

 private:
  struct Turn {
    bool held = false;
    size_t users = 0;  // takers waiting or holding
  };
  std::mutex lock_;  // guards turns_
  std::condition_variable turnFree_;
  std::map<std::string, Turn> turns_;
};

// Holds a directory's turn for one scope once Take succeeded.
class DirectoryTurn {
 public:
  DirectoryTurn() = default;
  ~DirectoryTurn();
  DirectoryTurn(const DirectoryTurn&) = delete;
  DirectoryTurn& operator=(const DirectoryTurn&) = delete;

  [[nodiscard]] CZuError Take(const std::string& dir, runtime::Duration limit,
                              const Utils::QuitFlagChecker_t& quit);

 private:
  std::string dir_;
  bool held_ = false;
};

}  // namespace I2
