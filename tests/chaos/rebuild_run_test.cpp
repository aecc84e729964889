// The reading of the rebuild road's notes that tells a host kept busy by a
// rebuild whose index server is gone.
#include "rebuild_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using chaos::RebuildRun;

// The ids are unequal because the check tells processes apart by comparing them: kAsker is the
// index server that sent a request, kRestarted the one that runs after it.
constexpr pid_t kHost = 400;
constexpr pid_t kAsker = 500;
constexpr pid_t kRestarted = 501;

// The defaults describe a request that was sent and asked for two jobs, so a row spells out just
// what departs from that: {} for asked is a request of no jobs, and a false requested is one never
// sent.
RebuildRun Rebuild(const std::string& machine, pid_t host, pid_t server, bool complete,
                   std::vector<uint64_t> asked = {1001, 1003}, bool requested = true) {
  RebuildRun run;
  run.machine = machine;
  run.host = host;
  run.server = server;
  run.complete = complete;
  run.requested = requested;
  run.asked = std::move(asked);
  return run;
}

// Each request that reaches the host is a reconstruction of its own and
// takes the task over.
TEST(RebuildRunTest, OnlyTheLastRebuildOfTheHostLeftByAGoneServerKeepsItBusy) {
  struct Case {
    const char* what;
    std::vector<RebuildRun> runs;
    // 0 when no server runs, which matches no asker's id in the rows.
    pid_t serverNow;
    bool keeps;
  };
  // Runs stand in the order they happened, and the last one whose request was sent decides. In
  // "left by its server too" the server now is 502, neither 500 nor 501, so the later run is
  // abandoned as well. With kHost - 1 the run names host 399 while the check is asked about 400.
  const Case cases[] = {
      {"no rebuild", {}, kRestarted, false},
      {"answered as complete", {Rebuild("lm1", kHost, kAsker, true)}, kRestarted, false},
      {"not complete, its server still runs",
       {Rebuild("lm1", kHost, kAsker, false)},
       kAsker,
       false},
      {"not complete, its server killed and started again",
       {Rebuild("lm1", kHost, kAsker, false)},
       kRestarted,
       true},
      {"not complete, no server runs", {Rebuild("lm1", kHost, kAsker, false)}, 0, true},
      {"a later rebuild took the task over and completed",
       {Rebuild("lm1", kHost, kAsker, false), Rebuild("lm1", kHost, kRestarted, true)},
       kRestarted,
       false},
      {"a later request of no jobs ends the task",
       {Rebuild("lm1", kHost, kAsker, false), Rebuild("lm1", kHost, kRestarted, false, {})},
       kRestarted,
       false},
      {"a later rebuild whose request was never sent changes nothing",
       {Rebuild("lm1", kHost, kAsker, false),
        Rebuild("lm1", kHost, kRestarted, false, {}, false)},
       kRestarted,
       true},
      {"a later rebuild left by its server too",
       {Rebuild("lm1", kHost, kAsker, false), Rebuild("lm1", kHost, kRestarted, false)},
       kRestarted + 1,
       true},
      {"left in a host started again since",
       {Rebuild("lm1", kHost - 1, kAsker, false)},
       kRestarted,
       false},
      {"another machine's rebuild", {Rebuild("lm2", kHost, kAsker, false)}, kRestarted, false},
      {"a request of no jobs keeps no task",
       {Rebuild("lm1", kHost, kAsker, false, {})},
       kRestarted,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chaos::KeepsAbandonedRebuild(c.runs, "lm1", kHost, c.serverNow), c.keeps);
  }
}

}  // namespace
