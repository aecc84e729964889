// IndexOpsTest: the archive job's site (ArchiveJobFixture) with a scripted
// index server serving "bs:db" for engine type 1 on this machine, the
// manual clock, and an archiver with the job's lent clients. Verbs run one
// index operation on a thread of its own while the test steps the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "archive/archiver.h"
#include "archive_fixture.h"
#include "runtime/clock.h"
#include "scripted_index_server.h"
#include "worker_clock.h"

namespace archivetest {

class IndexOpsTest : public ArchiveJobFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The job's archive request: database group "bs", database (field 14)
  // "db", index server this machine with engine type 1 (none: no engine
  // type listed).
  JobManager::ArchiveIndexParam JobRequest(bool withEngineType = true);
  // Runs op on a thread of its own until it returns, stepping the clock
  // while that thread waits on it (a second at a time, up to the wait's
  // deadline) and, with receiveStep, by receiveStep while it waits for an
  // answer no script holds, once a request of op has come; onStep runs
  // before each step.
  CZuError RunStep(const std::function<CZuError()>& op,
               std::chrono::seconds receiveStep = std::chrono::seconds(0),
               const std::function<void()>& onStep = nullptr);
  // Seconds of clock time since SetUp.
  int64_t Elapsed() const;
  // Seconds between the arrivals of consecutive requests.
  std::vector<int64_t> Gaps();
  // Journal entries of kind "pending-cause" holding code.
  size_t PendingCauses(long long jobId, const std::string& code);
  void SetIndexing(const std::string& name, const std::string& value);

  WorkerClock clock_;
  runtime::TimePoint start_;
  ScriptedIndexServer server_;
  std::atomic<bool> quit_{false};
  I2::Archiver archiver_;
};

}  // namespace archivetest
