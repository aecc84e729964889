// The housekeeping of what other jobs left in a sweep path: the job copies
// (collecttot<N>_<job>.txf) and restart information
// (collecttot_<N>_<job>.restartinfo) of a job that has ended at the job
// manager go, and with them that job's records of backed-up items
// (backed_up_items.h). A job that may still be restarted (not ended, or its
// state unreadable) keeps them all: its restart needs them. An ended job
// whose earlier-form holding folder stays in one of the scanning job's
// sweep paths (holding_folders.h, settled in every path before this
// housekeeping runs in any) keeps its records of backed-up items: they are
// what settles that folder at a later job. Only the records of the sweep
// paths this scan opened and settled go: a path out of reach at this job
// may hold such a folder of the ended job, for a later job to settle.
// Threads: the scanning job's, which holds the sweep path's lock. Failures
// are level -1 lines; nothing is returned.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "filebackup/sweep_folder.h"

namespace I2 {

class EndedJobFiles {
 public:
  // keepRecords: the jobs whose records of backed-up items stay whether or
  // not they have ended; settledPaths: the sweep paths whose holding folders
  // were settled, the only ones whose records of an ended job go.
  EndedJobFiles(long long jobId, std::set<long long> keepRecords,
                std::set<std::string> settledPaths)
      : m_jobId(jobId),
        m_keepRecords(std::move(keepRecords)),
        m_settledPaths(std::move(settledPaths)) {}

  // Removes from the sweep path's folder, relative to its descriptor (links
  // never followed, regular files only), the job files of every other job
  // that has ended.
  void RemoveFrom(const SweepFolder& sweep);

 private:
  // Whether job has ended, asked once per job for this object's life; the
  // records of an ended job not kept go when it is first asked about.
  bool HasEnded(long long job);

  long long m_jobId;
  std::set<long long> m_keepRecords;
  std::set<std::string> m_settledPaths;
  std::map<long long, bool> m_ended;  // the job manager's answers, by job
};

}  // namespace I2
