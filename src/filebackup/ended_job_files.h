// The housekeeping of what other jobs left in a sweep path: the job copies
// (collecttot<N>_<job>.txf) and restart information
// (collecttot_<N>_<job>.restartinfo) of a job that has ended at the job
// manager go, and with them that job's records of backed-up items
// (backed_up_items.h). A job that may still be restarted (not ended, or its
// state unreadable) keeps them all: its restart needs them.
// Threads: the scanning job's, which holds the sweep path's lock. Failures
// are level -1 lines; nothing is returned.
#pragma once

#include <map>
#include <string>

#include "filebackup/sweep_folder.h"

namespace I2 {

class EndedJobFiles {
 public:
  explicit EndedJobFiles(long long jobId) : m_jobId(jobId) {}

  // Removes from the sweep path's folder, relative to its descriptor (links
  // never followed, regular files only), the job files of every other job
  // that has ended.
  void RemoveFrom(const SweepFolder& sweep);

 private:
  // Whether job has ended, asked once per job for this object's life; the
  // records of an ended job go when it is first asked about.
  bool HasEnded(long long job);

  long long m_jobId;
  std::map<long long, bool> m_ended;  // the job manager's answers, by job
};

}  // namespace I2
