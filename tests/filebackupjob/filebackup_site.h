// FileBackupSiteTest: the site of the file backup job's end-to-end tests:
// ma1 with its index server and host, an archive group for installation 2,
// the data mover of an application's two mount paths m1 and m2, and job
// kJob; verbs to submit an archive request of kind 1 through lm-sim-jobmgr,
// wait for its end and read what it reported and left on media. The
// application, the mover and extra submit words are set before SetUp.
// Tests run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_site.h"

namespace filebackupjobtest {

inline constexpr uint64_t kJob = 4100;
inline constexpr char kToken[] = "fb-token";
inline constexpr char kDone[] = "status status=1 for=1";

class FileBackupSiteTest : public archivejobtest::ArchiveSiteTest {
 protected:
  void SetUp() override;

  // Root()/mount, the folder of mount path mount.
  std::string Mount(const std::string& mount) const { return Root() + "/" + mount; }
  // lm-sim-dbagent files of type on mount (named after the calendar time
  // now, when given): the folder written.
  std::string Agent(const std::string& mount, int type, const std::string& now = "");
  // lm-sim-dbagent's timestamp folder of mode ("mysql", "oracle") on mount,
  // age seconds old, with the extra words: the folder written ("" when it
  // failed).
  std::string AgentFolder(const std::string& mode, const std::string& mount, int age,
                          const std::vector<std::string>& extra = {});
  // The regular files under folder and their content, but for the job's own
  // (collect files, their copies and restart information, and their hidden
  // temporaries while a running job writes them).
  static std::map<std::string, std::string> Files(const std::string& folder);
  // Submits the job (with the restart string and the extra command-line
  // options when given).
  void Submit(int appType, uint64_t jobId = kJob, const std::string& restart = "",
              const std::string& options = "");
  // Waits for the job's completion (or failure) at the job manager, and
  // for its "finished" once it registered for control.
  void WaitForEnd(uint64_t jobId = kJob);
  void RunJob(int appType) {
    Submit(appType);
    WaitForEnd();
  }
  // Submits the job (with the restart string when given), kills lm-host
  // once every restart-information file of the job on m1 and m2 (count of
  // them) says phase 3 or past (4: backed up in an earlier run), where the
  // job waits for its valid archive files,
  // runs whileHeld then, and starts lm-host again.
  void KillWhileWaitingForValidArchiveFiles(int appType, uint64_t jobId, size_t count,
                                            const std::string& options = "",
                                            const std::string& restart = "",
                                            const std::function<void()>& whileHeld = {});
  // From now on the job's archive-index step, which follows the backup of
  // every collect file, waits for the job manager's answer until
  // HoldAfterTheBackup ends the hold: called before the job is submitted.
  void HoldTheArchiveIndexStep() { SetSite("Testing", "ValidArchiveFilesAnswer", "hold"); }
  // Once every restart-information file of the job on m1 and m2 (count of
  // them) says phase 3 or past (the job's archive files closed, nothing of
  // it removed yet), runs whileHeld and ends HoldTheArchiveIndexStep's hold.
  void HoldAfterTheBackup(uint64_t jobId, size_t count, const std::function<void()>& whileHeld);
  // From now on no archive file of the site closes until HoldTheBackup
  // ends the hold: called before the job is submitted.
  void HoldArchiveFileCloses() { SetSite("Testing", "HoldArchiveFileClose", "1"); }
  // Once a "DBLOGBACKUP" archive file of the job is open (it stays open
  // under HoldArchiveFileCloses), runs whileHeld and ends the hold: the job
  // stays inside the backup of its collect files until then. The archive
  // file held (0 when none was).
  uint64_t HoldTheBackup(uint64_t jobId, const std::function<void()>& whileHeld);
  // HoldTheBackup once the backup has read its collect files and their
  // items: the close of the job's archive file waits.
  uint64_t HoldTheBackupAtItsClose(uint64_t jobId, const std::function<void()>& whileHeld);
  // Kills lm-host (SIGKILL) inside the backup of the job's collect files
  // (HoldTheBackup, after HoldArchiveFileCloses and the submission) and
  // starts it again. The archive file cut.
  uint64_t KillDuringTheBackup(uint64_t jobId = kJob);
  // Restarts the host (SIGKILL when asked) and waits for it.
  void RestartHost(int signal = 15);
  // Waits until the host's job says one of paths waits in its holding
  // folder (under [Testing] HoldHeldFiles): that path ("" when none did).
  std::string WaitForAHeldFile(const std::vector<std::string>& paths);
  // The forms a job's holding folder had before this release's, without a
  // record of held files: the earlier release's, each entry at its path
  // below the sweep path, or the build before's, slots as this release's.
  enum class HeldForm { kEarlierRelease, kBuildBefore };
  // Lays job's holding folder in sweep, which holds held (of this release's
  // form), out in form, and removes the job's record of held files.
  void AsHeldBefore(HeldForm form, const std::string& sweep, uint64_t job,
                    const std::string& held);
  // The restart-information files of the job in the sweep path of mount.
  std::vector<std::string> RestartInfos(const std::string& mount, uint64_t jobId);
  // The job manager's journal of the job: both registrations, the work to
  // transfer, completion once and finished work.
  void ExpectReported(uint64_t jobId = kJob);
  // The job ended at a stop of the host: its failure and "finished" are
  // recorded once at the job manager, and no completion.
  void ExpectEndedAtAStop(uint64_t jobId = kJob);
  // The archive files of the job's "DBLOGBACKUP" on media, GNU tar
  // listing each: every item's bytes there, by path.
  std::map<std::string, std::string> BackedUpBytes(uint64_t jobId = kJob);
  // An Oracle folder's metadata line kept in an archive file.
  static bool IsMetadataEntry(const SiteArchiveItem& item) {
    return item.path.rfind("%DBLOGBKPMETADATAFILE%", 0) == 0;
  }
  // The job's closed "DBLOGBACKUP" archive files.
  std::vector<SiteArchiveFile> Backups(uint64_t jobId = kJob) {
    return Named(jobId, "DBLOGBACKUP", "closed");
  }
  // GNU tar's verbose listing of archive file afileId's media file holds
  // each item once, with its size and the bytes of its name.
  void ExpectTarListsEveryItem(uint64_t afileId);
  // The job's "IdxLogs_V1" on media holds its action logs and job-commit
  // file; the logs name every item of its "DBLOGBACKUP" archive
  // files in its index form with its archive file and offset; the index
  // server recorded the job-commit file.
  void ExpectIndexLogsNameEveryItem(uint64_t jobId = kJob);
  // The bytes of archive file afileId's media file at offset.
  std::string MediaBytes(uint64_t afileId, uint64_t offset, uint64_t size);

  // Set before SetUp: the application of the mount paths and the job, the
  // data mover of the mount paths, the backup-set folder under TX_APP_DUMPS
  // the restart information is looked for in, and words added to every
  // submission.
  std::string appId_ = "12";
  std::string mover_ = "dm1";
  std::string sweepFolder_ = archivejobtest::kBackupSet;
  std::vector<std::string> submitExtra_;
  int host_ = 1;  // the child running lm-host (StartMachine's second)

 private:
  uint64_t HoldTheBackupUntil(uint64_t jobId, bool atClose,
                              const std::function<void()>& whileHeld);
  // Waits until every restart-information file of the job on m1 and m2
  // (count of them) says phase 3 or past: whether they did.
  bool WaitForTheArchiveIndexStep(uint64_t jobId, size_t count);
};

}  // namespace filebackupjobtest
