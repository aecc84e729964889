// The housekeeping of what other jobs left in a sweep path: the job copies
// (collecttot<N>_<job>.txf) and restart information
// (collecttot_<N>_<job>.restartinfo) of a job that has ended at the job
// manager go, and with them that job's records of backed-up items
// (backed_up_items.h). A job that may still be restarted (not ended, or its
// state unreadable) keeps them all: its restart needs them. An ended job
// whose earlier-form holding folder stays in one of the scanning job's
// sweep paths (holding_folders.h, settled in every path before this
// housekeeping runs in any) keeps its records of backed-up items: they are
// what settles that folder at a later job. The records of a sweep path
// given to this job that it could not open, or whose holding folders it did
// not settle whole (one not listed, a record not read), stay: the path may
// hold such a folder of the ended job, for a later job to settle. Those of
// every other path go, a path no longer among the job's included.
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
  // not they have ended; unsettledPaths: the sweep paths given to the job
  // whose holding folders were not settled, whose records of an ended job
  // stay (those of every other path go).
  EndedJobFiles(long long jobId, std::set<long long> keepRecords,
                std::set<std::string> unsettledPaths)
      : m_jobId(jobId),
        m_keepRecords(std::move(keepRecords)),
        m_unsettledPaths(std::move(unsettledPaths)) {}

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
  std::set<std::string> m_unsettledPaths;
  std::map<long long, bool> m_ended;  // the job manager's answers, by job
};

}  // namespace I2
