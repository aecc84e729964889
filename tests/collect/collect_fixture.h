// CollectFixture: a temporary site with two machines: "clientA" runs the
// real lm-host with the service library and the simulated index server of
// the test's backup set; "clientB", the site's central server machine, is
// the requester (lm-sim-requester), which receives archives into its own
// folder. This test process plays
// clientA (to lay out its index cache). Waits of the children's clock run a
// hundred times faster than real time; every test wait is bounded by the
// real-time guard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/host_site_fixture.h"
#include "testsupport/index_requests.h"

class WQMessageBase;

namespace collecttest {

using Lines = std::vector<std::string>;

inline constexpr char kMachineA[] = "clientA";
inline constexpr char kMachineB[] = "clientB";

// One job of a send-logs request.
using JobEntry = testsupport::SendLogsJob;

// A send-logs request; without a group, of the test's backup set.
struct SendLogs {
  std::string db = "db1";
  std::vector<JobEntry> jobs;
  int64_t fetch = 1;
  int64_t trimmed = 0;
  std::optional<std::string> group;
  std::string client = kMachineA;
  std::string destination = "/incoming";
};

// size bytes that do not compress, the same for the same seed.
std::string Noise(size_t size, unsigned seed);

// The value of attribute name in an answer line; "" when absent.
std::string Attribute(const std::string& answer, const std::string& name);

// What a requester run printed and how it ended.
struct Requested {
  int status = -1;
  Lines lines;
  // The lines starting with prefix.
  Lines With(const std::string& prefix) const;
  // The XML of the answer number index (0-based); "" when there is none.
  std::string Answer(size_t index) const;
};

class CollectFixture : public testsupport::HostSiteFixture {
 protected:
  CollectFixture() : HostSiteFixture(kMachineA) {}

  void SetUp() override;

  // clientA's host, given the service library on its command line.
  void StartHost();
  void StartIndexServer();

  // Files under clientA's index cache: relative path -> contents.
  void WriteCacheFiles(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files);
  std::string Cache() const { return CacheOf(); }
  // B's folder for what it receives: <site>/machines/clientB/<name>
  std::string AtB(const std::string& name) const;

  // Requests, as XML files in the site folder.
  std::string DatabaseRequest(int type, const std::string& group, const std::string& name,
                              int64_t lockFlag = 0, const std::string& client = kMachineA,
                              const std::string& destination = "/incoming");
  std::string LegacyRequest(int type, const std::string& backupSet,
                            const std::string& client = kMachineA,
                            const std::string& destination = "/incoming", int64_t installation = 2);

  std::string SendLogsRequest(const SendLogs& order);
  // Sends a cleanup request with flags from B (nothing is answered) and
  // waits until A's cleanup log shows its worker ended.
  void Cleanup(int64_t flags);
  // The message of a send-logs request (for callers in this process).
  std::unique_ptr<WQMessageBase> SendLogsMessage(const SendLogs& order);

  // Job log directories of the backup set in clientA's cache: a job's logs
  // (streams s<first>.., each of logs 1..3, with the database folder's
  // job-commit file) in <JobLogs>/1/<set>/<dirName or job id>/<db>.
  std::string JobDir(const std::string& dirName) const;
  std::string WriteJob(uint64_t jobId, const std::string& db = "db1",
                       const std::string& dirName = "", int firstStream = 1);
  // An archive file on the site's media of that database folder; its id.
  // Needs SetUpMedia first.
  uint32_t ArchiveJob(uint64_t jobId, const std::string& afileName,
                      const std::string& dirName = "", const std::string& db = "db1");
  void SetUpMedia();

  // Runs the 7z program; its exit status, its output in out.
  int SevenZip(const Lines& args, std::string& out);
  // The archive arrived at B (listed and extracted into B's in/ and out/),
  // tests clean, names nothing absolute or "..", and extracts to exactly
  // the sources' trees (entry name -> folder at A); it is gone at A.
  void ExpectArchiveDelivered(const Requested& done, const std::string& archiveName,
                              const std::string& archiveAtA,
                              const std::map<std::string, std::string>& sources);
  // The words that have B receive into in/ and extract into out/.
  Lines Receive() { return {"--into", AtB("in"), "--extract", AtB("out")}; }

  // Runs lm-sim-requester to the end with the request and extra words.
  Requested Request(const std::string& requestFile, const Lines& extra);
  // Starts it and returns the child (for concurrent requests).
  std::unique_ptr<testsupport::ChildProcess> StartRequest(const std::string& requestFile,
                                                          const Lines& extra);
  Requested Finish(testsupport::ChildProcess& child);

  std::string LockJournal() const;
  // Every entry under dir by relative path: a file's size and hash, a
  // link's "-> target", "" for a folder (its name ends in "/").
  static std::map<std::string, std::string> Tree(const std::string& dir);

  std::string backupSet_;
  // The machine lm-sim-requester runs as.
  std::string requester_ = kMachineB;

 private:
  // Writes a request file; its path.
  std::string WriteXml(const std::string& xml);
  int requests_ = 0;
  int cleanups_ = 0;
};

}  // namespace collecttest
