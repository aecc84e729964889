/*
 * Judges the finished virtual-machine batches by comparing what was answered with what the site
 * recorded. The first check indexes the items of closed log archives by job, then looks up the
 * paths each archived child should have there. The second turns held reservations into offenders.
 * Both return a verdict whose breach text is empty when nothing was found.
 */
#include "vm_batch_invariants.h"

#include <map>
#include <set>

#include "job_manager_view.h"
#include "verdict_support.h"

namespace chaos {

namespace {

constexpr char kLogArchive[] = "IdxLogs_V1";

// The job-commit file of the database folder a log of job lies in; empty
// when the path names no such folder.
std::string JobCommitBeside(const std::string& logPath, uint64_t jobId) {
  // The slashes on both sides keep job 7 from matching folder 17. For job 7, "/c/7/db1/log" gives
  // "/c/7/db1/JobCommit.xml".
  const std::string marker = "/" + std::to_string(jobId) + "/";
  const size_t at = logPath.find(marker);
  if (at == std::string::npos) return "";
  const size_t dbEnd = logPath.find('/', at + marker.size());
  return dbEnd == std::string::npos ? "" : logPath.substr(0, dbEnd) + "/JobCommit.xml";
}

}  // namespace

Verdict ArchivedVmChildrenOnMedia(const std::vector<VmBatchRun>& batches,
                                  const std::vector<ArchiveFileRecord>& files) {
  Offenders offenders;
  std::map<uint64_t, std::set<std::string>> archived;  // job -> items
  for (const ArchiveFileRecord& file : files) {
    if (file.state != "closed" || file.name != kLogArchive) continue;
    for (const ArchiveItem& item : file.items) archived[file.jobId].insert(item.path);
  }
  size_t answered = 0;
  for (const VmBatchRun& run : batches) {
    for (const VmChild& child : run.children) {
      // Children that are unanswered (-1) or were answered with another status promise nothing
      // about media, so they are not checked.
      if (child.answer != 0) continue;
      ++answered;
      const uint64_t jobId = child.backup.jobId;
      const std::string name = run.machine + " child " + std::to_string(jobId);
      // For a job without a closed log archive this creates an empty set, so each wanted path is
      // reported.
      const std::set<std::string>& items = archived[jobId];
      // A set, because logs of one database folder share a commit file, which should be reported
      // once.
      std::set<std::string> wanted;
      for (const TakenLog& log : child.backup.taken) {
        wanted.insert(CacheRelative(log.path));
        const std::string commit = JobCommitBeside(log.path, jobId);
        if (!commit.empty()) wanted.insert(CacheRelative(commit));
      }
      if (child.backup.taken.empty()) offenders.Add(name + " had no log taken");
      for (const std::string& path : wanted)
        if (items.count(path) == 0)
          offenders.Add(name + ": " + path + " is in no closed " + kLogArchive);
    }
  }
  // Without this, a run in which nothing was archived would pass with nothing checked.
  if (answered == 0) offenders.Add("no child was answered as archived");
  return {"archived-vm-children-on-media", offenders.Breach()};
}

Verdict NoStreamReservationHeld(const std::string& root) {
  JobManagerView view;
  std::string error;
  if (!ReadJobManagerView(root, view, error)) return {"no-stream-reservation-held", error};
  Offenders offenders;
  for (const std::string& line : view.heldReservations) offenders.Add(line + " is held");
  return {"no-stream-reservation-held", offenders.Breach()};
}

}  // namespace chaos
