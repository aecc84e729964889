/*
 * Walks the site and sorts each file that is named like a temporary into one of three groups: a
 * simulated peer's own, one a cut job left for its successor, or a breach. NoTemporariesLeft asks
 * PeerOf first and LeftBy second, and what neither claims becomes an offender. The first two
 * groups reach only the verdict's note. LeftByLastJob and IndexServerTemporaries prepare the
 * excuses the caller passes in.
 */
#include "temporaries_invariants.h"

#include <filesystem>

#include "leftovers.h"
#include "verdict_support.h"

namespace chaos {

namespace fs = std::filesystem;

namespace {

// A ".part" file counts whether hidden or not, a ".tmp" file only when hidden: "a.tmp" passes,
// ".a.tmp" does not.
bool IsTemporary(const std::string& name) {
  return EndsWith(name, ".part") || (name[0] == '.' && EndsWith(name, ".tmp"));
}

// The job whose temporary path is, when it is one a job's files leave in a
// sweep path the next job runs in; 0 when none.
uint64_t LeftBy(const fs::path& path, const std::vector<LeftToNextJob>& left) {
  const std::string name = path.filename().string();
  if (name.rfind(".collecttot", 0) != 0 || !(EndsWith(name, ".part") || EndsWith(name, ".tmp")))
    return 0;
  // The folder must equal a sweep path, so a file in a subfolder is not excused. Both sides are
  // made normal, because the comparison is by text.
  const fs::path folder = path.parent_path().lexically_normal();
  for (const LeftToNextJob& job : left)
    for (const std::string& sweepPath : job.sweepPaths)
      if (fs::path(sweepPath).lexically_normal() == folder) return job.jobId;
  return 0;
}

// The peer of peers whose own temporary path is; nullptr when none.
const PeerTemporaries* PeerOf(const fs::path& path, const std::vector<PeerTemporaries>& peers) {
  for (const PeerTemporaries& peer : peers) {
    // Relative to "/s/lm2", "/s/lm2/x/.a.tmp" gives "x/.a.tmp", while "/s/lm3/.a.tmp" begins with
    // ".." and is outside. The result is empty if one path is absolute and the other is not, so
    // root and folder must be given in the same form.
    const fs::path relative = path.lexically_relative(fs::path(peer.folder).lexically_normal());
    if (relative.empty() || *relative.begin() == "..") continue;
    // Lying in the peer's folder is not enough; a file whose form the peer does not own is still
    // open to blame. The pointer returned refers into peers and lasts only as long as that vector.
    if (peer.owns(relative.generic_string())) return &peer;
  }
  return nullptr;
}

// Appends "<what> of <whose>" to a note's list that opens with heading.
void Name(std::string& list, const std::string& heading, const std::string& what,
          const std::string& whose) {
  list += (list.empty() ? heading : ", ") + what + " of " + whose;
}

}  // namespace

PeerTemporaries IndexServerTemporaries(const std::string& peer, const std::string& machineDir) {
  return {peer, machineDir, [](const std::string& relative) {
            pid_t writer = 0;
            return simidx::IsOwnTemporary(relative, writer);
          }};
}

std::optional<LeftToNextJob> LeftByLastJob(const std::vector<FileJobRun>& jobs,
                                           const std::vector<std::string>& sweepPaths) {
  // Jobs that no host took are skipped, and the last one taken decides. If job 7 was cut and job 8
  // never taken, 7 is returned; if 8 was taken and its last run not cut, nothing is excused, even
  // though 7 was cut.
  for (auto run = jobs.rbegin(); run != jobs.rend(); ++run) {
    if (run->taken == 0) continue;
    if (!run->lastCut) return std::nullopt;
    return LeftToNextJob{run->jobId, sweepPaths};
  }
  return std::nullopt;
}

Verdict NoTemporariesLeft(const std::string& root, const std::vector<LeftToNextJob>& left,
                          const std::vector<PeerTemporaries>& peers) {
  Offenders offenders;
  std::string excused;
  std::string world;
  Walk(root, offenders, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (!IsTemporary(name)) return;
    const std::string path = entry.path().string();
    // The peer lookup gets the normal form of the path, as PeerOf normalises only the folder.
    if (const PeerTemporaries* peer = PeerOf(entry.path().lexically_normal(), peers)) {
      Name(world, "left by a simulated peer, the world's fault and not the system's: ", path,
           peer->peer);
    } else if (const uint64_t job = LeftBy(entry.path(), left)) {
      Name(excused, "excused, no job ran after the cut job: ", path, "job " + std::to_string(job));
    } else {
      offenders.Add(path);
    }
  });
  // The separator appears only when both lists have entries, so a single list stands in the note
  // alone.
  return {"no-temporaries-left", offenders.Breach(),
          excused + (excused.empty() || world.empty() ? "" : "; ") + world};
}

}  // namespace chaos
