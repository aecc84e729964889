#include "temporaries_invariants.h"

#include <filesystem>

#include "verdict_support.h"

namespace chaos {

namespace fs = std::filesystem;

namespace {

bool IsTemporary(const std::string& name) {
  return EndsWith(name, ".part") || (name[0] == '.' && EndsWith(name, ".tmp"));
}

// The job whose temporary path is, when it is one a job's files leave in a
// sweep path the next job runs in; 0 when none.
uint64_t LeftBy(const fs::path& path, const std::vector<LeftToNextJob>& left) {
  const std::string name = path.filename().string();
  if (name.rfind(".collecttot", 0) != 0 || !(EndsWith(name, ".part") || EndsWith(name, ".tmp")))
    return 0;
  const fs::path folder = path.parent_path().lexically_normal();
  for (const LeftToNextJob& job : left)
    for (const std::string& sweepPath : job.sweepPaths)
      if (fs::path(sweepPath).lexically_normal() == folder) return job.jobId;
  return 0;
}

}  // namespace

std::optional<LeftToNextJob> LeftByLastJob(const std::vector<FileJobRun>& jobs,
                                           const std::vector<std::string>& sweepPaths) {
  for (auto run = jobs.rbegin(); run != jobs.rend(); ++run) {
    if (run->taken == 0) continue;
    if (!run->lastCut) return std::nullopt;
    return LeftToNextJob{run->jobId, sweepPaths};
  }
  return std::nullopt;
}

Verdict NoTemporariesLeft(const std::string& root, const std::vector<LeftToNextJob>& left) {
  Offenders offenders;
  std::string excused;
  Walk(root, offenders, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (!IsTemporary(name)) return;
    const uint64_t job = LeftBy(entry.path(), left);
    if (job == 0) {
      offenders.Add(entry.path().string());
      return;
    }
    excused += (excused.empty() ? "excused, no job ran after the cut job: " : ", ") +
               entry.path().string() + " of job " + std::to_string(job);
  });
  return {"no-temporaries-left", offenders.Breach(), excused};
}

}  // namespace chaos
