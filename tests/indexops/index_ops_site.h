// IndexOpsTest: the archive-job site (archive_site.h) set up for the index
// operations: playback waits on ("WAIT_FOR_PLAYBACK" 1, a period of 10
// minutes, 20-second sleeps), extent validation on, backup set "bs" using
// database names, and ma1's index server (engine 1) serving every database
// of "bs". Verbs script the index server (its control file), read its
// record (index_ops.log), run archive jobs of database db1 and read back the
// checkpoint from media. Tests run one at a time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "archive_site.h"
#include "testsupport/child_process.h"

namespace indexopstest {

using archivejobtest::Tree;

inline constexpr char kDb[] = "db1";
inline constexpr char kToken[] = "tok-idx-ops";
// The index operations' command-line options.
inline constexpr char kIndexOptions[] = "-wfi -doIndexBackup -updateLastCheckpointTime";

class IndexOpsTest : public archivejobtest::ArchiveSiteTest {
 protected:
  void SetUp() override;

  // ma1's index server (of db1 and, with wholeBackupSet, of every database
  // of the backup set) and host.
  void StartIndexMachine(bool wholeBackupSet = true);
  // Kills ma1's index server; ma1's host.
  void KillIndexServer();
  void KillHost();
  // Replaces the index server's control file.
  void Control(const std::string& text);
  // The index server's record, line by line.
  std::vector<std::string> Ops() const;
  // Lines of Ops() starting with prefix; the position of the first (npos
  // when none) and of the last.
  size_t OpsCount(const std::string& prefix) const;
  size_t FirstOps(const std::string& prefix) const;
  size_t LastOps(const std::string& prefix) const;
  // Waits (guarded) until Ops() holds count lines starting with prefix.
  bool WaitForOps(const std::string& prefix, size_t count = 1);

  // lm-sim-backup's job on ma1: streams x logs into db1 (named also as the
  // streams' alternative database name); its exit status.
  int BackupDb1(uint64_t jobId, int streams, int logs);
  // The archive job of jobId for db1, block level, with the index
  // operations' options and the extra words; its stdout lines.
  std::vector<std::string> IndexArchive(uint64_t jobId, const std::vector<std::string>& extra = {},
                                        const std::string& options = kIndexOptions,
                                        int status = 0);
  // The same, started in the background.
  void StartIndexArchive(testsupport::ChildProcess& child, uint64_t jobId);

  // db1's folder in ma1's index directory (engine 1).
  std::string DbFolder() const;
  // The job's closed archive files named name.
  std::vector<SiteArchiveFile> Closed(uint64_t jobId, const std::string& name) {
    return Named(jobId, name, "closed");
  }
  // The files of the job's last db1 checkpoint on media, relative to db1.
  std::map<std::string, std::string> RestoredCheckpoint(uint64_t jobId);
  // Sockets the index server has open (its sessions and its listener).
  size_t IndexServerSockets() const;

 private:
  int indexServer_ = -1;
  int host_ = -1;
};

}  // namespace indexopstest
