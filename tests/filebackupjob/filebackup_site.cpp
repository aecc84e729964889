/*
 * Sets up a site with one application's two mount paths and drives a file backup job through it
 * from outside, by running command-line tools and changing site settings. A test writes log
 * folders, submits a job, waits for its end and then compares the journal, the tar files on media
 * and the index logs. To reach a chosen moment, a site setting stalls the job there, a poll
 * detects that it has arrived, a callback runs, and the setting is cleared. The host process
 * behind host_ can be killed and replaced in between, so later steps act on the new child.
 */
#include "filebackup_site.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/utf8_names.h"
#include "testsupport/wait_until.h"

namespace filebackupjobtest {

using archivejobtest::CountLines;
using archivejobtest::HasLine;
using archivejobtest::kBackupSet;
using archivejobtest::kMachine;

void FileBackupSiteTest::SetUp() {
  timeScale_.clear();  // the agent's folders age at the host's calendar pace
  ArchiveSiteTest::SetUp();
  AddArchiveGroup(6, 4);
  ASSERT_EQ(Run({LM_SITE, "client-id", Root(), kMachine, "5"}), 0);
  // The mover is registered as a client before the mount paths below name it. When a test sets
  // mover_ to the site's own machine, that client already exists from the call above, so this step
  // is skipped.
  if (mover_ != kMachine) {
    AddMachine(mover_);
    ASSERT_EQ(Run({LM_SITE, "client-id", Root(), mover_, "9"}), 0);
  }
  for (const char* mount : {"m1", "m2"}) {
    std::filesystem::create_directories(Mount(mount));
    ASSERT_EQ(Run({LM_SITE, "mount-path", Root(), "--app-id", appId_, "--mover", mover_, "--path",
                   Mount(mount)}),
              0);
  }
  StartMachine();
  CreateJob(kJob, kToken);
}

std::string FileBackupSiteTest::Agent(const std::string& mount, int type, const std::string& now) {
  std::vector<std::string> lines;
  std::vector<std::string> argv = {LM_SIM_DBAGENT, "files", "--mount", Mount(mount),
                                   "--guid", kBackupSet, "--type", std::to_string(type),
                                   "--count", "6", "--age", "100000"};
  if (!now.empty()) argv.insert(argv.end(), {"--now", now});
  EXPECT_EQ(Run(argv, &lines), 0);
  // The tool's last output line is expected to be "folder " plus the path, and the seven leading
  // characters are cut off. No output gives an empty string.
  return lines.empty() ? "" : lines.back().substr(std::string("folder ").size());
}

std::string FileBackupSiteTest::AgentFolder(const std::string& mode, const std::string& mount,
                                            int age, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {LM_SIM_DBAGENT, mode,      "--mount", Mount(mount),
                                   "--guid",       kBackupSet, "--age",   std::to_string(age)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<std::string> lines;
  EXPECT_EQ(Run(argv, &lines), 0) << mode;
  return lines.empty() ? "" : lines.back().substr(std::string("folder ").size());
}

// Keyed by full path, so the maps taken before and after a job can be compared directly.
std::map<std::string, std::string> FileBackupSiteTest::Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Only the entry's own name is tested and the walk still descends into skipped folders. A file
    // inside .collecttot_held_4100.slots is therefore listed under its path there, while a collect
    // file or its hidden temporary is left out.
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.rfind("collecttot", 0) == 0 ||
        name.rfind(".collecttot", 0) == 0)
      continue;
    files[entry.path().string()] = archivejobtest::Read(entry.path().string());
  }
  return files;
}

void FileBackupSiteTest::Submit(int appType, uint64_t jobId, const std::string& restart,
                                const std::string& options) {
  std::vector<std::string> extra = {"--kind", "1", "--app-type", std::to_string(appType),
                                    "--app-id", appId_};
  // The words set before SetUp come ahead of the restart string and options. An empty restart or
  // options argument adds no switch at all, rather than a switch with an empty value.
  extra.insert(extra.end(), submitExtra_.begin(), submitExtra_.end());
  if (!restart.empty()) extra.insert(extra.end(), {"--restart-string", restart});
  if (!options.empty()) extra.insert(extra.end(), {"--options", options});
  std::vector<std::string> out = Archive(jobId, kToken, extra);
  // A failed ASSERT returns from this helper only, so the calling test runs on unless it checks
  // for a fatal failure itself.
  ASSERT_TRUE(HasLine(out, "archive submit status 0")) << ::testing::PrintToString(out);
}

void FileBackupSiteTest::WaitForEnd(uint64_t jobId) {
  testsupport::WaitUntil(
      [&] {
        // A job registered for control reports "finished" after its end
        // status; the journal is only whole once that line is in.
        const std::vector<std::string> journal = Journal(jobId);
        // Either end status counts, so a failed job ends the wait too. For example, a journal with
        // the job-control registration and "status status=1 for=1" but no "finished" keeps
        // waiting, while the same journal without that registration is done.
        const bool ended = HasLine(journal, kDone) || HasLine(journal, "status status=2");
        return ended && (HasLine(journal, "finished") ||
                         !HasLine(journal, "register job-control client"));
      },
      testsupport::kWaitGuard, "the file backup job's end", std::chrono::milliseconds(100));
}

// Options come before the restart string here, the reverse of Submit's order, and both are
// strings, so swapped arguments still compile.
void FileBackupSiteTest::KillWhileWaitingForValidArchiveFiles(int appType, uint64_t jobId,
                                                              size_t count,
                                                              const std::string& options,
                                                              const std::string& restart,
                                                              const std::function<void()>& whileHeld) {
  // The delay has to be in place before the submission, so that the job meets it when it reaches
  // that step. It is cleared after the kill and before the new host starts, so the resumed job
  // does not run into it again.
  SetSite("Testing", "ValidArchiveFilesAnswer", "delay:100000");
  Submit(appType, jobId, restart, options);
  (void)WaitForTheArchiveIndexStep(jobId, count);
  // Runs while the old host is still alive and its job is waiting; the kill follows.
  if (whileHeld) whileHeld();
  Stop(host_, SIGKILL);
  SetSite("Testing", "ValidArchiveFilesAnswer", "");
  host_ = StartHost();
  ASSERT_GE(host_, 0);
}

void FileBackupSiteTest::HoldAfterTheBackup(uint64_t jobId, size_t count,
                                            const std::function<void()>& whileHeld) {
  // The callback is skipped if the phase was never reached, but the hold is lifted either way so
  // that the job can go on.
  if (WaitForTheArchiveIndexStep(jobId, count)) whileHeld();
  SetSite("Testing", "ValidArchiveFilesAnswer", "");
}

// Gathers the texts from both mount paths and needs exactly count of them, so a missing or a
// surplus file keeps it waiting. With count 2, texts starting with "3" and "4" pass, while "2" and
// "3" do not. A count of 0 passes at once if there are no files.
bool FileBackupSiteTest::WaitForTheArchiveIndexStep(uint64_t jobId, size_t count) {
  return testsupport::WaitUntil(
      [&] {
        std::vector<std::string> infos = RestartInfos("m1", jobId);
        const std::vector<std::string> more = RestartInfos("m2", jobId);
        infos.insert(infos.end(), more.begin(), more.end());
        // A collect file backed up by an earlier run of the job says 4.
        return infos.size() == count &&
               std::all_of(infos.begin(), infos.end(), [](const std::string& text) {
                 // Only the first character is read as the phase. A file caught while still empty
                 // counts as not there yet.
                 return !text.empty() && text[0] >= '3' && text[0] <= '5';
               });
      },
      testsupport::kWaitGuard, "every restart-information file at phase 3 or past",
      std::chrono::milliseconds(50));
}

uint64_t FileBackupSiteTest::HoldTheBackup(uint64_t jobId,
                                           const std::function<void()>& whileHeld) {
  return HoldTheBackupUntil(jobId, false, whileHeld);
}

uint64_t FileBackupSiteTest::HoldTheBackupAtItsClose(uint64_t jobId,
                                                     const std::function<void()>& whileHeld) {
  return HoldTheBackupUntil(jobId, true, whileHeld);
}

uint64_t FileBackupSiteTest::HoldTheBackupUntil(uint64_t jobId, bool atClose,
                                                const std::function<void()>& whileHeld) {
  // Zero means that nothing was found, both for the code below and for the caller.
  uint64_t held = 0;
  testsupport::WaitUntil(
      [&] {
        for (const SiteArchiveFile& file : ArchiveFiles(jobId)) {
          if (file.name != "DBLOGBACKUP" || file.state != "open") continue;
          // The words on both sides of the number make the match exact: waiting for file 12 is not
          // satisfied by a log line about 112 or 123.
          if (atClose && ServiceLogs().find("the close of archive file " +
                                            std::to_string(file.afileId) + " waits") ==
                             std::string::npos)
            continue;
          held = file.afileId;
          return true;
        }
        return false;
      },
      testsupport::kWaitGuard,
      atClose ? "the close of an archive file of the job waiting while closes are held"
              : "an archive file of the job open while closes are held",
      std::chrono::milliseconds(10));
  // On a timeout the callback does not run. The failure lists the job's archive files as
  // id:name:state, to show how far the backup got.
  if (held == 0) {
    std::string seen;
    for (const SiteArchiveFile& file : ArchiveFiles(jobId))
      seen += " " + std::to_string(file.afileId) + ":" + file.name + ":" + file.state;
    ADD_FAILURE() << "no archive file held; the job's:" << seen << "; its journal "
                  << ::testing::PrintToString(Journal(jobId));
  } else {
    whileHeld();
  }
  // Lifted only after the callback has returned, and also after a timeout, since closes on the
  // site stay blocked until then.
  SetSite("Testing", "HoldArchiveFileClose", "");
  return held;
}

uint64_t FileBackupSiteTest::KillDuringTheBackup(uint64_t jobId) {
  // The host dies inside the callback and the hold is lifted before this call returns, so the host
  // started next can close archive files. The returned id is that of the file which was open at
  // the kill.
  const uint64_t cut = HoldTheBackup(jobId, [&] { Stop(host_, SIGKILL); });
  host_ = StartHost();
  EXPECT_GE(host_, 0);
  return cut;
}

void FileBackupSiteTest::RestartHost(int signal) {
  Stop(host_, signal);
  host_ = StartHost();
  ASSERT_GE(host_, 0);
}

std::string FileBackupSiteTest::WaitForAHeldFile(const std::vector<std::string>& paths) {
  std::string held;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string text = ServiceLogs();
        // If several files are waiting, the first in the order of paths is returned, not the first
        // one logged. The brackets in the search text make the whole path match, so a path that is
        // only a part of another is not mistaken for it.
        for (const std::string& path : paths)
          if (text.find("[" + path + "] waits in the holding folder") != std::string::npos) {
            held = path;
            return true;
          }
        return false;
      },
      testsupport::kWaitGuard, "a file waiting in the holding folder",
      std::chrono::milliseconds(10)));
  return held;
}

void FileBackupSiteTest::AsHeldBefore(HeldForm form, const std::string& sweep, uint64_t job,
                                      const std::string& held) {
  namespace fs = std::filesystem;
  const std::string before = sweep + "/.collecttot_held_" + std::to_string(job);
  const std::string slots = before + ".slots";
  ASSERT_TRUE(fs::is_directory(slots));
  // The build before's form differs only in the folder's name, so a single rename is enough.
  if (form == HeldForm::kBuildBefore) {
    fs::rename(slots, before);
  } else {
    // held must begin with sweep, whose length is cut from it. With sweep /s, job 4100 and held
    // /s/a/b.log, the file goes to /s/.collecttot_held_4100/a/b.log.
    const std::string below = before + held.substr(sweep.size());
    for (const auto& slot : fs::directory_iterator(slots))
      for (const auto& entry : fs::directory_iterator(slot.path())) {
        // Entries from all slots move to the same target path, so the folder may hold only the
        // file named by held; another name stops the test here.
        ASSERT_EQ(entry.path().filename(), fs::path(held).filename());
        fs::create_directories(fs::path(below).parent_path());
        fs::rename(entry.path(), below);
      }
    fs::remove_all(slots);
  }
  // The record is found by its parent folder's name and this ending, wherever it lies under the
  // site's root. Exactly one must be removed: none would mean the layout still differs from the
  // older form, more than one that the job had several records.
  const std::string suffix = "_" + std::to_string(job) + ".items";
  size_t records = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Root())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().parent_path().filename() == "HeldFiles" && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      records += fs::remove(entry.path()) ? 1 : 0;
  }
  ASSERT_EQ(records, 1u);
}

std::vector<std::string> FileBackupSiteTest::RestartInfos(const std::string& mount,
                                                          uint64_t jobId) {
  std::vector<std::string> texts;
  const std::string sweep = Mount(mount) + "/TX_APP_DUMPS/" + sweepFolder_;
  // The folder may not exist yet while a job is being polled, and iterating over a missing folder
  // would throw.
  if (!std::filesystem::exists(sweep)) return texts;
  // The leading underscore keeps job numbers apart: "_100.restartinfo" does not match a file
  // ending in "_4100.restartinfo". The texts come back in directory order, which is unspecified.
  const std::string suffix = "_" + std::to_string(jobId) + ".restartinfo";
  for (const auto& entry : std::filesystem::directory_iterator(sweep)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      texts.push_back(archivejobtest::Read(entry.path().string()));
  }
  return texts;
}

void FileBackupSiteTest::ExpectReported(uint64_t jobId) {
  const std::vector<std::string> journal = Journal(jobId);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(HasLine(journal, "register backup-job client")) << text;
  EXPECT_TRUE(HasLine(journal, "register job-control client")) << text;
  EXPECT_TRUE(HasLine(journal, "files-to-transfer")) << text;
  EXPECT_TRUE(HasLine(journal, "bytes-to-transfer")) << text;
  // Counted rather than just looked for, so a job that was resumed and reported its completion
  // twice fails.
  EXPECT_EQ(CountLines(journal, kDone), 1u) << text;
  EXPECT_EQ(CountLines(journal, "status status=2"), 0u) << text;
  EXPECT_TRUE(HasLine(journal, "finished")) << text;
}

void FileBackupSiteTest::ExpectEndedAtAStop(uint64_t jobId) {
  const std::vector<std::string> journal = Journal(jobId);
  const std::string text = ::testing::PrintToString(journal);
  // The three counts together require one failure, one "finished" and no completion, so a job that
  // was resumed and completed after the stop does not pass.
  EXPECT_EQ(CountLines(journal, "status status=2 for=1"), 1u) << "the end recorded: " << text;
  EXPECT_EQ(CountLines(journal, "finished"), 1u) << text;
  EXPECT_EQ(CountLines(journal, kDone), 0u) << text;
}

void FileBackupSiteTest::ExpectTarListsEveryItem(uint64_t afileId) {
  std::vector<std::string> listed;
  // Literal quoting makes tar print names byte for byte; its default style would escape unusual
  // characters and the comparison below would miss them.
  ASSERT_EQ(Run({"/usr/bin/tar", "--quoting-style=literal", "-tvf",
                 Root() + "/media/" + std::to_string(afileId) + ".tar"},
                &listed),
            0);
  const std::vector<SiteArchiveItem> items = Items(afileId);
  ASSERT_FALSE(items.empty());
  // Equal counts rule out members in the tar file that the site has no item for.
  ASSERT_EQ(listed.size(), items.size()) << ::testing::PrintToString(listed);
  for (const SiteArchiveItem& item : items) {
    // The first character of the path is replaced by a space, which also marks where the name
    // starts in the listing. Item /a/b.log of 512 bytes needs one line that ends in " a/b.log" and
    // contains " 512 ", so c/a/b.log does not match.
    const std::string name = " " + item.path.substr(1);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [&](const std::string& line) {
                              return line.size() > name.size() &&
                                     line.compare(line.size() - name.size(), name.size(), name) ==
                                         0 &&
                                     line.find(" " + std::to_string(item.size) + " ") !=
                                         std::string::npos;
                            }),
              1)
        << item.path << " in " << ::testing::PrintToString(listed);
  }
}

void FileBackupSiteTest::ExpectIndexLogsNameEveryItem(uint64_t jobId) {
  // [Backup] ItemsPerArchiveFile may split them over several.
  const std::vector<SiteArchiveFile> archives = LogArchives(jobId);
  ASSERT_FALSE(archives.empty());
  // The logs of all the job's log archives are joined, because an item's entry may be in any of
  // them.
  std::string logs;
  std::vector<std::string> commits;
  for (const SiteArchiveFile& archive : archives)
    for (const auto& [path, text] : Unpacked(archive.afileId)) {
      if (path.find("/ActionLog_") != std::string::npos) logs += text;
      if (path.find("JobCommit.xml") != std::string::npos) commits.push_back(path);
    }
  ASSERT_FALSE(logs.empty()) << "the job's action logs are on media";
  // The job-commit file must occur once across all those archives; its path is used below as
  // commits[0].
  ASSERT_EQ(commits.size(), 1u) << ::testing::PrintToString(commits);
  size_t named = 0;
  for (const SiteArchiveFile& file : Backups(jobId))
    for (const SiteArchiveItem& item : Items(file.afileId)) {
      if (IsMetadataEntry(item)) continue;  // kept as written, not indexed
      SCOPED_TRACE(item.path);
      // The name and the position are looked up separately in the joined text, so this does not
      // show that they stand in the same entry.
      EXPECT_NE(logs.find(fxnames::IndexForm(item.path)), std::string::npos);
      EXPECT_NE(logs.find("afile=" + std::to_string(file.afileId) +
                          " offset=" + std::to_string(item.dataOffset)),
                std::string::npos);
      ++named;
    }
  // Without this, a job with no backups, or with metadata entries only, would pass because the
  // loop checked nothing.
  EXPECT_GT(named, 0u);
  // The job may end before its last request has reached the index server.
  const std::string line = "1\t1\t" + MachineDir() + "/IndexCache/" + commits[0];
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return archivejobtest::Read(MachineDir() + "/IndexServer/playback.log").find(line) !=
               std::string::npos;
      },
      testsupport::kWaitGuard, "the index server's record of " + line,
      std::chrono::milliseconds(20)));
}

// Each archive file is first checked against tar's listing, then its items are read by offset. If
// a path occurs in two archive files, the later one in the list replaces the earlier.
std::map<std::string, std::string> FileBackupSiteTest::BackedUpBytes(uint64_t jobId) {
  std::map<std::string, std::string> bytes;
  for (const SiteArchiveFile& file : Backups(jobId)) {
    ExpectTarListsEveryItem(file.afileId);
    for (const SiteArchiveItem& item : Items(file.afileId))
      if (!IsMetadataEntry(item))
        bytes[item.path] = MediaBytes(file.afileId, item.dataOffset, item.size);
  }
  return bytes;
}

std::string FileBackupSiteTest::MediaBytes(uint64_t afileId, uint64_t offset, uint64_t size) {
  std::ifstream in(Root() + "/media/" + std::to_string(afileId) + ".tar", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  // The result has the requested size even after a short read: with 4 bytes left of 10 asked for,
  // the last 6 stay zero. A missing media file gives only zeros, so the difference shows when the
  // caller compares content.
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

}  // namespace filebackupjobtest
