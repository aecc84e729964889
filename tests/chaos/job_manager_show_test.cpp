// How the chaos run reads the job manager's view from lm-sim-jobmgr show,
// on lines as it prints them, and which unfinished jobs a running host
// still holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_manager_show.h"

namespace {

constexpr pid_t kKilledHost = 31546;
constexpr pid_t kIdleHost = 4242;

std::string Header(uint64_t job, bool finished) {
  return "job " + std::to_string(job) + " client=lm1 backupset=bs quit=0 finished=" +
         (finished ? "1" : "0") + " reference-time=0";
}

std::string Control(uint64_t job, pid_t pid) {
  return "  " + std::to_string(job) +
         " register job-control client host=cs flags=1 platform=2 client=lm1 values=1,1,1"
         " verbose=0" +
         (pid == 0 ? std::string() : " pid=" + std::to_string(pid));
}

std::string Backup(uint64_t job) {
  return "  " + std::to_string(job) + " register backup-job client host=cs attempt=1 platform=2"
         " flag=0 pid=" + std::to_string(kIdleHost);
}

std::vector<uint64_t> Jobs(const std::vector<chaos::UnfinishedJob>& jobs) {
  std::vector<uint64_t> ids;
  for (const chaos::UnfinishedJob& job : jobs) ids.push_back(job.job);
  return ids;
}

TEST(JobManagerShowTest, OnlyARegistrationOfARunningHostHoldsAnUnfinishedJob) {
  const struct {
    std::string name;
    std::vector<std::string> lines;
    std::vector<uint64_t> unfinished, held;
  } rows[] = {
      {"its host killed mid-archive",
       {Header(1013, false), Backup(1013), Control(1013, kKilledHost),
        "  1013 backup-reference 1798104400"},
       {1013}, {}},
      {"registered by the idle host", {Header(7, false), Control(7, kIdleHost)}, {7}, {7}},
      {"registered, then finished", {Header(7, true), Control(7, kIdleHost), "  7 finished "},
       {}, {}},
      {"no control registration", {Header(7, false), Backup(7)}, {}, {}},
      // The last registration counts: a run again in the idle host after a
      // killed one holds the job; one killed after it does not.
      {"run again in the idle host",
       {Header(7, false), Control(7, kKilledHost), Header(8, false), Header(7, false),
        Control(7, kIdleHost)},
       {7}, {7}},
      {"run again in a host killed since",
       {Header(7, false), Control(7, kIdleHost), Control(7, kKilledHost)}, {7}, {}},
      {"a registration naming no process is held",
       {Header(7, false), Control(7, 0)}, {7}, {7}},
      // A job shown again after another job's entries is one job.
      {"shown twice",
       {Header(40157, false), Control(40157, kIdleHost), Header(40158, true),
        Header(40157, false), "  40157 backup-reference 1811929245"},
       {40157}, {40157}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const chaos::JobManagerView view = chaos::JobManagerViewOf(row.lines);
    EXPECT_EQ(Jobs(view.registeredUnfinished), row.unfinished);
    EXPECT_EQ(Jobs(chaos::HeldBy(view, {1, kIdleHost})), row.held);
  }
}

TEST(JobManagerShowTest, OnlyReservationsNotReleasedAreHeld) {
  const chaos::JobManagerView view =
      chaos::JobManagerViewOf({Header(40168, false), "reservation 36 job=40168 taken=1 released=1",
                               "reservation 37 job=40172 taken=1 released=0"});
  EXPECT_EQ(view.heldReservations,
            std::vector<std::string>{"reservation 37 job=40172 taken=1 released=0"});
}

}  // namespace
