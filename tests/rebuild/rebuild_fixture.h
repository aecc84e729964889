// RebuildFixture: a site whose machine A runs the real host and the
// simulated index server of bs1:db1; the index server asks A's log manager
// to rebuild the database from a request the test writes. Verbs write a
// job's logs into a machine's cache or stream them through lm-sim-backup,
// put them on media, cut a merge of a job's two parts off, build the
// request, hold or run the index server's playback, and read what the
// index server played back and recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messages/message_classes.h"
#include "testsupport/host_site_fixture.h"

namespace rebuildtest {

inline constexpr char kMachineA[] = "machinea";
inline constexpr char kMachineB[] = "machineb";
inline constexpr char kGroup[] = "bs1";
inline constexpr char kDb[] = "db1";
inline constexpr std::chrono::milliseconds kGuard{90000};
// The hubgroup of the jobs lm-sim-backup streams.
inline constexpr int kStreamedHubgroup = 2;

// One line of the index server's playback journal.
struct Played {
  int64_t fileType = 0;
  std::string path;
  int64_t jobId = 0;
  int64_t requestKind = 0;  // 3: the rebuild's push
};

class RebuildFixture : public testsupport::HostSiteFixture {
 protected:
  RebuildFixture() : HostSiteFixture(kMachineA, kGuard) {}
  void SetUp() override;

  // A job's logs in client's cache: streams s<first>.. (levels s<i>/p2/p3)
  // of logs 1..n each, and the database folder's job-commit file, in the
  // job's directory (or one named jobDirName; dbFolder "" is db_). Returns
  // that directory.
  std::string WriteJob(const std::string& client, uint64_t jobId, int streams, int logs,
                       const std::string& dbFolder = "", const std::string& jobDirName = "",
                       int firstStream = 1);
  // An archive file of the job's database folder on media, written from
  // client's cache; its id.
  uint32_t Archive(const std::string& client, uint64_t jobId, const std::string& name,
                   const std::string& jobDirName = "", const std::string& dbFolder = "");
  // A job entry of the request.
  Indexing::JobArchFileInfo Job(uint64_t jobId, const std::string& dataMover,
                                const std::string& afileName = "IdxLogs_V1", uint32_t afile = 0);
  // Streams job of backupSet (database db_) on machine client through
  // lm-sim-backup to client's log manager (running), whose index server is
  // A's (serving); waits until A's index server was asked to play every
  // log. Each stream allocates its archive file (the site needs an archive
  // group) unless extra, more words for lm-sim-backup, says "--no-afiles". Returns the streams' levels
  // ("<stream>/<second>/<third>"), in order.
  std::vector<std::string> StreamJob(const std::string& client, uint64_t job, int streams,
                                     int logs, const std::string& backupSet,
                                     const std::vector<std::string>& extra = {});
  // The database folder of a streamed job in client's cache.
  std::string StreamedDbDir(const std::string& client, uint64_t job,
                            const std::string& backupSet) const;
  // Merges the two parts of job (both on media, neither in the cache) in
  // this process with every file made under the first part's stream s1
  // failing, so that the second part's folder holds its own streams only.
  void CutOffMerge(const Indexing::JobArchFileInfo& job);
  // Writes the request for group_:db_ of jobs to a file; its path.
  std::string Request(const std::vector<Indexing::JobArchFileInfo>& jobs,
                      const std::function<void(WQMessageBase&)>& more = {});

  // Installs the index-upgrade tool at <site>/install/DataMover/createIndex.
  std::string InstallCreateIndex();
  // A's index server of group_:db_, sending to A's log manager.
  int StartIndexServer(const std::vector<std::string>& extra);

  // Holds ("hold") or runs ("run") A's index server's playback.
  void Playback(const std::string& mode);

  std::vector<Played> Playbacks() const;
  // The rebuild's pushes in the playback journal hold, job after job, each
  // stream's logs 1..logs in order and the job-commit file last. levels: a job's stream levels
  // (default s<i>/p2/p3 for streams 1..streams).
  void ExpectPlayedInOrder(const std::vector<uint64_t>& jobs, int streams, int logs,
                           const std::map<uint64_t, std::vector<std::string>>& levels = {});
  std::string RebuildLog() const;

  // The database group and name of the jobs, the request and the index
  // server.
  std::string group_ = kGroup;
  std::string db_ = kDb;
};

}  // namespace rebuildtest
