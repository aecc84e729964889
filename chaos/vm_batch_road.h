// VmBatchRoad: now and then a virtual-machine backup and its batch
// archive. The backup's child jobs (one to three, each a machine of its
// own database group) run on the proxy machine: lm-sim-backup streams each
// into the log manager of a machine drawn from the run's seed and records
// the child's remote file cache there; then the job manager asks that log
// manager to archive the children that backed up in one batch
// (lm-sim-jobmgr batch), whose answers are kept for the invariants. A batch
// cut before its acknowledgement (its host down or killed meanwhile) is
// asked again for the children it has not answered, up to three attempts
// in all, as the job manager runs a cut phase again.
//
// Threads: Run blocks on the caller's thread until stop is set (no batch
// begins after stop); Batches is read only after Run returned. Failures: a
// program that cannot be started or does not end within its limit counts
// as a child that did not back up or a batch attempt that was cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backup_road.h"
#include "chaos_site.h"

namespace chaos {

struct VmChild {
  BackupJobRun backup;  // the child's streams (machine: the log manager's)
  std::string group;
  std::string guid;
  int answer = -1;  // the batch's status for the child; -1: not answered
};

struct VmBatchRun {
  std::string machine;  // the log manager asked
  uint64_t parentId = 0;
  std::vector<VmChild> children;  // those that backed up, in list order
  int attempts = 0;
  bool acknowledged = false;
  std::string lastAnswer;  // the last attempt's last line
};

class VmBatchRoad {
 public:
  // Parents get ids firstJob, firstJob + kVmGroups + 1, ...; their
  // children the ids after their parent's.
  VmBatchRoad(const ChaosSite& site, uint64_t firstJob, uint64_t seed);

  void Run(const std::atomic<bool>& stop);

  const std::vector<VmBatchRun>& Batches() const { return batches_; }
  // "<n> batches (<n> acknowledged), <n> children, <n> answered as
  // archived".
  std::string Summary() const;

 private:
  bool BackUpChild(int machine, VmChild& child);
  void Batch(VmBatchRun& run, int machine);

  const ChaosSite& site_;
  uint64_t nextParent_;
  std::mt19937_64 random_;
  std::vector<VmBatchRun> batches_;
};

}  // namespace chaos
