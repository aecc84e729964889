// The housekeeping of what other jobs left in a sweep path: the job copies
// (collecttot<N>_<job>.txf) and restart information
// (collecttot_<N>_<job>.restartinfo) of a job that has ended at the job
// manager go, and with them that job's records of backed-up items
// (backed_up_items.h). A job that may still be restarted (not ended, or its
// state unreadable) keeps them all: its restart needs them. An ended job
// whose earlier-form holding folder stays in one of the scanning job's
// sweep paths (holding_folders.h, settled in every path before this
// housekeeping runs in any) keeps its records of backed-up items: they are
// what settles that folder at a later job. Otherwise its records of a
// sweep path go only where nothing is left for them to settle: the path's
// holding folders were settled whole by this job, or the path lies under
// none of the mount paths the job manager lists for the job (no longer
// among its paths). Those of any other path stay, for a later job to
// settle its holding folders by: a path given to the job whose holding
// folders it did not settle whole, and a path under a listed mount path
// that the job did not reach (a share down, its staging folder away for
// now). Where the real folder of a listed mount path cannot be read, no
// path is known to lie under none of them, and only the records of the
// paths settled go.
// Threads: the scanning job's, which holds the sweep path's lock. Failures
// are level -1 lines; nothing is returned.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filebackup/sweep_folder.h"

namespace I2 {

// The scanning job's sweep paths, by which an ended job's records of a
// sweep path are judged (see above).
struct JobSweepPaths {
  std::set<std::string> given;    // the sweep paths given to the job
  std::set<std::string> settled;  // those whose holding folders it settled whole
  // The folders of the mount paths the job manager lists for the job, each
  // as listed and as its real path; known false when a real one is unread.
  std::vector<std::string> mountFolders;
  bool mountFoldersKnown = true;
  // Whether an ended job's records of sweepPath may go.
  bool RecordsMayGo(const std::string& sweepPath) const;
};

class EndedJobFiles {
 public:
  // keepRecords: the jobs whose records of backed-up items stay whether or
  // not they have ended.
  EndedJobFiles(long long jobId, std::set<long long> keepRecords, JobSweepPaths paths)
      : m_jobId(jobId), m_keepRecords(std::move(keepRecords)), m_paths(std::move(paths)) {}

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
  JobSweepPaths m_paths;
  std::map<long long, bool> m_ended;  // the job manager's answers, by job
};

}  // namespace I2
