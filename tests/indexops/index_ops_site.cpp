/*
 * Builds the index-operations site, runs its programs as separate processes and reads the results
 * back from files. The simulated index server is steered through a control file and observed
 * through its log, both in its folder under the machine's directory. The log queries keep no
 * state: they read the file afresh, so two calls can see different lengths. SetUp creates the
 * backup set; StartIndexMachine must then run before a test kills a process or counts the server's
 * sockets.
 */
#include "index_ops_site.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/site_programs.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace indexopstest {

using archivejobtest::kBackupSet;
using archivejobtest::kGuard;
using archivejobtest::kMachine;
using archivejobtest::Read;
namespace fs = std::filesystem;

void IndexOpsTest::SetUp() {
  ArchiveSiteTest::SetUp();
  SetIndexing("WAIT_FOR_PLAYBACK", "1");
  SetIndexing("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", "10");
  SetIndexing("WAIT_FOR_PLAYBACK_SLEEP_IN_SECONDS", "20");
  SetIndexing("ENABLE_BL_EXTENT_VALIDATION", "1");
  // The checkpoints' archive group (the job's logs use data type 2).
  AddArchiveGroup(6, 1);
  ASSERT_EQ(Run({LM_SITE, "backupset", Root(), "--backupset", kBackupSet, "--alt-db-name", "yes"}),
            0);
}

// With wholeBackupSet the server is given "bs:*" and "bs:db1", without it "bs:db1" alone. A failed
// assertion leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void IndexOpsTest::StartIndexMachine(bool wholeBackupSet) {
  std::vector<std::string> serves;
  if (wholeBackupSet) serves.push_back(std::string(kBackupSet) + ":*");
  serves.push_back(std::string(kBackupSet) + ":" + kDb);
  indexServer_ = Start(testsupport::IndexServerCommand(Root(), kMachine, serves, {"--engine", "1"}),
                       testsupport::kIndexServerReady);
  ASSERT_GE(indexServer_, 0);
  host_ = StartHost();
  ASSERT_GE(host_, 0);
}

// SIGKILL cannot be caught, so the server ends as in a crash, with no chance to close its sessions
// in order.
void IndexOpsTest::KillIndexServer() { Stop(indexServer_, SIGKILL); }

void IndexOpsTest::KillHost() { Stop(host_, SIGKILL); }

// A setting that should stay in force has to be repeated in the next text: leaving out "playback
// hold" lifts the hold.
void IndexOpsTest::Control(const std::string& text) {
  testsupport::WriteFileInPlace(MachineDir() + "/IndexServer/index_ops.control", text);
}

std::vector<std::string> IndexOpsTest::Ops() const {
  std::istringstream text(Read(MachineDir() + "/IndexServer/index_ops.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

size_t IndexOpsTest::OpsCount(const std::string& prefix) const {
  return archivejobtest::CountLines(Ops(), prefix);
}

// The match is at the start of the line, so "lock" followed by a tab does not find an "unlock"
// record. The npos result is the largest size_t and passes a greater-than check, so test for it
// before comparing positions.
size_t IndexOpsTest::FirstOps(const std::string& prefix) const {
  const std::vector<std::string> lines = Ops();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return std::string::npos;
}

size_t IndexOpsTest::LastOps(const std::string& prefix) const {
  const std::vector<std::string> lines = Ops();
  // The test comes before the decrement: three lines are visited as 2, 1, 0, and an empty log ends
  // the loop without wrapping around.
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return std::string::npos;
}

// At least count lines are enough, because the log can grow by several records between two polls.
bool IndexOpsTest::WaitForOps(const std::string& prefix, size_t count) {
  return testsupport::WaitUntil([&] { return OpsCount(prefix) >= count; }, kGuard,
                                std::to_string(count) + " index-server records [" + prefix + "]",
                                std::chrono::milliseconds(5));
}

int IndexOpsTest::BackupDb1(uint64_t jobId, int streams, int logs) {
  return Run({LM_SIM_BACKUP, "--site", Root(), "--client", kMachine, "--job", std::to_string(jobId),
              "--backupset", kBackupSet, "--db", kDb, "--alt-db", kDb, "--streams",
              std::to_string(streams), "--logs", std::to_string(logs), "--log-manager", kMachine,
              "--backed-up-client", kMachine});
}

// The extra words go last, after the fixed ones. status is the exit status the caller expects, 1
// for a job whose index operations should fail.
std::vector<std::string> IndexOpsTest::IndexArchive(uint64_t jobId,
                                                    const std::vector<std::string>& extra,
                                                    const std::string& options, int status) {
  std::vector<std::string> words = {"--db", kDb, "--block-level", "--options", options};
  words.insert(words.end(), extra.begin(), extra.end());
  return Archive(jobId, kToken, words, status);
}

// The caller owns child and must wait for its exit, which leaves it free to change the control
// file or kill processes meanwhile.
void IndexOpsTest::StartIndexArchive(testsupport::ChildProcess& child, uint64_t jobId) {
  std::string error;
  ASSERT_TRUE(child.Start(
      ArchiveArgv(jobId, kToken, {"--db", kDb, "--block-level", "--options", kIndexOptions}),
      Root() + "/archive.err", error))
      << error;
}

// The "1" in the path is the engine number that StartIndexMachine passes; the two must change
// together.
std::string IndexOpsTest::DbFolder() const {
  return MachineDir() + "/IndexCache/IdxDb/1/" + kBackupSet + "/" + kDb;
}

std::map<std::string, std::string> IndexOpsTest::RestoredCheckpoint(uint64_t jobId) {
  const std::vector<SiteArchiveFile> checkpoints =
      Closed(jobId, std::string("IdxCheckPoint_") + kBackupSet + ":" + kDb);
  // Fatal assertions need a void function, so the failure is recorded by hand and an empty map
  // returned.
  if (checkpoints.empty()) {
    ADD_FAILURE() << "no closed checkpoint of job " << jobId << " on media";
    return {};
  }
  testsupport::TempDir restored("lmcheckpoint");
  EXPECT_EQ(Run({"/usr/bin/tar", "-xf",
                 Root() + "/media/" + std::to_string(checkpoints.back().afileId) + ".tar", "-C",
                 restored.Path()}),
            0);
  // The media file holds the database's files below their folder's path.
  const std::string marker = std::string(kBackupSet) + "/" + kDb + "/";
  std::map<std::string, std::string> files;
  for (const auto& [path, text] : Tree(restored.Path())) {
    const size_t at = path.find(marker);
    // For example, "x/bs/db1/301/JobCommit.xml" becomes "301/JobCommit.xml", which compares
    // directly with a Tree of DbFolder(). A path without the marker is kept whole, so a stray file
    // shows up as a difference instead of vanishing.
    files[at == std::string::npos ? path : path.substr(at + marker.size())] = text;
  }
  return files;
}

size_t IndexOpsTest::IndexServerSockets() const {
  const pid_t pid = testsupport::EndpointPid(Root(), kMachine, "IndexServer-1");
  size_t sockets = 0;
  std::error_code ec;
  // If the process has gone, the iterator starts at its end and the result is 0, so a caller
  // should check that its baseline is above 0.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; it != end;
       it.increment(ec)) {
    // A descriptor may close between the listing and this read. Its own error code leaves the
    // target empty, so the entry is skipped and the loop goes on.
    std::error_code linkEc;
    const std::string target = fs::read_symlink(it->path(), linkEc).string();
    if (target.rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

}  // namespace indexopstest
